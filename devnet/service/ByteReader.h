// The one way device parsers read bytes out of a packet: a cursor over a span that never moves past
// its end. A read that would pass the end gives 0 (or zero bytes), leaves the cursor at the end and
// raises a flag, so a parser reads a whole head and then checks Overread() once instead of testing
// every offset.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "compat/Platform.h"

class ByteReader {
 public:
  ByteReader(const void* data, std::size_t size) : data_(static_cast<const BYTE*>(data)), size_(data ? size : 0) {}
  explicit ByteReader(std::span<const BYTE> bytes) : ByteReader(bytes.data(), bytes.size()) {}

  std::uint8_t U8() { return static_cast<std::uint8_t>(Read(1)); }
  std::uint16_t Be16() { return static_cast<std::uint16_t>(Read(2)); }
  std::uint32_t Be32() { return static_cast<std::uint32_t>(Read(4)); }
  std::uint16_t Le16() { return static_cast<std::uint16_t>(ReadLe(2)); }
  std::uint32_t Le32() { return static_cast<std::uint32_t>(ReadLe(4)); }

  // Copies n bytes; on a short packet what is left, and zeros for the missing ones.
  void Bytes(void* out, std::size_t n) {
    const std::size_t have = std::min(n, Left());
    if (have > 0) std::memcpy(out, data_ + pos_, have);
    pos_ += have;
    if (have < n) {
      std::memset(static_cast<BYTE*>(out) + have, 0, n - have);
      Overrun();
    }
  }
  // The next n bytes, or an empty span (and the flag) when fewer are left.
  std::span<const BYTE> Take(std::size_t n) {
    if (n > Left()) {
      Overrun();
      return {};
    }
    const std::span<const BYTE> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  void Skip(std::size_t n) { Take(n); }
  // Everything from the cursor on.
  std::span<const BYTE> Rest() const { return {data_ + pos_, size_ - pos_}; }

  std::size_t Pos() const { return pos_; }
  std::size_t Left() const { return size_ - pos_; }
  std::size_t Size() const { return size_; }
  bool Overread() const { return overread_; }

 private:
  std::uint64_t Read(std::size_t n) {
    std::uint64_t v = 0;
    for (BYTE b : Take(n)) v = v << 8 | b;
    return v;
  }
  std::uint64_t ReadLe(std::size_t n) {
    std::uint64_t v = 0;
    const std::span<const BYTE> got = Take(n);
    for (std::size_t i = got.size(); i > 0; --i) v = v << 8 | got[i - 1];
    return v;
  }
  void Overrun() {
    pos_ = size_;
    overread_ = true;
  }

  const BYTE* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool overread_ = false;
};
