// A test environment for programs whose code opens descriptors: every test of the program together
// must leave the process holding the descriptors it found.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace testsupport {

inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

class DescriptorCheck : public ::testing::Environment {
 public:
  void SetUp() override { before_ = OpenDescriptors(); }
  void TearDown() override { EXPECT_EQ(OpenDescriptors(), before_) << "descriptors leaked"; }

 private:
  std::set<int> before_;
};

}  // namespace testsupport
