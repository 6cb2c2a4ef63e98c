// Whether the texts of a window show whole: every label, button, check and radio box, combo box item,
// fixed line-edit text, group-box title and tab title is measured with the control's own font and the
// style's margins against the room the control gives it, and no text runs into a sibling control or
// off the parts of the window that show. Shared by the widget tests and the end-to-end drivers.
#pragma once

#include <QSet>
#include <QString>

#include <string>
#include <vector>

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

// One fault a line, for a test's failure message.
std::string Describe(const std::vector<Fault>& faults);

}  // namespace textfit
