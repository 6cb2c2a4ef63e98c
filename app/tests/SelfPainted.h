// The program's widgets in a window that paint their own texts, for the text-fit check: the calendar
// strip and the curve windows, the channel timeline among them.
#pragma once

#include <QWidget>

#include <vector>

#include "TextFit.h"
#include "player/DlgDateTime.h"
#include "player/WndCurveBase.h"

inline std::vector<textfit::SelfPainted> SelfPaintedIn(const QWidget* window) {
  std::vector<textfit::SelfPainted> painted;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (auto* calendar = dynamic_cast<CDlgDateTime*>(widget))
      painted.push_back({calendar, [calendar](QPainter* p) { calendar->Render(p); }});
    else if (auto* curve = dynamic_cast<CWndCurveBase*>(widget))
      painted.push_back({curve, [curve](QPainter* p) { curve->Render(p); }});
  }
  return painted;
}
