// One of the nine video windows of the video area. View n shows channel n: its drawing child (control
// 1062) owns the render target that the video area hands the engine for that channel, keeps the last
// picture the engine presented and paints it, else the style's background picture. The view paints the
// frame around it, keeps the picture's aspect (film mode), offers the film-mode menu and tells the video
// area of clicks and passes the mouse on to it (the left button, moves and the wheel over the picture;
// the middle button's panning), each with its screen point. In picture-in-picture the video area makes
// it a small floating window.
#pragma once

#include <QImage>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "glimmet/Glimmet.h"
#include "shell/MessageQueue.h"

class QMenu;

inline constexpr int kTemplatePaneView = 137;
inline constexpr int kCtlDrawArea = 1062;
// The film-mode menu's commands.
inline constexpr int kCmdFilmFull = 32789;
inline constexpr int kCmdFilm16x9 = 32780;
inline constexpr int kCmdFilm4x3 = 32778;
// Removes the mosaic under the last right click; in the menu only when one lies there.
inline constexpr int kCmdRemoveMosaic = 32792;
// WM_VIEW_CLICK's wparam.
inline constexpr int kViewClick = 1000;
inline constexpr int kViewDoubleClick = 1001;

// The drawing child: what the engine draws into. The render target's size is an atomic copy of the
// child's size in device pixels that the UI thread writes whenever it moves the child; `present` copies
// the picture under the child's lock from any channel thread and asks for one repaint through the
// program's queue, never waiting for the UI thread.
class CVideoDrawArea : public QWidget {
 public:
  explicit CVideoDrawArea(QWidget* parent);
  ~CVideoDrawArea() override;

  // The engine's "window" for this view: one address for the child's whole life.
  HWND Target() { return &target_; }
  // Publishes the child's current size to the drawing threads (UI thread).
  void PublishSize();
  // Forgets the kept picture: the background shows again.
  void DropPicture();
  // Pictures presented so far (any thread), and a copy of the kept one (null when none).
  int PictureCount() const { return count_.load(); }
  QImage Picture() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static void Size(void* user, std::int32_t* width, std::int32_t* height);
  static std::int32_t Present(void* user, const GlimmetPicture* picture);

  GlimmetRenderTarget target_{};
  std::atomic<std::uint64_t> size_{0};  // width in the high half, height in the low half
  std::atomic<int> count_{0};
  std::atomic<bool> repaintAsked_{false};
  mutable std::mutex lock_;
  std::vector<std::uint8_t> pixels_;  // B,G,R,X rows of width * 4 bytes, under lock_
  int width_ = 0, height_ = 0;        // of pixels_, 0 when none is kept
  // Last, so it goes first.
  MessageReceiver receiver_;
};

class CDlgPaneView : public QWidget {
 public:
  // A hidden child of the video area, which receives its notifications at `area`.
  CDlgPaneView(QWidget* parent, MsgWindow area);
  ~CDlgPaneView() override;

  void SetIndex(int index) { m_nIndex = index; }
  int Index() const { return m_nIndex; }
  // 1: a red frame (the selected view); 0: a black one.
  void SetFrame(int mark);
  int FrameMark() const { return m_bSelected; }
  // Places the drawing child in the frame by the film mode ([VIDEO] FILMMODE).
  void AdjustDrawArea();
  CVideoDrawArea* DrawArea() const { return m_pDrawArea; }
  HWND Target() const { return m_pDrawArea->Target(); }

  // Picture-in-picture: a frameless stay-on-top tool window at `screenRect`, or a hidden child of
  // `parent` again. The drawing child and its target stay the same.
  void Float(const QRect& screenRect);
  void Dock(QWidget* parent);
  bool IsFloating() const { return m_bFloating; }

  // The context menu as it would open at the screen point: the three film modes, the current one
  // checked, and with a play handle the removal of the mosaic the engine finds under the point.
  std::unique_ptr<QMenu> ContextMenu(const QPoint& screenPoint);
  // A film-mode command: saves the mode and has the video area lay the views out again.
  void OnFilmCommand(int command);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Click(int kind);
  // True when the screen point lies on the drawing child.
  bool OnPicture(const QPoint& screenPoint) const;

  int m_bMiddleDrag = 0;
  MsgWindow area_;
  CVideoDrawArea* m_pDrawArea;
  int m_nIndex = 0;
  int m_bSelected = 0;
  bool m_bFloating = false;
  QWidget* home_ = nullptr;  // the video area, while floating
  QPoint dragOffset_;  // while floating: from the window's corner to the press, in screen pixels
};
