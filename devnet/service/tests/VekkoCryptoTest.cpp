// The key-exchange binding: what each wrapper gives without the library, that each reaches its
// function unchanged, and the server's side of the exchange against a device made of the library
// itself and of the openssl command alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "KeyFiles.h"
#include "VekkoFolder.h"
#include "VekkoRecorder.h"
#include "service/Service.h"
#include "service/VekkoCrypto.h"
#include "support/TestDir.h"
#include "zorvnet/ZorvNet.h"

namespace {

namespace fs = std::filesystem;
using Block = std::array<BYTE, VEKKO_BLOCK_SIZE>;
using Bytes = std::vector<BYTE>;

using vekkotest::CryptoFolder;
using vekkotest::StandInPath;

bool Untouched(const BYTE* p, std::size_t n, BYTE fill) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != fill) return false;
  return true;
}

// Three bindings without a usable library go through the same checks: the process-wide one set up
// by ZORVNET_Initialize, one on an empty folder, and one whose library file is plain text. Each
// wrapper must give its fixed "missing" result and leave the caller's memory alone.
TEST(VekkoBinding, WithoutTheLibraryEachWrapperGivesItsMissingResult) {
  // The link is resolved to the program's real place, so the expected path does not depend on the
  // working directory or on how the program was started.
  const std::string exeFolder = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
  ASSERT_FALSE(fs::exists(exeFolder + "vekko-crypto")) << "the case needs a program folder without it";
  ASSERT_EQ(ZORVNET_Initialize(kDefaultProtocolMask), 0);
  EXPECT_EQ(CVekkoCrypto::GetInstance()->GetLibraryPath(), exeFolder + "vekko-crypto/vekko-crypto.so");

  CryptoFolder empty(""), notAModule("");
  testsupport::WriteFile(notAModule.Path() + "vekko-crypto.so", "not a module");
  CVekkoCrypto inEmpty, inJunk;
  inEmpty.Init(empty.Path());
  inJunk.Init(notAModule.Path());
  EXPECT_EQ(inJunk.LoadLibrary(notAModule.Path() + "vekko-crypto.so"), 1);

  for (CVekkoCrypto* binding : {CVekkoCrypto::GetInstance(), &inEmpty, &inJunk}) {
    SCOPED_TRACE(binding->GetLibraryPath());
    EXPECT_FALSE(binding->IsLoaded());
    EXPECT_EQ(binding->GetPrivateKey(), 0);
    EXPECT_EQ(binding->GetPublicKey(), 0);
    EXPECT_EQ(binding->DhCreate(), 0);
    Block block;
    // A fill to recognise: the block passes through the derive, generate, encrypt, decrypt and
    // sign wrappers, and one changed byte shows that some wrapper wrote to it.
    block.fill(0xAA);
    EXPECT_EQ(binding->DhDeriveKey(1, block.data()), -1);
    EXPECT_EQ(binding->DhGenerateRequest(1, block.data()), -1);
    // The false tells the caller that the data is still plain text.
    EXPECT_FALSE(binding->DhEncrypt(1, block.data(), int(block.size()))) << "nothing enciphered";
    binding->DhDecrypt(1, block.data(), int(block.size()));
    binding->PrSign(1, block.data(), 64, block.data() + 64);
    EXPECT_TRUE(Untouched(block.data(), block.size(), 0xAA));
    // Without the library no signature counts as valid.
    EXPECT_FALSE(binding->PkVerify(1, block.data(), 64, block.data() + 64));
    EXPECT_EQ(binding->PkLoad("pk.dat"), 0);
    EXPECT_EQ(binding->PrLoad("pr.dat"), 0);
    EXPECT_EQ(binding->PkAesCreate(1, 2, 3, 4), 0);
    EXPECT_EQ(binding->PkAesLoad(1, 2, 3), 0);
    binding->DhDestroy(1);
    binding->PkAesDestroy(1);
    binding->PkAesEncrypt(1, 2, 3, 4, 5);
    binding->PkAesDecrypt(1, 2, 3, 4, 5);
  }
  EXPECT_EQ(ZORVNET_UnInitialize(), 0);
  // Existing() is asked after the stop, and null means that the process-wide object is gone.
  EXPECT_EQ(CVekkoCrypto::Existing(), nullptr);
  EXPECT_EQ(CService::Existing(), nullptr) << "a stop makes no service object";
}

// The recorder's calls, read through its own handle.
std::vector<VekkoRecordedCall> Calls(const std::string& module) {
  // RTLD_NOLOAD gives a handle only when the module is already mapped, so this reads the very
  // table that the binding's calls filled and never loads a second, empty one.
  void* h = ::dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return {};
  auto calls = reinterpret_cast<VekkoRecorderCallsFn>(::dlsym(h, "vekko_recorder_calls"));
  int count = 0;
  const VekkoRecordedCall* first = calls ? calls(&count) : nullptr;
  // Copied before dlclose, because the table lives in the module. The close gives back the
  // reference taken above; without it the module would stay mapped after FreeLib and the check at
  // the end of the next test would fail.
  std::vector<VekkoRecordedCall> all(first, first + count);
  ::dlclose(h);
  return all;
}

// Puts the recorder in the library's place and compares what arrived there with what was passed to
// the wrapper. The recorder's constant answers must also come back unchanged.
TEST(VekkoBinding, EachWrapperReachesItsFunctionWithItsArgumentsUnchanged) {
  CryptoFolder folder(VEKKO_RECORDER_PATH);
  const std::string module = folder.Path() + "vekko-crypto.so";
  CVekkoCrypto binding;
  binding.Init(folder.Path());
  ASSERT_TRUE(binding.IsLoaded());
  EXPECT_EQ(binding.GetLibraryPath(), module);
  EXPECT_EQ(binding.GetPrivateKey(), kRecordedPrivateKey);
  EXPECT_EQ(binding.GetPublicKey(), kRecordedPublicKey);
  std::vector<VekkoRecordedCall> calls = Calls(module);
  // Init alone has made two calls, the private key's load before the public key's, each with a
  // path inside the folder.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_STREQ(calls[0].name, "vekko_pr_load");
  EXPECT_EQ(calls[0].text, folder.Path() + "pr.dat");
  EXPECT_STREQ(calls[1].name, "vekko_pk_load");
  EXPECT_EQ(calls[1].text, folder.Path() + "pk.dat");

  // Values that a 32-bit cut or a swapped argument would change.
  const std::intptr_t h = 0x1234567890AB, a = 0x7000000000000001, b = -2, c = 0x100000003, d = 4, e = -5;
  Block block{}, other{};
  // The recorder keeps pointers as integers, so the expected ones are converted the same way.
  const auto P = [](const void* p) { return reinterpret_cast<std::intptr_t>(p); };
  // One row per exported function. A wrapper that returns nothing is followed by ", 0" in its
  // lambda, so every row has an answer to compare. Arguments not listed are 0, as are those the
  // recorder was not given, which lets one loop check all five.
  struct Row {
    const char* name;
    std::function<std::intptr_t()> call;  // the wrapper's answer, or 0 for one without
    std::intptr_t answer;
    std::array<std::intptr_t, 5> args;
  } rows[] = {
      {"vekko_dh_create", [&] { return binding.DhCreate(); }, kRecordedContext, {}},
      {"vekko_dh_destroy", [&] { return binding.DhDestroy(h), 0; }, 0, {h}},
      {"vekko_dh_generate_request", [&] { return binding.DhGenerateRequest(h, block.data()); }, kRecordedGenerate,
       {h, P(block.data())}},
      {"vekko_dh_derive_key", [&] { return binding.DhDeriveKey(h, other.data()); }, kRecordedDerive,
       {h, P(other.data())}},
      {"vekko_dh_encrypt", [&] { return binding.DhEncrypt(h, block.data(), 77), 0; }, 0, {h, P(block.data()), 77}},
      {"vekko_dh_decrypt", [&] { return binding.DhDecrypt(h, other.data(), 66), 0; }, 0, {h, P(other.data()), 66}},
      {"vekko_pk_load", [&] { return binding.PkLoad("/k/pk"); }, kRecordedPublicKey, {}},
      {"vekko_pr_load", [&] { return binding.PrLoad("/k/pr"); }, kRecordedPrivateKey, {}},
      {"vekko_pr_sign", [&] { return binding.PrSign(h, block.data(), 128, other.data()), 0; }, 0,
       {h, P(block.data()), 128, P(other.data())}},
      {"vekko_pk_aes_create", [&] { return binding.PkAesCreate(a, b, c, d); }, kRecordedAesCreate, {a, b, c, d}},
      {"vekko_pk_aes_load", [&] { return binding.PkAesLoad(c, b, a); }, kRecordedAesLoad, {c, b, a}},
      {"vekko_pk_aes_destroy", [&] { return binding.PkAesDestroy(e), 0; }, 0, {e}},
      {"vekko_pk_aes_encrypt", [&] { return binding.PkAesEncrypt(a, b, c, d, e), 0; }, 0, {a, b, c, d, e}},
      {"vekko_pk_aes_decrypt", [&] { return binding.PkAesDecrypt(e, d, c, b, a), 0; }, 0, {e, d, c, b, a}},
  };
  for (const Row& row : rows) {
    const std::size_t before = Calls(module).size();
    EXPECT_EQ(row.call(), row.answer) << row.name;
    calls = Calls(module);
    // Exactly one more call: a wrapper that reached nothing, or called twice, fails here before
    // back() is looked at.
    ASSERT_EQ(calls.size(), before + 1) << row.name;
    EXPECT_STREQ(calls.back().name, row.name);
    // For the two loads the recorder stores the address of the path, which the table cannot know,
    // so the copied text is compared instead and the argument loop is skipped.
    if (std::strcmp(row.name, "vekko_pk_load") == 0 || std::strcmp(row.name, "vekko_pr_load") == 0) {
      EXPECT_STREQ(calls.back().text, std::strcmp(row.name, "vekko_pk_load") == 0 ? "/k/pk" : "/k/pr");
      continue;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(calls.back().args[i], row.args[i]) << row.name << " argument " << i;
  }
  // The one name it lacks gives false and reaches nothing.
  const std::size_t before = Calls(module).size();
  EXPECT_FALSE(binding.PkVerify(h, block.data(), 128, other.data()));
  EXPECT_EQ(Calls(module).size(), before);

  binding.FreeLib();
  EXPECT_FALSE(binding.IsLoaded());
  // A null handle shows that the last reference to the module is gone.
  EXPECT_EQ(::dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stays mapped";
  // After FreeLib the wrapper must give its missing result again and not call into the unmapped
  // module.
  EXPECT_EQ(binding.DhCreate(), 0);
}

// ---- With the stand-in: the server through the binding, the device beside it ----

class Exchange : public ::testing::Test {
 protected:
  // The key files must exist before Init, which loads them from the folder. Each step is an ASSERT
  // because the later ones use its result.
  void SetUp() override {
    ASSERT_TRUE(vekkotest::MakeKeyFiles(folder_.Path()));
    server_.Init(folder_.Path());
    ASSERT_TRUE(server_.IsLoaded());
    ASSERT_NE(server_.GetPrivateKey(), 0);
    context_ = server_.DhCreate();
    ASSERT_NE(context_, 0);
  }
  // Runs before the members are destroyed, so the binding is still there to release the context.
  void TearDown() override { server_.DhDestroy(context_); }

  // The server's answer to a device's first frame: its own block, then the signature of the
  // device's block, encrypted.
  void Answer(const Block& deviceBlock) {
    // The server can derive from the device's block before giving out its own; both calls work on
    // the same context.
    ASSERT_EQ(server_.DhDeriveKey(context_, deviceBlock.data()), 0);
    ASSERT_EQ(server_.DhGenerateRequest(context_, serverBlock_.data()), 0);
    // The signature covers the block the device has just sent, so it answers this exchange and no
    // earlier one.
    server_.PrSign(server_.GetPrivateKey(), deviceBlock.data(), VEKKO_BLOCK_SIZE, signature_.data());
    // Encrypted in place as the first bytes of the server's sending stream. The device must
    // therefore decrypt all of them before any later frame, or the two sides are out of step.
    server_.DhEncrypt(context_, signature_.data(), VEKKO_SIGNATURE_SIZE);
  }

  // Declared before server_ and so destroyed after it: the folder outlives the binding that loaded
  // from it.
  CryptoFolder folder_{StandInPath()};
  CVekkoCrypto server_;
  VekkoHandle context_ = 0;
  Block serverBlock_{};
  std::array<BYTE, VEKKO_SIGNATURE_SIZE> signature_{};
};

Bytes RandomFrame(std::mt19937& random) {
  // Lengths run from 1 to 2048 and are mostly no multiple of 16, so a cipher stream has to go on
  // from the middle of an AES block between frames. An empty frame does not occur.
  Bytes frame(std::uniform_int_distribution<std::size_t>(1, 2048)(random));
  for (BYTE& b : frame) b = static_cast<BYTE>(random());
  return frame;
}

// The server works through the binding and the copy in the folder; the device calls the vekko_
// functions this program links directly. The two share nothing but the blocks and the enciphered
// bytes.
TEST_F(Exchange, DeviceVerifiesTheServerAndFramesComeBackExact) {
  const VekkoHandle device = vekko_dh_create();
  Block deviceBlock{};
  ASSERT_EQ(vekko_dh_generate_request(device, deviceBlock.data()), 0);
  Answer(deviceBlock);
  ASSERT_EQ(vekko_dh_derive_key(device, serverBlock_.data()), 0);
  // Comes before the frames because the signature opened the server's stream; skipping it would
  // shift every frame that follows.
  vekko_dh_decrypt(device, signature_.data(), VEKKO_SIGNATURE_SIZE);
  const VekkoHandle serverKey = vekko_pk_load((folder_.Path() + "pk.dat").c_str());
  EXPECT_EQ(vekko_pk_verify(serverKey, deviceBlock.data(), VEKKO_BLOCK_SIZE, signature_.data()), 1);

  // A fixed seed gives the same frames on each run.
  std::mt19937 random(42);
  int wrong = 0;
  for (int i = 0; i < 1000; ++i) {
    const Bytes up = RandomFrame(random), down = RandomFrame(random);
    Bytes wire = up;
    vekko_dh_encrypt(device, wire.data(), int(wire.size()));
    server_.DhDecrypt(context_, wire.data(), int(wire.size()));
    // Counted rather than checked per frame, so that streams out of step give one failure and not
    // up to 2000.
    wrong += wire != up;
    wire = down;
    server_.DhEncrypt(context_, wire.data(), int(wire.size()));
    vekko_dh_decrypt(device, wire.data(), int(wire.size()));
    wrong += wire != down;
  }
  EXPECT_EQ(wrong, 0);

  // Decrypted out of turn, a frame does not come back: each direction is one stream.
  const Bytes first = RandomFrame(random), second = RandomFrame(random);
  Bytes a = first, b = second;
  server_.DhEncrypt(context_, a.data(), int(a.size()));
  server_.DhEncrypt(context_, b.data(), int(b.size()));
  // `b` was enciphered after all of `a`, but the device has not yet decrypted `a` and so applies
  // the part of the stream that belonged to it.
  vekko_dh_decrypt(device, b.data(), int(b.size()));
  EXPECT_NE(b, second);
  vekko_dh_destroy(device);
}

std::string Hex(const BYTE* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // High half of the byte first: 0xAF gives 'a' (0xAF >> 4 = 10), then 'f' (0xAF & 15 = 15).
  for (std::size_t i = 0; i < n; ++i) s += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
  return s;
}

std::string Str(const BYTE* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Rebuilds the device's side from standard pieces only: X25519 for the secret, HKDF with SHA-256
// for one key per direction, AES-128 in counter mode for the frames. It holds the exchange to a
// format that a device without the library can follow.
TEST_F(Exchange, DeviceMadeOfTheOpensslCommandAlone) {
  const std::string dir = folder_.Path();
  bool failed = false;
  const auto openssl = [&](std::vector<std::string> args) { return vekkotest::OpenSslRun(std::move(args), &failed); };

  // The device's key pair; its raw public value ends its SubjectPublicKeyInfo.
  openssl({"genpkey", "-algorithm", "X25519", "-out", dir + "device.pem"});
  openssl({"pkey", "-in", dir + "device.pem", "-pubout", "-outform", "DER", "-out", dir + "device.der"});
  ASSERT_FALSE(failed);
  const std::string deviceDer = testsupport::ReadFile(dir + "device.der");
  ASSERT_EQ(deviceDer.size(), 44u);
  Block deviceBlock{};
  // 44 bytes are a 12-byte head and the 32-byte key. The rest of the 128-byte block stays zero,
  // and it still counts: the whole block is signed and goes into the salt.
  std::memcpy(deviceBlock.data(), deviceDer.data() + 12, 32);

  Answer(deviceBlock);

  // The server's value as a key file: the same 12-byte X25519 head, its 32 bytes.
  testsupport::WriteFile(dir + "server.der", deviceDer.substr(0, 12) + Str(serverBlock_.data(), 32));
  openssl({"pkeyutl", "-derive", "-inkey", dir + "device.pem", "-peerkey", dir + "server.der", "-peerform", "DER",
           "-out", dir + "secret.bin"});
  ASSERT_FALSE(failed);
  const std::string secret = testsupport::ReadFile(dir + "secret.bin");
  ASSERT_EQ(secret.size(), 32u);
  // Both whole blocks, the device's first: 256 bytes, or 512 hex digits. Another order or only the
  // 32 key bytes would give other keys.
  const std::string salt = Hex(deviceBlock.data(), 128) + Hex(serverBlock_.data(), 128);
  const auto key = [&](const char* info) {
    std::string hex = openssl({"kdf", "-keylen", "16", "-kdfopt", "digest:SHA256", "-kdfopt",
                               "hexkey:" + Hex(reinterpret_cast<const BYTE*>(secret.data()), 32), "-kdfopt",
                               "hexsalt:" + salt, "-kdfopt", std::string("info:") + info, "HKDF"});
    // The command prints the key with separators and a line end; only the hex digits are kept, 32
    // of them for 16 bytes.
    std::erase_if(hex, [](char ch) { return !std::isxdigit(static_cast<unsigned char>(ch)); });
    return hex;
  };
  // The label alone separates the directions: the first key is for what the device sends, the
  // second for what the server sends.
  const std::string toServer = key("vekko d2s"), toDevice = key("vekko s2d");
  ASSERT_FALSE(failed);
  ASSERT_EQ(toDevice.size(), 32u) << toDevice;
  const std::string zeroIv(32, '0');
  const auto ctr = [&](const char* mode, const std::string& hexKey, const std::string& in, const char* what) {
    // `what` names the files of a run, so "sent" and "up" do not overwrite each other.
    testsupport::WriteFile(dir + what + ".in", in);
    openssl({"enc", mode, "-aes-128-ctr", "-K", hexKey, "-iv", zeroIv, "-in", dir + what + ".in", "-out",
             dir + what + ".out"});
    return testsupport::ReadFile(dir + what + ".out");
  };

  // Everything the server sent so far is one stream: the signature, then a frame.
  const std::string frame = "$$dc0104,V201,ciphered answer#";
  Bytes wire(frame.begin(), frame.end());
  server_.DhEncrypt(context_, wire.data(), int(wire.size()));
  // Each openssl run starts the counter anew, so the signature and the frame are deciphered
  // together. The frame starts at byte 128 of the stream and would come out wrong by itself.
  const std::string sent = ctr("-d", toDevice, Str(signature_.data(), 128) + Str(wire.data(), wire.size()), "sent");
  ASSERT_EQ(sent.size(), 128 + frame.size());
  EXPECT_EQ(sent.substr(128), frame);
  // The signature takes the first 64 of its 128 bytes; the remainder must be zeros, and only the
  // first half goes to openssl below.
  EXPECT_EQ(sent.substr(64, 64), std::string(64, '\0'));
  testsupport::WriteFile(dir + "block.bin", Str(deviceBlock.data(), 128));
  testsupport::WriteFile(dir + "signature.bin", sent.substr(0, 64));
  // -rawin hands over the message itself, not a digest of it. A refused signature makes the
  // command fail, which sets `failed`.
  const std::string verdict = openssl({"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", dir + "pk.dat", "-in",
                                       dir + "block.bin", "-sigfile", dir + "signature.bin"});
  EXPECT_FALSE(failed) << verdict;

  // And the other way: the device's frame, enciphered by openssl, reaches the server whole.
  const std::string upFrame = "$$dc0105,V1,device frame#";
  // Nothing has gone this way before, so openssl's fresh counter and the server's receiving stream
  // both stand at their start.
  const std::string up = ctr("-e", toServer, upFrame, "up");
  wire.assign(up.begin(), up.end());
  server_.DhDecrypt(context_, wire.data(), int(wire.size()));
  EXPECT_EQ(Str(wire.data(), wire.size()), upFrame);
  ASSERT_FALSE(failed);
}

}  // namespace
