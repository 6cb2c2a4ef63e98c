// The program's tests run inside a QApplication (offscreen in CTest), with the program's message
// queue as the program has it.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "shell/MessageQueue.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The main window's own close ends its run; a closed window must not end the next test's loop.
  QApplication::setQuitOnLastWindowClosed(false);
  auto queue = std::make_shared<MessageQueue>();
  SetProgramQueue(queue);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  SetProgramQueue(nullptr);
  queue->Close();
  return result;
}
