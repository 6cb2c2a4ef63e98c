/*
 * Keeps one password entry on disk, sealed with AES-256-GCM under a key held in a separate file.
 * To save, ReadOrMakeKey supplies the key, SealEntry builds the whole file in memory and
 * WriteFileAtomically puts it in place. To load, ReadSmallFile and ReadKey fetch the bytes and the
 * key for OpenEntry to check and decrypt. The functions share no state; failure returns false or
 * an empty vector and leaves the output argument untouched.
 */
#include "shell/StoredPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace authz {
namespace {

// With a 40-byte entry the parts start at 16, 28 and 68, and the tag ends at 84, which is
// kSealedSize.
constexpr std::size_t kNonceAt = kHeaderSize;
constexpr std::size_t kEntryAt = kNonceAt + kNonceSize;
constexpr std::size_t kTagAt = kEntryAt + sizeof(PasswordEntry);

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Bytes 4 to 7 and 12 to 15 stay zero. OpenEntry does not compare them, but the tag covers the
// whole header, so a change there still fails.
std::vector<std::uint8_t> Header(std::uint32_t n) {
  std::vector<std::uint8_t> header(kHeaderSize, 0);
  PutLe32(&header[0], kMagic);
  PutLe32(&header[8], n);
  return header;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// The whole entry must be there and zero behind its text: anything else is not a file we wrote.
bool IsCleanEntry(const PasswordEntry& entry, std::uint32_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&entry);
  for (std::size_t i = n; i < sizeof(entry); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// write may take fewer bytes than asked, so the loop advances by what was taken; a result of 0
// counts as failure rather than looping forever.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> EmptyFile() { return Header(0); }

// The caller must supply a nonce not used before with this key, since GCM loses its protection
// when one repeats.
std::vector<std::uint8_t> SealEntry(const PasswordEntry& entry, int n, const Key& key, const Nonce& nonce) {
  if (n < 1 || n > kMaxTextBytes || !IsCleanEntry(entry, static_cast<std::uint32_t>(n))) return {};
  std::vector<std::uint8_t> file = Header(static_cast<std::uint32_t>(n));
  file.resize(kSealedSize);
  std::memcpy(&file[kNonceAt], nonce.data(), kNonceSize);
  CipherContext ctx = NewContext();
  int length = 0;
  // GCM fixes the order: nonce length before the nonce, header as associated data (null output)
  // before the entry, tag only after the final step. The ciphertext is as long as the entry, so
  // the final step adds no bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, file.data(), kHeaderSize) != 1 ||
      EVP_EncryptUpdate(ctx.get(), &file[kEntryAt], &length, reinterpret_cast<const std::uint8_t*>(&entry),
                        sizeof(entry)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), &file[kEntryAt] + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, &file[kTagAt]) != 1)
    return {};
  return file;
}

bool OpenEntry(const std::uint8_t* data, std::size_t size, const Key& key, PasswordEntry* entry) {
  // The size test precedes Le32, so a short buffer is never read; the 16 bytes of EmptyFile end
  // here too.
  if (!data || size != kSealedSize || Le32(data) != kMagic) return false;
  const std::uint32_t n = Le32(data + 8);
  if (n < 1 || n > kMaxTextBytes) return false;
  // Decryption yields bytes before the tag is verified, so they go to a local copy that reaches
  // *entry only after the final step and the zero check succeed.
  PasswordEntry plain{};
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, data + kTagAt, kTagSize);
  CipherContext ctx = NewContext();
  int length = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), data + kNonceAt) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, data, kHeaderSize) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(&plain), &length, data + kEntryAt,
                        sizeof(plain)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(&plain) + length, &length) == 1;
  if (!ok || !IsCleanEntry(plain, n)) {
    OPENSSL_cleanse(&plain, sizeof(plain));
    return false;
  }
  *entry = plain;
  OPENSSL_cleanse(&plain, sizeof(plain));
  return true;
}

bool ReadSmallFile(const std::string& path, std::size_t limit, std::vector<std::uint8_t>* bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG test then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit;
  // One byte more than allowed, so growth past the limit shows: with limit 84, reading 85 bytes
  // makes the call fail.
  std::vector<std::uint8_t> data(limit + 1);
  std::size_t size = 0;
  while (ok && size < data.size()) {
    const ssize_t got = ::read(fd, data.data() + size, data.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // A file that grew while it was read is not what was checked.
  if (!ok || size > limit) return false;
  data.resize(size);
  *bytes = std::move(data);
  return true;
}

bool ReadKey(const std::string& path, Key* key) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  // Checked on the open descriptor, so the file tested is the file read. The mode must match
  // exactly: 0400 is refused as well.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 07777) == 0600 && st.st_size == static_cast<off_t>(kKeySize);
  Key read{};
  if (ok) ok = ::read(fd, read.data(), read.size()) == static_cast<ssize_t>(read.size());
  ::close(fd);
  if (ok) *key = read;
  OPENSSL_cleanse(read.data(), read.size());
  return ok;
}

// A newly made key cannot open a file sealed under the former one, so this belongs before
// SealEntry; use ReadKey for opening.
bool ReadOrMakeKey(const std::string& path, Key* key) {
  if (ReadKey(path, key)) return true;
  // A key that is missing, or that others may have read, is replaced: the entry is sealed anew anyway.
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return false;
  const bool ok = WriteFileAtomically(path, std::vector<std::uint8_t>(fresh.begin(), fresh.end()));
  if (ok) *key = fresh;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  return ok;
}

bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::string temp;
  int fd = -1;
  // Only a name already taken leads to another try, at most 16 in all. Six random bytes give 12
  // hex digits; byte 0x3f adds "3f".
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint8_t random[6];
    if (RAND_bytes(random, sizeof(random)) != 1) return false;
    temp = path + ".";
    for (std::uint8_t b : random) temp += "0123456789abcdef"[b >> 4], temp += "0123456789abcdef"[b & 15];
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The process umask could only take bits away; the mode must be exactly the user's.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // close can still report a write error, so it must succeed before the rename replaces the old
  // file.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace authz
