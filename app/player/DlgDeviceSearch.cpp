/*
 * Lists recorders found on the LAN next to shares that were mounted already, and mounts or
 * unmounts the chosen one. The search library answers on its own thread, so its callback only
 * posts a copy of each record; OnMessage turns that copy into a row on the UI thread. A row
 * without a record stands for a share mounted earlier, and the rest of the code tells the two
 * kinds apart by that. One button serves both actions: the current row decides the mode, and the
 * mounter's completion callbacks update the row and enable the button again.
 */
#include "player/DlgDeviceSearch.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstring>

#include "compat/CodePage.h"
#include "shell/Messages.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

// A found device's record, copied on the search thread, on its way to the UI thread.
constexpr std::uint32_t kMsgDeviceFound = WM_USER + 161;

// The values index the header labels and the width array in the constructor, so the order of all
// three must agree. The folder column doubles as state: OnListClick takes a device row with text
// there as mounted.
enum Column { kColNumber = 0, kColDevice = 1, kColAddress = 2, kColFolder = 3 };

// A list row: a device row owns its record; a row of a share mounted before has none. `location` is
// the share this row stands for while it is mounted.
struct DeviceRow : QTreeWidgetItem {
  // Null marks a share that was mounted before; the destructor, IsMountedBefore and OnUnmounted
  // all decide by it.
  std::unique_ptr<DevSearchRecord> record;
  std::string location;
};

// The unchecked cast holds because AddDeviceRow and AddMountedRow, which fill the list, create
// nothing but DeviceRow items.
DeviceRow* RowOf(QTreeWidgetItem* item) { return static_cast<DeviceRow*>(item); }

// A zero-terminated text field read within its size: a field without a zero gives all its bytes.
QString FieldText(const char* field, std::size_t size) {
  return QString::fromStdString(compat::DeviceTextToUtf8(std::string_view(field, strnlen(field, size))));
}

// A COLORREF keeps red in its lowest byte: 0x8000 gives (0, 128, 0) and 0xFF gives (255, 0, 0).
QColor ColourOf(std::uint32_t colorref) {
  return QColor(colorref & 0xFF, (colorref >> 8) & 0xFF, (colorref >> 16) & 0xFF);
}

template <class W>
W* Item(W* widget, int id) {
  widget->setObjectName(QStringLiteral("ctl_%1").arg(id));
  return widget;
}

}  // namespace

CDlgDeviceSearch::CDlgDeviceSearch(QWidget* parent, std::unique_ptr<ShareMounter> mounter)
    : QDialog(parent),
      m_mounter(mounter ? std::move(mounter) : std::make_unique<GioMounter>()),
      receiver_([this](Message& message) { return OnMessage(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateDeviceSearch));
  // The text is a menu caption; its mnemonic mark would show up as a plain character in a title
  // bar.
  setWindowTitle(Text(kTextMenuNetworkMapping).remove('&'));

  m_list = Item(new QTreeWidget(this), kCtlSearchList);
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setHeaderLabels({Text(kTextSearchNumber), Text(kTextSearchDevice), Text(kTextSearchAddress),
                           Text(kTextStatus)});
  const int widths[] = {40, 80, 90, 65};
  for (int column = 0; column < 4; ++column) m_list->setColumnWidth(column, widths[column]);
  connect(m_list, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) { OnListClick(item); });
  // A row chosen with the keys sets the button as a click does: the button acts on the current row.
  connect(m_list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) { OnListClick(item); });

  // One stored credential prefills the folder, the user and the password alike; the address starts
  // empty and is filled when a device row is chosen.
  const std::string& credential = CSetting::Instance()->m_strShareCredential;
  m_address = Item(new QLineEdit(this), kCtlSearchAddress);
  m_folder = Item(new QLineEdit(QString::fromStdString(credential), this), kCtlSearchFolder);
  m_user = Item(new QLineEdit(QString::fromStdString(credential), this), kCtlSearchUser);
  m_password = Item(new QLineEdit(QString::fromStdString(credential), this), kCtlSearchPassword);
  m_password->setEchoMode(QLineEdit::Password);
  m_status = Item(new QPlainTextEdit(this), kCtlSearchStatus);
  m_status->setReadOnly(true);
  m_button = Item(new QPushButton(Text(kTextSearchButton), this), kCtlSearchButton);
  connect(m_button, &QPushButton::clicked, this, [this] { OnMapOrDisconnect(); });
  SetStatus(QString(), kStatusGreen);

  auto* grid = new QGridLayout(this);
  grid->addWidget(m_list, 0, 0, 1, 2);
  // Labels and fields are paired by index, so a new field needs an entry in both arrays, a larger
  // loop bound and a button row moved down from 6.
  const std::pair<int, int> labels[] = {{1087, kTextSearchAddress}, {1088, kTextSharedFolder},
                                        {1090, kTextUserName},      {1091, kTextPassword},
                                        {1075, kTextStatus}};
  QWidget* fields[] = {m_address, m_folder, m_user, m_password, m_status};
  for (int i = 0; i < 5; ++i) {
    grid->addWidget(Item(PlainLabel(this, Text(labels[i].second)), labels[i].first), i + 1, 0);
    grid->addWidget(fields[i], i + 1, 1);
  }
  grid->addWidget(m_button, 6, 1, Qt::AlignRight);

  m_mounter->ListMounted([this](std::vector<MountedShare> shares) {
    for (const MountedShare& share : shares) AddMountedRow(share);
  });

  LibraryCalls& calls = Libraries();
  // The callback and its target window are registered before the start, so the first answer
  // already has somewhere to go. The end of the search comes as a posted message and therefore
  // clears m_bSearching after the assignment below, not before it. A start that returns non-zero
  // leaves it false.
  calls.ZORVNET_SetSearchCallBack(Handle(), &CDlgDeviceSearch::OnSearchDevice);
  calls.ZORVNET_StopSearchDevice();
  m_bSearching = calls.ZORVNET_StartSearchDevice(kDeviceSearchPort) == 0;
}

CDlgDeviceSearch::~CDlgDeviceSearch() {
  // The search thread only posts, so waiting for it here cannot wait on this thread.
  Libraries().ZORVNET_StopSearchDevice();
  // Only rows with both a record and a location count as mounted from here; shares the user had
  // before are left mounted. The list is compared with what is mounted now, so one the user has
  // unmounted meanwhile is skipped.
  std::vector<std::string> ours;
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    const DeviceRow* row = RowOf(m_list->topLevelItem(i));
    if (row->record && !row->location.empty()) ours.push_back(row->location);
  }
  if (!m_mounting.empty()) ours.push_back(m_mounting);
  if (!ours.empty()) {
    const std::vector<std::string> mounted = m_mounter->MountedNow();
    for (const std::string& location : ours)
      if (std::find(mounted.begin(), mounted.end(), location) != mounted.end()) m_mounter->UnmountNow(location);
  }
  m_list->clear();
}

void CALLBACK CDlgDeviceSearch::OnSearchDevice(DevSearchRecord* record, int index, void* user) {
  if (index < 0 || !record) {
    // A found device carries its index, 0 or more, in lparam; -1 is the end mark, so OnMessage
    // needs only the sign.
    PostMessage(user, {kMsgDeviceFound, 0, -1, {}});
    return;
  }
  PostMessage(user, {kMsgDeviceFound, 0, index, Payload(*record)});
}

std::intptr_t CDlgDeviceSearch::OnMessage(Message& message) {
  if (message.number != kMsgDeviceFound) return 0;
  if (message.lparam < 0) {
    m_bSearching = false;
  } else if (const auto* record = message.payload.Get<DevSearchRecord>()) {
    AddDeviceRow(*record);
  }
  return 0;
}

// An index outside the list also gives null, because topLevelItem returns null for it.
const DevSearchRecord* CDlgDeviceSearch::RecordOf(int row) const {
  QTreeWidgetItem* item = m_list->topLevelItem(row);
  return item ? RowOf(item)->record.get() : nullptr;
}

void CDlgDeviceSearch::AddDeviceRow(const DevSearchRecord& record) {
  auto* row = new DeviceRow;
  row->record = std::make_unique<DevSearchRecord>(record);
  row->setText(kColNumber, QString::asprintf("%d", m_list->topLevelItemCount() + 1));
  row->setText(kColDevice, FieldText(record.info.deviceId, sizeof record.info.deviceId));
  row->setText(kColAddress, FieldText(record.senderIp, sizeof record.senderIp));
  m_list->addTopLevelItem(row);
}

// The location goes into the device column and the address column stays empty, since there is no
// record to take an address from.
void CDlgDeviceSearch::AddMountedRow(const MountedShare& share) {
  auto* row = new DeviceRow;
  row->location = share.location;
  row->setText(kColNumber, QString::asprintf("%d", m_list->topLevelItemCount() + 1));
  row->setText(kColDevice, QString::fromStdString(share.location));
  row->setText(kColFolder, QString::fromStdString(share.folder));
  m_list->addTopLevelItem(row);
}

bool CDlgDeviceSearch::IsMountedBefore(const std::string& location) const {
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    const DeviceRow* row = RowOf(m_list->topLevelItem(i));
    if (!row->record && row->location == location) return true;
  }
  return false;
}

// m_strStatus keeps the text with its "\r\n", while the edit field gets plain "\n" line ends.
void CDlgDeviceSearch::SetStatus(const QString& text, std::uint32_t colour) {
  m_strStatus = text;
  m_statusColour = colour;
  QPalette palette = m_status->palette();
  palette.setColor(QPalette::Text, ColourOf(colour));
  m_status->setPalette(palette);
  m_status->setPlainText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void CDlgDeviceSearch::SetDisconnectMode(bool on) {
  m_bDisconnect = on;
  m_button->setText(Text(on ? kTextDisconnectButton : kTextMapButton));
}

// Runs for clicks and for changes of the current row. A null item, as when the selection is
// cleared, changes nothing. A device row with no folder fills the address and offers mapping; once
// it has a folder it offers disconnecting. A share mounted before offers disconnecting and leaves
// the address as typed.
void CDlgDeviceSearch::OnListClick(QTreeWidgetItem* item) {
  if (!item) return;
  const DeviceRow* row = RowOf(item);
  if (row->record) m_address->setText(item->text(kColAddress));
  SetDisconnectMode(!row->record || !item->text(kColFolder).isEmpty());
}

void CDlgDeviceSearch::OnMapOrDisconnect() {
  QTreeWidgetItem* item = m_list->currentItem();
  // Disabled until the completion callback runs, so one operation is in flight at a time. That is
  // why a single m_mounting is enough, and why no second unmount can delete the row the callback
  // still points to.
  m_button->setEnabled(false);
  // In disconnect mode without a current row there is nothing to unmount, and the code goes on to
  // mount the typed address.
  if (m_bDisconnect && item) {
    const std::string location = RowOf(item)->location;
    m_mounter->Unmount(location, [this, item, location](int status) { OnUnmounted(item, location, status); });
    return;
  }
  const std::string location = ShareLocation(m_address->text().toStdString(), m_user->text().toStdString(),
                                             m_folder->text().toStdString());
  // A share that was there before is not noted, so destroying the dialog in the middle of the
  // mount does not unmount it.
  m_mounting = IsMountedBefore(location) ? std::string() : location;
  m_mounter->Mount(location, m_password->text().toStdString(),
                   [this, item, location](int status, const std::string& folder) {
                     OnMounted(item, location, status, folder);
                   });
}

void CDlgDeviceSearch::OnMounted(QTreeWidgetItem* item, const std::string& location, int status,
                                 const std::string& folder) {
  m_mounting.clear();
  // A failed mount leaves the row and the button mode as they were and shows the code on a second
  // line.
  if (status != 0) {
    SetStatus(QString::asprintf("%s\r\n%s%d", qUtf8Printable(Text(kTextMapFailed)),
                                qUtf8Printable(Text(kTextErrorCode)), status),
              kStatusRed);
  } else {
    if (item) {
      RowOf(item)->location = location;
      item->setText(kColFolder, QString::fromStdString(folder));
    }
    SetDisconnectMode(true);
    SetStatus(Text(kTextMapDone), kStatusGreen);
  }
  m_button->setEnabled(true);
}

void CDlgDeviceSearch::OnUnmounted(QTreeWidgetItem* item, const std::string&, int status) {
  if (status != 0) {
    SetStatus(QString::asprintf("%s\r\n%s%d", qUtf8Printable(Text(kTextDisconnectFailed)),
                                qUtf8Printable(Text(kTextErrorCode)), status),
              kStatusRed);
  } else {
    SetStatus(Text(kTextDisconnectDone), m_statusColour);
  }
  DeviceRow* row = RowOf(item);
  // A device row stays in the list so that it can be mounted again; a row without a record has
  // nothing left to stand for.
  if (row->record) {
    row->location.clear();
    item->setText(kColFolder, QString());
  } else {
    delete item;
    // No row stays current behind a "Map" button: it would take the next share as its own.
    m_list->setCurrentItem(nullptr);
  }
  // Set last, because deleting a row can move the current row and run OnListClick, which may have
  // chosen the other mode.
  SetDisconnectMode(false);
  m_button->setEnabled(true);
}

// The event is refused so that the dialog is just hidden; its rows, search and mounts live on
// until the destructor.
void CDlgDeviceSearch::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}
