// The device search dialog: lists the recorders that answer the LAN search and the smb shares the user
// has mounted already, and mounts or unmounts a recorder's shared folder, so that the recording
// browser can open it as a local folder.
#pragma once

#include <QDialog>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "player/ShareMounter.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"
#include "zorvnet/ZorvNet.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

inline constexpr int kCtlSearchList = 1086;
inline constexpr int kCtlSearchAddress = 1047;
inline constexpr int kCtlSearchFolder = 1048;
inline constexpr int kCtlSearchUser = 1050;
inline constexpr int kCtlSearchPassword = 1051;
inline constexpr int kCtlSearchStatus = 1052;
inline constexpr int kCtlSearchButton = 1;
inline constexpr std::uint16_t kDeviceSearchPort = 6688;

// Status colours, as COLORREF.
inline constexpr std::uint32_t kStatusGreen = 0x8000;
inline constexpr std::uint32_t kStatusRed = 0xFF;

class CDlgDeviceSearch : public QDialog, public Pane {
 public:
  // Created hidden, the search started and the mounted shares asked for; the main window shows it.
  // Without a mounter it mounts with gio.
  explicit CDlgDeviceSearch(QWidget* parent, std::unique_ptr<ShareMounter> mounter = nullptr);
  // Stops the search first (waiting for its thread), then unmounts what this dialog mounted and is
  // still mounted.
  ~CDlgDeviceSearch() override;

  // On the library's search thread: only posts a copy of the record to the window given as the user
  // value (a window that has gone drops it), so stopping the search never waits for the UI thread.
  static void CALLBACK OnSearchDevice(DevSearchRecord* record, int index, void* user);

  void OnListClick(QTreeWidgetItem* item);
  // Button 1: mounts the address's shared folder, or in disconnect mode unmounts the chosen row's.
  void OnMapOrDisconnect();

  bool IsSearching() const { return m_bSearching.load(); }
  bool IsDisconnectMode() const { return m_bDisconnect; }
  std::uint32_t StatusColour() const { return m_statusColour; }
  const QString& StatusText() const { return m_strStatus; }
  QTreeWidget* List() const { return m_list; }
  QPushButton* Button() const { return m_button; }
  // The record a device row owns; null for a share that was mounted before.
  const DevSearchRecord* RecordOf(int row) const;
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }

 protected:
  // Closing only hides the dialog.
  void closeEvent(QCloseEvent* event) override;

 private:
  void AddDeviceRow(const DevSearchRecord& record);
  void AddMountedRow(const MountedShare& share);
  bool IsMountedBefore(const std::string& location) const;
  void SetStatus(const QString& text, std::uint32_t colour);
  void SetDisconnectMode(bool on);
  void OnMounted(QTreeWidgetItem* row, const std::string& location, int status, const std::string& folder);
  void OnUnmounted(QTreeWidgetItem* row, const std::string& location, int status);
  std::intptr_t OnMessage(Message& message);

  std::unique_ptr<ShareMounter> m_mounter;
  QTreeWidget* m_list = nullptr;
  QLineEdit* m_address = nullptr;
  QLineEdit* m_folder = nullptr;
  QLineEdit* m_user = nullptr;
  QLineEdit* m_password = nullptr;
  QPlainTextEdit* m_status = nullptr;
  QPushButton* m_button = nullptr;
  std::atomic<bool> m_bSearching{false};
  bool m_bDisconnect = false;
  // The share a mount in flight is for, unless it was mounted before the dialog: once gio has mounted
  // it, it is this dialog's even while no row records it yet.
  std::string m_mounting;
  std::uint32_t m_statusColour = kStatusGreen;
  QString m_strStatus;
  MessageReceiver receiver_;
};
