#include <gtest/gtest.h>

#include <string>

#include "modules/Modules.h"

namespace {

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Each library carries its own copy of the base units: its own module name and its own state.
TEST(ModuleState, LibrariesKeepTheirOwnNameAndState) {
  EXPECT_EQ("libmoda.so", BaseName(modA_ModuleName()));
  EXPECT_EQ("libmodb.so", BaseName(modB_ModuleName()));
  EXPECT_EQ(1, modA_Counter());
  EXPECT_EQ(2, modA_Counter());
  EXPECT_EQ(1, modB_Counter());
  EXPECT_EQ(3, modA_Counter());
  EXPECT_EQ(2, modB_Counter());
}

}  // namespace
