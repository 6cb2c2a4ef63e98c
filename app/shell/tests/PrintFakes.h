// A print dialog that answers with a PDF printer, for tests that print and read the pages back.
#pragma once

#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>

#include <memory>
#include <string>

#include "shell/Seams.h"

namespace apptest {

class FailingPageChange : public QPrinter {
 public:
  using QPrinter::QPrinter;
  bool newPage() override { return false; }
};

// The print dialog answered with an A4 PDF printer at 600 dpi and half-inch margins, or a cancel.
struct PdfPrintDialog : PrintDialogSeam {
  std::unique_ptr<QPrinter> RunPrintDialog(QWidget*) override {
    ++runs;
    if (cancel) return nullptr;
    std::unique_ptr<QPrinter> printer = failPageChange ? std::make_unique<FailingPageChange>(QPrinter::HighResolution)
                                                       : std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(QString::fromStdString(output));
    printer->setResolution(600);
    printer->setPageSize(QPageSize(QPageSize::A4));
    printer->setPageMargins(QMarginsF(36, 36, 36, 36), QPageLayout::Point);
    return printer;
  }
  std::string output;
  bool cancel = false;
  bool failPageChange = false;
  int runs = 0;
};

}  // namespace apptest
