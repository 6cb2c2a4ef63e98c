// The key-exchange library as a device and the server use it: the exchange, the two cipher
// streams, what it refuses, the long-term keys, its unload and its use from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KeyFiles.h"
#include "support/TestDir.h"
#include "testsupport/ExitRuns.h"
#include "testsupport/PrivateCopy.h"
#include "vekko/Vekko.h"

namespace {

using Block = std::array<unsigned char, VEKKO_BLOCK_SIZE>;
using Bytes = std::vector<unsigned char>;

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Two contexts that ran the exchange in the order of the protocol: the device sends its block, the
// server derives and answers with its own, the device derives.
struct Link {
  Link() {
    EXPECT_NE(device, 0);
    EXPECT_NE(server, 0);
    EXPECT_EQ(vekko_dh_generate_request(device, deviceBlock.data()), 0);
    EXPECT_EQ(vekko_dh_derive_key(server, deviceBlock.data()), 0);
    EXPECT_EQ(vekko_dh_generate_request(server, serverBlock.data()), 0);
    EXPECT_EQ(vekko_dh_derive_key(device, serverBlock.data()), 0);
  }
  ~Link() {
    vekko_dh_destroy(device);
    vekko_dh_destroy(server);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one frame each way; both arrive as they were sent.
  bool RoundTrip(const Bytes& frame) {
    Bytes up = frame, down = frame;
    vekko_dh_encrypt(device, up.data(), int(up.size()));
    vekko_dh_decrypt(server, up.data(), int(up.size()));
    vekko_dh_encrypt(server, down.data(), int(down.size()));
    vekko_dh_decrypt(device, down.data(), int(down.size()));
    return up == frame && down == frame;
  }

  VekkoHandle device = vekko_dh_create();
  VekkoHandle server = vekko_dh_create();
  Block deviceBlock{}, serverBlock{};
};

bool AllZero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(VekkoExchange, BlockIsTheRawValueFollowedByZeros) {
  const VekkoHandle a = vekko_dh_create(), b = vekko_dh_create();
  Block first{}, again{}, other{};
  first.fill(0xAA);
  ASSERT_EQ(vekko_dh_generate_request(a, first.data()), 0);
  ASSERT_EQ(vekko_dh_generate_request(a, again.data()), 0);
  ASSERT_EQ(vekko_dh_generate_request(b, other.data()), 0);
  EXPECT_FALSE(AllZero(first.data(), 32));
  EXPECT_TRUE(AllZero(first.data() + 32, 96));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other) << "each context has a key pair of its own";
  vekko_dh_destroy(a);
  vekko_dh_destroy(b);
}

TEST(VekkoExchange, EachDirectionIsOneRunningStreamOfItsOwn) {
  Link link;
  const Bytes frame = Text("$$dc0001,V1,device frame#");
  Bytes first = frame, second = frame, fromServer = frame;
  vekko_dh_encrypt(link.device, first.data(), int(first.size()));
  vekko_dh_encrypt(link.device, second.data(), int(second.size()));
  vekko_dh_encrypt(link.server, fromServer.data(), int(fromServer.size()));
  EXPECT_NE(first, frame);
  EXPECT_NE(first, second) << "the stream runs on from frame to frame";
  EXPECT_NE(first, fromServer) << "the two directions have different keys";
  ASSERT_EQ(first.size(), frame.size());
  vekko_dh_decrypt(link.server, first.data(), int(first.size()));
  vekko_dh_decrypt(link.server, second.data(), int(second.size()));
  vekko_dh_decrypt(link.device, fromServer.data(), int(fromServer.size()));
  EXPECT_EQ(first, frame);
  EXPECT_EQ(second, frame);
  EXPECT_EQ(fromServer, frame);

  // A second derive is refused and leaves the streams running.
  EXPECT_EQ(vekko_dh_derive_key(link.server, link.deviceBlock.data()), -1);
  EXPECT_EQ(vekko_dh_derive_key(link.device, link.serverBlock.data()), -1);
  EXPECT_TRUE(link.RoundTrip(frame));
}

TEST(VekkoExchange, RefusedCallsChangeNothing) {
  const VekkoHandle context = vekko_dh_create();
  const VekkoHandle destroyed = vekko_dh_create();
  vekko_dh_destroy(destroyed);
  vekko_dh_destroy(destroyed);  // twice is harmless
  Block good{};
  const VekkoHandle peer = vekko_dh_create();
  ASSERT_EQ(vekko_dh_generate_request(peer, good.data()), 0);

  Block zero{}, one{}, untouched{};
  one[0] = 1;  // the values 0 and 1 lie in small subgroups: the secret would be all zeros
  untouched.fill(0x5A);
  struct Case {
    const char* what;
    VekkoHandle context;
    const unsigned char* peer;
  } cases[] = {{"context 0", 0, good.data()},          {"unknown handle", 0x7FFF1234, good.data()},
               {"destroyed context", destroyed, good.data()}, {"null block", context, nullptr},
               {"peer value 0", context, zero.data()},  {"peer value 1", context, one.data()}};
  for (const Case& c : cases) {
    EXPECT_EQ(vekko_dh_derive_key(c.context, c.peer), -1) << c.what;
    Block out = untouched;
    if (c.context != context) {
      EXPECT_EQ(vekko_dh_generate_request(c.context, out.data()), -1) << c.what;
    }
    EXPECT_EQ(out, untouched) << c.what;
    Bytes data = Text("clear text");
    vekko_dh_encrypt(c.context, data.data(), int(data.size()));
    vekko_dh_decrypt(c.context, data.data(), int(data.size()));
    EXPECT_EQ(data, Text("clear text")) << c.what << ": before a derive data stays as it is";
  }
  EXPECT_EQ(vekko_dh_generate_request(context, nullptr), -1);
  // Refusals did not use up the context's one derive.
  EXPECT_EQ(vekko_dh_derive_key(context, good.data()), 0);
  vekko_dh_destroy(context);
  vekko_dh_destroy(peer);
}

TEST(VekkoKeys, SignaturesAreEd25519FollowedByZeros) {
  testsupport::TestDir dir;
  ASSERT_TRUE(vekkotest::MakeKeyFiles(dir.Path()));
  const std::string other = dir.Sub("other");
  ASSERT_TRUE(vekkotest::MakeKeyFiles(other));
  bool failed = false;
  vekkotest::OpenSslRun({"genpkey", "-algorithm", "X25519", "-out", dir.Path() + "x25519.pem"}, &failed);
  vekkotest::OpenSslRun({"genpkey", "-algorithm", "ED25519", "-aes-128-cbc", "-pass", "pass:secret", "-out",
                         dir.Path() + "locked.pem"},
                        &failed);
  ASSERT_FALSE(failed);
  testsupport::WriteFile(dir.Path() + "junk.dat", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

  const VekkoHandle pr = vekko_pr_load((dir.Path() + "pr.dat").c_str());
  const VekkoHandle pk = vekko_pk_load((dir.Path() + "pk.dat").c_str());
  const VekkoHandle otherPk = vekko_pk_load((other + "pk.dat").c_str());
  ASSERT_NE(pr, 0);
  ASSERT_NE(pk, 0);
  ASSERT_NE(otherPk, 0);
  for (const char* name : {"missing.dat", "pk.dat", "x25519.pem", "locked.pem", "junk.dat"})
    EXPECT_EQ(vekko_pr_load((dir.Path() + name).c_str()), 0) << name;
  for (const char* name : {"missing.dat", "pr.dat", "x25519.pem", "junk.dat"})
    EXPECT_EQ(vekko_pk_load((dir.Path() + name).c_str()), 0) << name;
  EXPECT_EQ(vekko_pr_load(nullptr), 0);
  EXPECT_EQ(vekko_pk_load(nullptr), 0);

  Block data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::array<unsigned char, VEKKO_SIGNATURE_SIZE> signature{};
  signature.fill(0xAA);
  vekko_pr_sign(pr, data.data(), int(data.size()), signature.data());
  EXPECT_FALSE(AllZero(signature.data(), 64));
  EXPECT_TRUE(AllZero(signature.data() + 64, 64));
  EXPECT_EQ(vekko_pk_verify(pk, data.data(), int(data.size()), signature.data()), 1);

  struct Tamper {
    const char* what;
    VekkoHandle key;
    int dataByte, signatureByte, length;
  } tampered[] = {{"other key", otherPk, -1, -1, 128}, {"data changed", pk, 5, -1, 128},
                  {"signature changed", pk, -1, 3, 128}, {"zero half not zero", pk, -1, 100, 128},
                  {"shorter data", pk, -1, -1, 127},     {"private handle", pr, -1, -1, 128},
                  {"key 0", 0, -1, -1, 128}};
  for (const Tamper& t : tampered) {
    Block d = data;
    auto s = signature;
    if (t.dataByte >= 0) d[t.dataByte] ^= 1;
    if (t.signatureByte >= 0) s[t.signatureByte] ^= 1;
    EXPECT_EQ(vekko_pk_verify(t.key, d.data(), t.length, s.data()), 0) << t.what;
  }

  // Without a private key nothing is written.
  for (VekkoHandle key : {VekkoHandle{0}, pk, VekkoHandle{0x7FFF1234}}) {
    std::array<unsigned char, VEKKO_SIGNATURE_SIZE> out{};
    out.fill(0xAA);
    vekko_pr_sign(key, data.data(), int(data.size()), out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0xAA; })) << key;
  }
}

// Contexts and keys that were never given back go with the library: LeakSanitizer reports them
// otherwise, since nothing points at them once the library is unmapped.
TEST(VekkoModule, UnloadFreesContextsAndKeys) {
  testsupport::TestDir dir;
  ASSERT_TRUE(vekkotest::MakeKeyFiles(dir.Path()));
  testsupport::PrivateCopy copy(reinterpret_cast<const void*>(&vekko_dh_create), "");
  auto create = copy.Symbol<VekkoDhCreateFn>("vekko_dh_create");
  auto generate = copy.Symbol<VekkoDhGenerateRequestFn>("vekko_dh_generate_request");
  auto derive = copy.Symbol<VekkoDhDeriveKeyFn>("vekko_dh_derive_key");
  auto prLoad = copy.Symbol<VekkoKeyLoadFn>("vekko_pr_load");
  auto pkLoad = copy.Symbol<VekkoKeyLoadFn>("vekko_pk_load");
  ASSERT_TRUE(create && generate && derive && prLoad && pkLoad);
  const VekkoHandle device = create(), server = create();
  Block block{};
  ASSERT_EQ(generate(device, block.data()), 0);
  ASSERT_EQ(derive(server, block.data()), 0);
  EXPECT_NE(prLoad((dir.Path() + "pr.dat").c_str()), 0);
  EXPECT_NE(pkLoad((dir.Path() + "pk.dat").c_str()), 0);
}

// A host's exit cleans the library up before the host's own clean-up, which may still have a thread
// sending to a ciphered device: the library is loaded at run time, after the host's clean-up was set.
namespace exitorder {
VekkoDhCryptFn encrypt = nullptr;
VekkoHandle context = 0;
void SendAfterTheLibraryIsCleanedUp() {
  Bytes data = Text("clear text");
  encrypt(context, data.data(), int(data.size()));
  std::_Exit(AllZero(data.data(), data.size()) ? 0 : 3);
}
}  // namespace exitorder

TEST(VekkoModule, NothingLeavesInTheClearAfterTheCleanUpAtExit) {
  EXPECT_EXIT(
      {
        std::atexit(exitorder::SendAfterTheLibraryIsCleanedUp);
        auto* copy = new testsupport::PrivateCopy(reinterpret_cast<const void*>(&vekko_dh_create), "");
        auto create = copy->Symbol<VekkoDhCreateFn>("vekko_dh_create");
        auto generate = copy->Symbol<VekkoDhGenerateRequestFn>("vekko_dh_generate_request");
        auto derive = copy->Symbol<VekkoDhDeriveKeyFn>("vekko_dh_derive_key");
        exitorder::encrypt = copy->Symbol<VekkoDhCryptFn>("vekko_dh_encrypt");
        if (!create || !generate || !derive || !exitorder::encrypt) std::_Exit(2);
        exitorder::context = create();
        const VekkoHandle peer = create();
        Block block{};
        if (generate(peer, block.data()) != 0 || derive(exitorder::context, block.data()) != 0) std::_Exit(2);
        std::exit(1);  // the copy's clean-up runs first, then the send above decides the code
      },
      ::testing::ExitedWithCode(0), "");
}

// Threads that encrypt while the program ends, with the library loaded at run time as the device
// library loads it: its clean-up at exit comes while they still send. It frees nothing under them
// (a sanitizer would report it, ThreadSanitizer a race with the clean-up), and what they send after
// it leaves as zeros. The window is narrow, so the program runs again and again.
TEST(VekkoModule, ThreadsThatEncryptWhileTheProgramEndsMeetNothingFreed) {
  const std::string complaint = testsupport::FirstUncleanEnd({VEKKO_EXIT_HOST, VEKKO_LIBRARY}, 12);
  EXPECT_TRUE(complaint.empty()) << complaint;
}

// A program that ends from its SIGTERM handler, which lands while its thread is in the middle of a
// call holding a context that another thread's call waits for: the clean-up does not wait for good,
// and the signal is taken as the call returns. A run whose call ended before the signal was sent
// shows nothing and is made again.
TEST(VekkoModule, AnExitFromAHandlerThatLandsInsideACallEnds) {
  constexpr int kInconclusive = 5;
  int code = kInconclusive;
  std::string errors;
  for (int run = 0; run < 10 && code == kInconclusive; ++run) {
    errors.clear();
    code = testsupport::RunProgram({VEKKO_EXIT_HOST, VEKKO_LIBRARY, "signal"}, nullptr, &errors);
  }
  if (code == kInconclusive) GTEST_SKIP() << "every call ended before its signal was sent";
  EXPECT_EQ(code, 0) << errors;
  EXPECT_FALSE(testsupport::HoldsSanitizerReport(errors)) << errors;
}

// ---- Threads (also under ThreadSanitizer) ----

Bytes RandomFrame(std::mt19937& random) {
  Bytes frame(std::uniform_int_distribution<std::size_t>(1, 1500)(random));
  for (auto& b : frame) b = static_cast<unsigned char>(random());
  return frame;
}

TEST(VekkoThreads, EightLinksOnEightThreads) {
  std::vector<std::thread> threads;
  std::array<int, 8> failures{};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      std::mt19937 random(static_cast<unsigned>(t));
      Link link;
      for (int i = 0; i < 200; ++i)
        if (!link.RoundTrip(RandomFrame(random))) ++failures[t];
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A connection's receiving thread decrypts while another thread encrypts what it sends: both
// streams of the one context stay whole.
TEST(VekkoThreads, OneContextEncryptsAndDecryptsOnTwoThreads) {
  Link link;
  std::mt19937 random(7);
  std::vector<Bytes> up(300), down(300);
  for (auto& f : up) f = RandomFrame(random);
  for (auto& f : down) f = RandomFrame(random);
  std::vector<Bytes> sent = up, received = down;
  for (auto& f : received) vekko_dh_encrypt(link.server, f.data(), int(f.size()));

  std::thread sender([&] {
    for (auto& f : sent) vekko_dh_encrypt(link.device, f.data(), int(f.size()));
  });
  std::thread receiver([&] {
    for (auto& f : received) vekko_dh_decrypt(link.device, f.data(), int(f.size()));
  });
  sender.join();
  receiver.join();
  EXPECT_EQ(received, down);
  for (auto& f : sent) vekko_dh_decrypt(link.server, f.data(), int(f.size()));
  EXPECT_EQ(sent, up);
}

}  // namespace
