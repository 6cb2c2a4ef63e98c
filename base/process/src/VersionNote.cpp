/*
 * Finds the project's version text in a 64-bit little-endian ELF image, held in memory or read
 * from a file. The public functions wrap their source in an ImageReader, whose bounds check stands
 * before each access. FindVersionNote then goes from the file header to the section headers and
 * hands the bytes of a note section to FindInNotes, which looks for the matching owner and type.
 * The first match ends the search, and output is written only on success. Sizes and offsets from
 * the image are untrusted, so they are checked before use.
 */
#include "base/ProcessUtil.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Note sections larger than this are not ours and are skipped.
constexpr std::uint64_t kMaxNoteSection = 1u << 20;

// Reads [offset, offset + n) of an image of `size` bytes, refusing any range outside it.
class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual std::uint64_t size() const = 0;
  bool Read(std::uint64_t offset, void* out, std::uint64_t n) const {
    // The order matters: once offset <= size() holds, the subtraction cannot wrap, while offset +
    // n could. With size 100, offset 90 and n 20, the test 20 <= 10 refuses the read.
    return offset <= size() && n <= size() - offset && Fetch(offset, out, n);
  }

 private:
  virtual bool Fetch(std::uint64_t offset, void* out, std::uint64_t n) const = 0;
};

class MemoryReader final : public ImageReader {
 public:
  MemoryReader(const void* data, std::size_t size) : data_(static_cast<const unsigned char*>(data)), size_(size) {}
  std::uint64_t size() const override { return size_; }

 private:
  bool Fetch(std::uint64_t offset, void* out, std::uint64_t n) const override {
    // An empty read may come with a null `out`, such as data() of an empty vector, which memcpy
    // must not be given.
    if (n) std::memcpy(out, data_ + offset, n);
    return true;
  }
  const unsigned char* data_;
  std::size_t size_;
};

class FileReader final : public ImageReader {
 public:
  FileReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }

 private:
  bool Fetch(std::uint64_t offset, void* out, std::uint64_t n) const override {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop advances until n is used up. It
      // leaves the descriptor's own file position alone.
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // the file shrank under us
      p += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }
  int fd_;
  std::uint64_t size_;
};

std::uint32_t Word(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian images only, read on a little-endian host
}

// Walks the notes of one section. Name and descriptor offsets are aligned from the start of the
// note (header included), as the ELF note layout lays them out for 4- and 8-byte alignment.
bool FindInNotes(const std::vector<unsigned char>& notes, std::uint64_t align, std::string* version) {
  // Rounds up to a multiple of align: 19 becomes 20 for 4 and 24 for 8. The 32-bit sizes are
  // widened first, so these sums cannot wrap.
  const auto padded = [align](std::uint64_t n) { return (n + align - 1) / align * align; };
  const std::uint64_t size = notes.size();
  std::uint64_t pos = 0;
  while (size - pos >= 12) {
    const std::uint64_t nameSize = Word(&notes[pos]);
    const std::uint64_t descSize = Word(&notes[pos + 4]);
    const std::uint32_t type = Word(&notes[pos + 8]);
    const std::uint64_t nameAt = pos + 12;
    // A 7-byte name in a note at 0 with alignment 4 ends at 19, so its descriptor starts at 20; a
    // 4-byte descriptor ends at 24, where the next note begins.
    const std::uint64_t descAt = pos + padded(12 + nameSize);
    if (nameSize > size - nameAt || descAt > size || descSize > size - descAt) return false;
    const std::string_view name(reinterpret_cast<const char*>(&notes[nameAt]), nameSize);
    // The owner is compared with its terminator, so a name stored without one does not match.
    if (type == kVersionNoteType && name == std::string_view(kVersionNoteOwner, sizeof kVersionNoteOwner)) {
      const std::string_view desc(reinterpret_cast<const char*>(&notes[descAt]), descSize);
      const std::string_view text = desc.substr(0, desc.find('\0'));
      if (text.empty()) return false;
      if (version) *version = std::string(text);
      return true;
    }
    const std::uint64_t next = padded(descAt + descSize);
    // Checked before pos moves, because size - pos in the loop condition would wrap if pos passed
    // size.
    if (next >= size) break;
    pos = next;
  }
  return false;
}

bool FindVersionNote(const ImageReader& image, std::string* version) {
  Elf64_Ehdr header;
  if (!image.Read(0, &header, sizeof header)) return false;
  // The entry size must equal Elf64_Shdr because the loop below steps through the table by that
  // size.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return false;
  }
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    // Bounding e_shoff first keeps the sum from wrapping, since the index part stays below 65535 *
    // 64 bytes.
    if (header.e_shoff > image.size() || !image.Read(header.e_shoff + i * sizeof section, &section, sizeof section)) {
      return false;
    }
    // The size limit comes before the allocation, so a forged sh_size cannot demand a huge buffer.
    if (section.sh_type != SHT_NOTE || section.sh_size > kMaxNoteSection) continue;
    std::vector<unsigned char> notes(section.sh_size);
    if (!image.Read(section.sh_offset, notes.data(), notes.size())) continue;
    // Alignments other than 8, including 0 and 1, are walked as 4. A malformed section only ends
    // its own walk, and later sections are still tried.
    if (FindInNotes(notes, section.sh_addralign == 8 ? 8 : 4, version)) return true;
  }
  return false;
}

}  // namespace

bool ReadVersionNote(const void* elfImage, std::size_t size, std::string* version) {
  if (elfImage == nullptr) return false;
  return FindVersionNote(MemoryReader(elfImage, size), version);
}

bool ReadFileVersionNote(const char* path, std::string* version) {
  if (path == nullptr) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // Only a regular file has an st_size that can serve as the reader's bound. The reader borrows
  // the descriptor, which stays open until the search is over.
  const bool found = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                     FindVersionNote(FileReader(fd, static_cast<std::uint64_t>(st.st_size)), version);
  ::close(fd);
  return found;
}

bool GetFileVersionString(const char* path, char* out, int outSize) {
  std::string version;
  if (out == nullptr || outSize <= 0 || !ReadFileVersionNote(path, &version)) return false;
  // The terminator needs a byte too: a 5-character version needs outSize 6. A version that does
  // not fit is refused, not cut, and out stays untouched.
  if (version.size() >= static_cast<std::size_t>(outSize)) return false;
  std::memcpy(out, version.c_str(), version.size() + 1);
  return true;
}

bool GetExeFileVersion(char* out, int outSize) {
  return GetFileVersionString("/proc/self/exe", out, outSize);
}
