// A ciphered Rxv device's end of a TCP connection, for tests: it calls the key-exchange stand-in
// directly (the library reaches it through its binding), sends its exchange block, checks the
// server's block and signature with "pk.dat", and enciphers and deciphers its own "$#dc" frames.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "TestUtil.h"
#include "compat/Platform.h"
#include "vekko/Vekko.h"

namespace vekkotest {

inline std::string CryptoHead(std::uint32_t length) {
  std::string head = "$#dc";
  for (int i = 0; i < 4; ++i) head += static_cast<char>(length >> (8 * i));
  return head;
}

// Closed by the peer before it sent a single byte.
inline bool ClosedSilently(int fd, int ms = 3000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char b[16];
  return ::recv(fd, b, sizeof b, 0) == 0;
}

class CipherPeer {
 public:
  explicit CipherPeer(int fd) : fd_(fd), context_(vekko_dh_create()) {
    EXPECT_EQ(vekko_dh_generate_request(context_, block_.data()), 0);
  }
  ~CipherPeer() { vekko_dh_destroy(context_); }
  CipherPeer(const CipherPeer&) = delete;
  CipherPeer& operator=(const CipherPeer&) = delete;

  // The first frame: the exchange block, padded to `length` bytes.
  std::string FirstFrame(std::uint32_t length = VEKKO_BLOCK_SIZE) const {
    std::string body(reinterpret_cast<const char*>(block_.data()), block_.size());
    body.resize(std::max<std::size_t>(length, body.size()), 'p');
    return CryptoHead(length) + body.substr(0, length);
  }
  // Reads the server's answer: its length, its block (keys derived) and its signature of this
  // device's block, deciphered and verified with `publicKeyFile`.
  ::testing::AssertionResult TakeAnswer(const std::string& publicKeyFile) {
    const std::string head = tarnel_test::RecvUpTo(fd_, 8);
    if (head != CryptoHead(256)) return ::testing::AssertionFailure() << "answer head of " << head.size() << " bytes";
    std::string body = tarnel_test::RecvUpTo(fd_, 256);
    if (body.size() != 256) return ::testing::AssertionFailure() << "answer of " << body.size() << " bytes";
    if (vekko_dh_derive_key(context_, reinterpret_cast<const BYTE*>(body.data())) != 0)
      return ::testing::AssertionFailure() << "no keys from the server's block";
    auto* signature = reinterpret_cast<BYTE*>(body.data() + 128);
    vekko_dh_decrypt(context_, signature, 128);
    const VekkoHandle key = vekko_pk_load(publicKeyFile.c_str());
    if (vekko_pk_verify(key, block_.data(), VEKKO_BLOCK_SIZE, signature) != 1)
      return ::testing::AssertionFailure() << "the signature does not verify";
    return ::testing::AssertionSuccess();
  }
  // The bytes as one ciphered frame.
  std::string Cipher(const std::string& plain) {
    std::string out = plain;
    vekko_dh_encrypt(context_, reinterpret_cast<BYTE*>(out.data()), static_cast<int>(out.size()));
    return CryptoHead(static_cast<std::uint32_t>(out.size())) + out;
  }
  // The next frame from the server, deciphered; empty when none came whole. `wire`: its body as it
  // came.
  std::string Read(std::string* wire = nullptr) {
    const std::string head = tarnel_test::RecvUpTo(fd_, 8);
    if (head.size() != 8 || head.compare(0, 4, "$#dc") != 0) return {};
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<BYTE>(head[static_cast<std::size_t>(4 + i)]);
    std::string body = tarnel_test::RecvUpTo(fd_, length);
    if (body.size() != length) return {};
    if (wire != nullptr) *wire = body;
    vekko_dh_decrypt(context_, reinterpret_cast<BYTE*>(body.data()), static_cast<int>(body.size()));
    return body;
  }

 protected:
  const int fd_;
  const VekkoHandle context_;
  std::array<BYTE, VEKKO_BLOCK_SIZE> block_{};
};

}  // namespace vekkotest
