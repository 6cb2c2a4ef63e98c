// The service's archive as a program may link it without the service's build target, whose options
// ask the linker for the parser table of the protocols (this program's link drops them): the table
// is left out. The login service then refuses to start and says why in its log, instead of taking
// every device and closing it at its first bytes, in a log that a program with no settings file keeps.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "ZorvTestLog.h"
#include "service/SignalServ.h"
#include "testsupport/Ports.h"

namespace {

TEST(ServiceLinkedAlone, TheLoginServiceRefusesToStartWithoutParsersAndSaysWhy) {
  ASSERT_TRUE(LibrarySignParsers().empty()) << "the link brought the parser table after all";
  tarnel_test::StartedPool pool;
  ASSERT_EQ(pool.rc(), 0);
  TestLog log(std::nullopt);
  CSignalServ serv(log.Writer());
  const std::uint16_t port = testsupport::FreeTcpUdpPort();
  EXPECT_EQ(serv.StartLoginService(port, port), 0);
  EXPECT_FALSE(serv.IsLoginServiceRunning());
  EXPECT_TRUE(testsupport::ListeningOn(port).empty());
  EXPECT_TRUE(log.Has("CSignalServ::StartLoginService no signalling parser")) << log.Text();
}

}  // namespace
