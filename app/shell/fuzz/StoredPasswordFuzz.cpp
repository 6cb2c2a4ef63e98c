// Reads arbitrary bytes as a kept-password file. Input starting with 'S' is sealed first (its next
// byte the length field, the rest the entry), so the fuzzer also reaches what lies behind the tag.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shell/StoredPassword.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  authz::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7 + 1);
  PasswordEntry entry{};
  if (size >= 2 && data[0] == 'S') {
    PasswordEntry plain{};
    std::memcpy(&plain, data + 2, std::min(size - 2, sizeof(plain)));
    const int n = data[1];
    const std::vector<std::uint8_t> file = authz::SealEntry(plain, n, key, authz::Nonce{});
    if (file.empty()) return 0;
    // What was sealed opens again, unchanged.
    if (!authz::OpenEntry(file.data(), file.size(), key, &entry) || std::memcmp(&entry, &plain, sizeof(plain)) != 0)
      std::abort();
    return 0;
  }
  if (authz::OpenEntry(data, size, key, &entry)) {
    const std::uint32_t n = std::uint32_t(data[8]) | std::uint32_t(data[9]) << 8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
    for (std::size_t i = n; i < sizeof(entry); ++i)
      if (bytes[i] != 0) std::abort();
  }
  return 0;
}
