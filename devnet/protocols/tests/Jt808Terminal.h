// A terminal's end of a loopback signalling connection in tests: frames sent, and replies read
// whole and checked (escapes, check code, length) with code of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Jt808Frames.h"
#include "TestUtil.h"
#include "compat/Platform.h"

struct Reply {
  std::uint16_t id = 0;
  std::string phone;
  std::uint16_t serial = 0;
  Bytes body;
};

// One whole frame from the terminal's side of the connection; id 0 when none came.
inline Reply ReadReply(int fd) {
  using tarnel_test::RecvUpTo;
  Reply r;
  std::string raw;
  for (;;) {
    const std::string b = RecvUpTo(fd, 1);
    if (b.empty()) return r;
    if (raw.empty() && b[0] != 0x7E) continue;
    raw += b;
    if (raw.size() > 1 && b[0] == 0x7E) break;
  }
  Bytes plain;
  for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
    if (static_cast<BYTE>(raw[i]) == 0x7D && i + 2 < raw.size()) {
      plain.push_back(raw[i + 1] == 0x02 ? 0x7E : 0x7D);
      ++i;
    } else {
      plain.push_back(static_cast<BYTE>(raw[i]));
    }
  }
  if (plain.size() < 13) return r;
  BYTE check = 0;
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) check ^= plain[i];
  EXPECT_EQ(check, plain.back()) << "our check code";
  r.id = static_cast<std::uint16_t>(plain[0] << 8 | plain[1]);
  const std::size_t length = (plain[2] << 8 | plain[3]) & 0x3FF;
  EXPECT_EQ(plain.size(), 12 + length + 1);
  for (int i = 4; i < 10; ++i) {
    r.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] >> 4));
    r.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] & 0x0F));
  }
  r.serial = static_cast<std::uint16_t>(plain[10] << 8 | plain[11]);
  r.body.assign(plain.begin() + 12, plain.end() - 1);
  return r;
}

// 0x8001's body: serial and id answered, result.
inline Bytes Common(std::uint16_t serial, std::uint16_t id, BYTE result) { return Cat({Be16(serial), Be16(id), {result}}); }

inline void Send(int fd, const Bytes& bytes) { ASSERT_TRUE(tarnel_test::SendAll(fd, Str(bytes))); }
// Sends the frame and reads one reply.
inline Reply Ask(int fd, const FrameSpec& f) {
  Send(fd, Frame(f));
  return ReadReply(fd);
}
