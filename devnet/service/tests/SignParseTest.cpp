// The parser base on a signalling connection of the real pool over loopback: a stream of
// length-prefixed packets cut anywhere, the cap on unparsed data, the connection's traffic under its
// device, the parser's sends, and the connection's login binding and disconnect.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "service/ByteReader.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/LogAddress.h"
#include "service/SignConn.h"
#include "service/SignalServ.h"

namespace {

using namespace tarnel_test;

// Packets of a 4-byte big-endian length and that many bytes. What it parsed and what it left
// pending are kept for the test, which reads them from another thread.
class LengthParser : public CSignParseBase {
 public:
  // The buffer is taken up front at kRecvBufferSize, so a stream starts with that room and grows
  // only when a longer packet arrives.
  explicit LengthParser(CSignConnTcp* connection) : CSignParseBase(connection, true) {
    AllocRecvBuffer(kRecvBufferSize);
  }

  // The mutex is taken only after ParseRecvData returns, because that call runs AnalyzeProtocol on
  // the same thread and it locks the same non-recursive mutex. A parsed packet is therefore
  // visible to the test slightly before the chunk count and the tail that go with it, and tests
  // that need those must wait for them as well.
  int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                   std::string* deviceId) override {
    ParseRecvData(connection, data, length, from, deviceId);
    std::lock_guard<std::mutex> lock(m_);
    ++chunks_;
    // A copy, since the pending bytes lie in the base's own buffer and the next chunk changes
    // them. Count and tail change under one lock, so whoever sees the new count also sees the new
    // tail.
    pending_.assign(reinterpret_cast<const char*>(GetPendingData()), static_cast<std::size_t>(GetPendingSize()));
    return 0;
  }
  // Returns how many leading bytes were used up; the base keeps the rest and presents it again
  // with the next chunk. Given 7 bytes of a 25-byte packet, the head says 21, only 3 body bytes
  // are there, and the result is 0, so all 7 stay pending.
  int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in*) override {
    ByteReader reader(data, static_cast<std::size_t>(length));
    std::size_t used = 0;
    for (;;) {
      const std::uint32_t size = reader.Be32();
      const std::span<const BYTE> body = reader.Take(size);
      // One check after both reads covers a cut head and a cut body alike. An empty packet is no
      // overread: it still advances by its 4-byte head, so the loop cannot stall on it.
      if (reader.Overread()) break;
      std::lock_guard<std::mutex> lock(m_);
      packets_.emplace_back(reinterpret_cast<const char*>(body.data()), body.size());
      // Moves only past a whole packet, so the head of an incomplete one is not lost.
      used = reader.Pos();
    }
    return static_cast<int>(used);
  }

  std::vector<std::string> Packets() {
    std::lock_guard<std::mutex> lock(m_);
    return packets_;
  }
  std::string Pending() {
    std::lock_guard<std::mutex> lock(m_);
    return pending_;
  }
  int Chunks() {
    std::lock_guard<std::mutex> lock(m_);
    return chunks_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> packets_;
  std::string pending_;
  int chunks_ = 0;
};

// The head is built with an explicit size of 4 because it usually contains zero bytes, at which a
// plain C string would end. A body of 3000 bytes gives 00 00 0B B8.
std::string Packet(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const char head[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                        static_cast<char>(n)};
  return std::string(head, 4) + body;
}

class SignParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    // The factory must be in place before a client connects, since it gives each connection its
    // parser. The connection owns that parser, and parser_ merely borrows it; the cast in SetUp
    // holds because no other parser type is installed here.
    acceptor_.make = [this] {
      auto conn = std::make_unique<CSignConnTcp>(log_.Writer());
      conn->SetParser(std::make_unique<LengthParser>(conn.get()), ZORV_PROTOCOL_TYPE_RXV);
      return conn;
    };
    ASSERT_EQ(acceptor_.Listen(), 0);
    auto [client, conn] = acceptor_.Connect(/*settled=*/true);
    ASSERT_GE(client, 0);
    client_ = client;
    conn_ = conn;
    parser_ = static_cast<LengthParser*>(conn->GetParser());
  }
  // Runs even when SetUp stopped at a failed assertion, hence the checks on udp_ and client_. The
  // logins are released only once the pool has stopped, so no callback can be using them.
  void TearDown() override {
    if (udp_ != nullptr) TARNEL_CloseUdpListen(udp_);
    TARNEL_StopTarnel();  // no callback after this
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
    if (client_ >= 0) ::close(client_);
  }

  // Members are destroyed in reverse order, so the connections held by acceptor_ go before serv_
  // and the log they write to.
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  StartedPool pool_;
  int client_ = -1;
  CSignConnTcp* conn_ = nullptr;
  LengthParser* parser_ = nullptr;
  ConnHandle udp_ = nullptr;
};

TEST_F(SignParseTest, PacketSplitOverTwoChunksIsParsedOnceWhole) {
  const std::string packet = Packet("split over two chunks");
  ASSERT_TRUE(SendAll(client_, packet.substr(0, 7)));
  // Waiting here keeps the two sends from merging into one chunk, which would leave the split
  // untested.
  ASSERT_TRUE(WaitFor([&] { return parser_->Pending() == packet.substr(0, 7); })) << "the first part waits";
  EXPECT_TRUE(parser_->Packets().empty());
  ASSERT_TRUE(SendAll(client_, packet.substr(7)));
  // The chunk's count and tail are kept after the parse: wait for them too.
  ASSERT_TRUE(WaitFor([&] { return parser_->Chunks() == 2; }));
  ASSERT_EQ(parser_->Packets().size(), 1u);
  EXPECT_EQ(parser_->Packets()[0], "split over two chunks");
  EXPECT_EQ(parser_->Pending(), "");
}

TEST_F(SignParseTest, WholePacketsGoAndExactlyThePartialTailStays) {
  // Ten bytes are the 4-byte head, announcing 24, and the first 6 bytes of the body.
  const std::string tail = Packet("the tail that never ends").substr(0, 10);
  ASSERT_TRUE(SendAll(client_, Packet("one") + Packet("") + Packet(std::string(3000, 'x')) + tail));
  ASSERT_TRUE(WaitFor([&] { return parser_->Packets().size() == 3 && parser_->Pending() == tail; }))
      << parser_->Packets().size() << " packets, " << parser_->Pending().size() << " pending";
  EXPECT_EQ(parser_->Packets()[0], "one");
  EXPECT_EQ(parser_->Packets()[1], "");
  EXPECT_EQ(parser_->Packets()[2], std::string(3000, 'x'));

  // The rest completes the tail, and a packet longer than the first buffer follows it.
  const std::string big = Packet(std::string(30000, 'b'));
  // The remaining 18 bytes finish the tail in the same stream as a 30004-byte packet, which has to
  // gather over several chunks in a growing buffer.
  ASSERT_TRUE(SendAll(client_, Packet("the tail that never ends").substr(10) + big));
  ASSERT_TRUE(WaitFor([&] { return parser_->Packets().size() == 5 && parser_->Pending().empty(); }))
      << parser_->Packets().size() << " packets, " << parser_->Pending().size() << " pending";
  EXPECT_EQ(parser_->Packets()[3], "the tail that never ends");
  EXPECT_EQ(parser_->Packets()[4].size(), 30000u);
}

TEST_F(SignParseTest, PendingDataPastTheCapClosesTheConnectionWithItsLine) {
  parser_->SetDeviceId("dev-cap");
  // A head that announces more than any packet may hold, then data that never completes it.
  std::string flood("\xFF\xFF\xFF\xFF", 4);
  flood += std::string(CSignParseBase::kMaxPendingBytes + 40000, 'f');
  SendAll(client_, flood);  // the close may cut it short
  ASSERT_TRUE(WaitFor([&] { return parser_->IsClosing(); }, 20000));
  // An empty result for one requested byte means the stream ended with nothing sent back.
  EXPECT_EQ(RecvUpTo(client_, 1), "") << "closed";
  EXPECT_TRUE(log_.Has("CSignParseBase[dev-cap]::AppendRecvData Overflow(")) << log_.Text();
  EXPECT_LE(parser_->Pending().size(), static_cast<std::size_t>(CSignParseBase::kMaxPendingBytes));
}

TEST_F(SignParseTest, ChunksCountForTheDeviceOnceBound) {
  DWORD count = 0;
  // Read as a length, the digits "0123" are 0x30313233, far more than follows, so all 10 bytes
  // stay pending and no packet is parsed.
  ASSERT_TRUE(SendAll(client_, "0123456789"));
  ASSERT_TRUE(WaitFor([&] { return parser_->Chunks() >= 1 && parser_->Pending().size() == 10; }));
  EXPECT_EQ(CDevFlowMgr::GetInstance().GetFlow("dev-flow", &count), 0);

  CDeviceLogin* record = serv_.FindOrCreateLogin("dev-flow");
  parser_->BindDeviceLogin(record);
  conn_->SetDeviceLogin(record);  // a second login over the same connection
  // One reference is the test's own from FindOrCreateLogin and one the connection's; binding the
  // same record twice must not make it 3.
  EXPECT_EQ(record->GetRefCount(), 2) << "the connection holds one reference";
  ASSERT_TRUE(SendAll(client_, "abcdef"));
  DWORD total = 0;
  EXPECT_TRUE(WaitFor([&] {
    // Counts are summed because the 6 bytes may be reported over more than one call. The 10 bytes
    // from before the binding must not appear, or the total would pass 6.
    if (CDevFlowMgr::GetInstance().GetFlow("dev-flow", &count) != 0) total += count;
    return total == 6;
  })) << total;
  CDeviceLogin* bound = conn_->GetDeviceLogin();
  EXPECT_EQ(bound, record);
  // GetDeviceLogin hands out a reference of its own, which has to be given back before the count
  // below can be 1.
  bound->DelRef();
  conn_->ReleaseDeviceLogin();
  EXPECT_EQ(record->GetRefCount(), 1);
  record->DelRef();
}

TEST_F(SignParseTest, DisconnectIsLoggedAndUnbindsTheRecord) {
  CDeviceLogin* record = serv_.FindOrCreateLogin("dev-gone");
  conn_->SetDeviceLogin(record);
  ::close(client_);
  // Keeps TearDown from closing the same descriptor number a second time.
  client_ = -1;
  ASSERT_TRUE(WaitFor([&] { return record->GetRefCount() == 1; })) << "the connection let it go";
  char line[128];
  std::snprintf(line, sizeof line, "CSignConnTcp[" LOG_ADDR "]::DoDisConnect() dev-gone, ", LogAddress(conn_));
  // Checked without a wait, so it relies on the line being logged before the connection drops its
  // reference.
  EXPECT_TRUE(log_.Has(line)) << log_.Text();
  record->DelRef();
}

// The parser's sends: a UDP one counts for the device, a TCP one leaves the counting to the
// connection, and one that goes nowhere gives the buffer back.
TEST_F(SignParseTest, SendsCountOnlyUdpAndNeverKeepTheBuffer) {
  const std::size_t idle = FreePoolBuffers();
  DWORD count = 0;
  NetIOBuffer buffer{};
  const sockaddr_in nowhere = Loopback(9);

  ASSERT_TRUE(BufferWith(&buffer, "over tcp"));
  EXPECT_TRUE(parser_->Send2DevUsedIO(conn_, &buffer, &nowhere, "dev-send"));
  EXPECT_EQ(RecvUpTo(client_, 8), "over tcp");
  // The buffer comes back when the send completes on another thread, hence the wait; with no
  // connection, below, it is back as soon as the call returns.
  EXPECT_TRUE(WaitFor([&] { return FreePoolBuffers() == idle; }));
  EXPECT_EQ(CDevFlowMgr::GetInstance().GetFlow("dev-send", &count), 0) << "TCP counts its own completed sends";

  ASSERT_TRUE(BufferWith(&buffer, "nowhere"));
  EXPECT_FALSE(parser_->Send2DevUsedIO(nullptr, &buffer, &nowhere, "dev-send"));
  EXPECT_EQ(FreePoolBuffers(), idle) << "back to the pool";
  EXPECT_TRUE(log_.Has("CSignParseBase::Send2DevUsedIO Failed\r\n"));

  QuietUdp udp;
  ASSERT_EQ(TARNEL_BindUdpListen("127.0.0.1", 0, &udp_), 0);
  udp.BindConn(udp_);
  // A second baseline, so that buffers held by the open UDP listener are not taken for lost ones.
  const std::size_t idleWithUdp = FreePoolBuffers();
  sockaddr_in at{};
  const int device = UdpDevice(&at);
  ASSERT_GE(device, 0);
  ASSERT_TRUE(BufferWith(&buffer, "over udp"));
  EXPECT_TRUE(parser_->Send2DevUsedIO(&udp, &buffer, &at, "dev-send"));
  char got[16] = {};
  EXPECT_EQ(::recv(device, got, sizeof got, 0), 8);
  EXPECT_EQ(CDevFlowMgr::GetInstance().GetFlow("dev-send", &count), 1);
  EXPECT_EQ(count, 8u);
  ::close(device);

  // A refused send: logged, the buffer freed once by the connection.
  conn_->CloseConn();
  ASSERT_TRUE(BufferWith(&buffer, "refused"));
  EXPECT_FALSE(parser_->Send2DevUsedIO(conn_, &buffer, &nowhere, "dev-send"));
  EXPECT_TRUE(WaitFor([&] { return FreePoolBuffers() == idleWithUdp; }));
  std::string text = log_.Text();
  std::size_t lines = 0;
  for (std::size_t at = text.find("Send2DevUsedIO Failed"); at != std::string::npos;
       at = text.find("Send2DevUsedIO Failed", at + 1))
    ++lines;
  // One line from the send without a connection and one from the refused send; the two successful
  // sends add none.
  EXPECT_EQ(lines, 2u);
}

// The base without a connection: what a datagram parser or a fuzzer drives.
TEST(SignParseBase, BufferGrowsByTwiceTheChunkAndDropsPastTheCap) {
  TestLog log;
  class Keeper : public CSignParseBase {
   public:
    // AnalyzeProtocol is not overridden, so nothing is consumed and each chunk simply adds to the
    // pending bytes.
    explicit Keeper(LogWriter* log) : CSignParseBase(nullptr, false, log) {}
    int ParseCommand(CNetConnect* c, const BYTE* d, int n, const sockaddr_in* f, std::string* id) override {
      return ParseRecvData(c, d, n, f, id);
    }
  } keeper(log.Writer());
  const std::string chunk(100, 'k');
  std::string id = "unchanged";
  keeper.SetDeviceId("dev-keeper");
  keeper.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(chunk.data()), 100, nullptr, &id);
  EXPECT_EQ(id, "dev-keeper");
  EXPECT_EQ(keeper.GetRecvBufferSize(), 200) << "no buffer yet: 0 + 2 x 100";
  EXPECT_EQ(keeper.GetPendingSize(), 100);
  keeper.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(chunk.data()), 100, nullptr, nullptr);
  EXPECT_EQ(keeper.GetRecvBufferSize(), 200) << "it fits";
  keeper.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(chunk.data()), 100, nullptr, nullptr);
  // 200 pending plus 100 no longer fit in 200, so the buffer grows by 2 x 100.
  EXPECT_EQ(keeper.GetRecvBufferSize(), 400);
  EXPECT_EQ(keeper.GetPendingSize(), 300);

  const std::string flood(CSignParseBase::kMaxPendingBytes, 'f');
  // With 300 bytes already pending, a chunk as large as the whole cap goes over by 300 and is
  // refused entirely, not cut to fit.
  EXPECT_FALSE(keeper.AppendRecvData(reinterpret_cast<const BYTE*>(flood.data()), static_cast<int>(flood.size())));
  EXPECT_EQ(keeper.GetPendingSize(), 300) << "the chunk is dropped";
  EXPECT_FALSE(keeper.IsClosing()) << "nothing to close";
  EXPECT_TRUE(log.Has("CSignParseBase[dev-keeper]::AppendRecvData Overflow(262144)\r\n"));
  EXPECT_TRUE(keeper.AppendRecvData(reinterpret_cast<const BYTE*>(flood.data()),
                                    CSignParseBase::kMaxPendingBytes - 300));
  EXPECT_EQ(keeper.GetPendingSize(), CSignParseBase::kMaxPendingBytes) << "up to the cap exactly";

  // Allocating anew discards whatever was pending and sets the size outright, even when the buffer
  // had grown larger.
  keeper.AllocRecvBuffer(CSignParseBase::kRecvBufferSize);
  EXPECT_EQ(keeper.GetPendingSize(), 0);
  EXPECT_EQ(keeper.GetRecvBufferSize(), 10240);
}

}  // namespace
