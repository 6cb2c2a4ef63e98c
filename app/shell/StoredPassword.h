// The recording password the user asked the program to keep, in "authz.dat" of the user's settings
// folder: a 16-byte header (magic, 0, n, 0, little-endian) and, while a password is kept, a fresh
// 12-byte nonce, the 40-byte PasswordEntry under AES-256-GCM with the header as associated data, and
// the 16-byte tag. The key is 32 random bytes in "authz.key" beside it, readable by the user alone, so
// no key is built into the program. Both are regular files of the user, mode 0600, never reached
// through a link, and always replaced whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/BrinnApi.h"

namespace authz {

inline constexpr std::uint32_t kMagic = 0x99776655;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSealedSize = kHeaderSize + kNonceSize + sizeof(PasswordEntry) + kTagSize;
static_assert(kSealedSize == 84);
// The longest text an entry holds; the rest of its 40 bytes stays zero.
inline constexpr int kMaxTextBytes = 36;

inline constexpr char kDataFileName[] = "authz.dat";
inline constexpr char kKeyFileName[] = "authz.key";

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// The header alone, n 0: no password kept.
std::vector<std::uint8_t> EmptyFile();
// The file of an entry whose text has n bytes (1 to 36; bytes n to 39 zero); empty when n is out of
// range or the cipher fails.
std::vector<std::uint8_t> SealEntry(const PasswordEntry& entry, int n, const Key& key, const Nonce& nonce);
// The entry of a file's bytes: true only for a file of exactly this form whose tag holds, whose n
// lies in 1 to 36 and whose entry is zero from byte n on; *entry is written only then.
bool OpenEntry(const std::uint8_t* data, std::size_t size, const Key& key, PasswordEntry* entry);

// The key of "authz.key": false when it is missing, a link, not a regular file of this user with
// mode 0600, or not exactly 32 bytes.
bool ReadKey(const std::string& path, Key* key);
// The usable key of the path, or a new random one written there when it has none.
bool ReadOrMakeKey(const std::string& path, Key* key);
// Up to `limit` bytes of a regular file that is no link; false when it cannot be read or is larger.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* bytes);
// Writes a new file of mode 0600 beside the path (created exclusively, no link followed), then renames
// it over the path, so the old file stays whole until the new one is.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace authz
