// Whether the texts of a window show whole: every label, button, check and radio box, combo box item,
// fixed line-edit text, group-box title and tab title is measured with the control's own font and the
// style's margins against the room the control gives it, and no text runs into a sibling control or
// off the parts of the window that show; a scroll area's view may cut what scrolling brings into it
// whole. Every control (an object named "ctl_<id>") lies whole within what shows, or is hidden. The
// texts a widget paints itself are caught as it paints them and held to the same rules. Shared by the
// widget tests and the end-to-end drivers.
#pragma once

#include <QRect>
#include <QSet>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QPainter;
class QWidget;

namespace textfit {

// One text that does not show whole: the control's path ("dlg_142/ctl_1046"), the text and why.
struct Fault {
  std::string control;
  std::string text;
  std::string why;
};

// The faults of every control in sight within `window`. The line edits whose object names are in
// `freeTexts` hold what the user typed or chose (paths, names) and are left out; every other line edit
// that is read-only or part of a picker holds a fixed text and is measured.
std::vector<Fault> Faults(const QWidget* window, const QSet<QString>& freeTexts = {});

// The program's line edits that show a path the user chose: the folders of the recording browser, the
// export dialog and the system setup, the export's output file, the GPS extraction's files.
QSet<QString> PathEdits();

// A widget that paints its own texts, and how it paints them (onto the painter given, in its own
// coordinates).
struct SelfPainted {
  const QWidget* widget;
  std::function<void(QPainter*)> paint;
};

// The faults of the texts each widget in sight paints itself: each is whole within the widget and what
// shows of it (a clip that cuts it cuts it), and none lies over another or within a blank of it on its
// line.
std::vector<Fault> PaintedFaults(const QWidget* window, const std::vector<SelfPainted>& widgets);

// One fault a line, for a test's failure message.
std::string Describe(const std::vector<Fault>& faults);

}  // namespace textfit
