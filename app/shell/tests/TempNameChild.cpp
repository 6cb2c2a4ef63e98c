// Makes one temporary name, prints it and ends normally: the test that starts it checks that the
// run's folder went with the process.
#include <cstdio>

#include "shell/SharedHelpers.h"

int main() {
  const std::string name = MakeTempFileName("child", ".bmp");
  std::printf("%s\n", name.c_str());
  return name.empty() ? 1 : 0;
}
