/*
 * Checks how the version text is read from an ELF note, first in the test's own binary and then in
 * images built in memory. Each image is copied into a heap block of its own before reading, so
 * that a memory checker can notice access past the block. The damaged images all derive from one
 * good image, either cut short or with a single field overwritten. A small process runner lets
 * readelf confirm the note independently.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "ElfImage.h"
#include "ProcessTestUtil.h"
#include "base/ProcessUtil.h"
#include "compat/Module.h"

namespace {

using std::string;
using test::Note;

// The explicit lengths keep the closing zero as part of the data: six characters and the zero make
// 7.
const Note kVersion{string("Ostrel\0", 7), 1, string("3.14.1\0", 7)};

// Runs a program without a shell and returns what it printed (bounded in time and size).
string Capture(std::vector<string> args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the duplicate made as descriptor 1 does
  // not carry the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  // The pointers refer to the by-value args, which stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  string out;
  // Reading stops at end of file, after 1000 rounds, or once 1 MiB is reached, which the last
  // block may overshoot. If the spawn failed, the loop is skipped and the result is empty.
  for (int rounds = 0; rc == 0 && rounds < 1000 && out.size() < (1u << 20); ++rounds) {
    pollfd p{fds[0], POLLIN, 0};
    // Ten seconds without output end the capture. A closed pipe also wakes poll, and read then
    // returns 0.
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The read end is closed before this wait, so a child that is still writing gets an error
  // instead of blocking on a full pipe.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(VersionNote, OwnBinaryCarriesTheProjectVersion) {
  const string exe = compat::ExecutablePath();
  string version;
  ASSERT_TRUE(ReadFileVersionNote(exe.c_str(), &version));
  EXPECT_EQ(version, PROJECT_VERSION_TEXT);

  char out[MAX_PATH];
  ASSERT_TRUE(GetExeFileVersion(out));
  EXPECT_STREQ(out, PROJECT_VERSION_TEXT);
  // The size counts the terminator, so this is the smallest buffer that works; one byte less must
  // be refused, not filled with a cut text.
  const int exact = static_cast<int>(std::strlen(PROJECT_VERSION_TEXT)) + 1;
  std::unique_ptr<char[]> small(new char[static_cast<std::size_t>(exact)]);
  EXPECT_TRUE(GetFileVersionString(exe.c_str(), small.get(), exact));
  EXPECT_FALSE(GetFileVersionString(exe.c_str(), small.get(), exact - 1)) << "a text that does not fit";

  const string notes = Capture({"readelf", "-n", exe});
  EXPECT_NE(notes.find("Ostrel"), string::npos) << notes;
}

TEST(VersionNote, FilesWithoutANote) {
  test::ScratchDir dir("version_files");
  std::ofstream(dir.path() / "text") << "not an executable";
  char out[MAX_PATH] = "untouched";
  EXPECT_FALSE(GetFileVersionString((dir.path() / "text").c_str(), out));
  EXPECT_FALSE(GetFileVersionString(dir.path().c_str(), out));
  EXPECT_FALSE(GetFileVersionString((dir.path() / "absent").c_str(), out));
  EXPECT_FALSE(GetFileVersionString(TEST_CHILD, out)) << "the child does not opt in";
  EXPECT_FALSE(GetFileVersionString(nullptr, out));
  // None of the refused calls may have written to the buffer.
  EXPECT_STREQ(out, "untouched");
}

TEST(VersionNote, ImagesInMemory) {
  // A match needs the owner name with its zero, type 1 and a text that is not empty; the text ends
  // at a zero or at the descriptor's size. Alignment decides where the next note starts: a 12-byte
  // header, a 4-byte name and 3 bytes of text end at 19, so it follows at 24 with 8-byte alignment
  // but at 20 with 4.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    bool found;
    const char* version;
  } const cases[] = {
      {"only note", test::MakeElfImage({kVersion}), true, "3.14.1"},
      {"after another note", test::MakeElfImage({{string("GNU\0", 4), 3, "abcdefgh"}, kVersion}), true, "3.14.1"},
      {"8-aligned section", test::MakeElfImage({{string("GNU\0", 4), 5, "abc"}, kVersion}, 8), true, "3.14.1"},
      {"no terminator in the text", test::MakeElfImage({{kVersion.name, 1, "7.2"}}), true, "7.2"},
      {"other type", test::MakeElfImage({{kVersion.name, 2, kVersion.desc}}), false, ""},
      {"other owner", test::MakeElfImage({{string("Ostrex\0", 7), 1, kVersion.desc}}), false, ""},
      {"owner without terminator", test::MakeElfImage({{"Ostrel", 1, kVersion.desc}}), false, ""},
      {"empty text", test::MakeElfImage({{kVersion.name, 1, string("\0", 1)}}), false, ""},
      {"no notes", test::MakeElfImage({}), false, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.image.size()]);
    std::memcpy(exact.get(), c.image.data(), c.image.size());
    string version;
    EXPECT_EQ(ReadVersionNote(exact.get(), c.image.size(), &version), c.found) << c.name;
    // The text must remain empty when no note is found.
    EXPECT_EQ(version, c.version) << c.name;
  }
}

// Truncated and hostile images are refused without reading outside them.
TEST(VersionNote, TruncatedAndHostileImages) {
  const std::vector<std::uint8_t> good = test::MakeElfImage({{string("GNU\0", 4), 3, "abcd"}, kVersion});
  // Runs from the empty image to one that lacks just its last byte; each must be refused. A null
  // output pointer asks for the result alone.
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n + 1]);
    std::memcpy(exact.get(), good.data(), n);
    EXPECT_FALSE(ReadVersionNote(exact.get(), n, nullptr)) << n;
  }

  Elf64_Ehdr header;
  std::memcpy(&header, good.data(), sizeof header);
  // Entry 0 of a section table is the reserved null section, so the note is entry 1.
  const std::size_t note = header.e_shoff + sizeof(Elf64_Shdr);  // the note's section header
  const std::size_t firstNote = sizeof(Elf64_Ehdr);
  // Several values aim at overflow. A table offset of 2^64 - 11 plus one 64-byte entry wraps to
  // 53, which would pass a plain end check; a name size of 0xFFFFFFFF rounded up to 4 in 32 bits
  // becomes 0.
  struct Patch {
    const char* name;
    std::size_t offset;
    std::uint64_t value;
    int width;
  } const patches[] = {
      {"section table far away", offsetof(Elf64_Ehdr, e_shoff), ~0ull - 10, 8},
      {"section table partly outside", offsetof(Elf64_Ehdr, e_shoff), good.size() - 8, 8},
      {"odd section entry size", offsetof(Elf64_Ehdr, e_shentsize), 40, 2},
      {"32-bit class", EI_CLASS, ELFCLASS32, 1},
      {"big-endian", EI_DATA, ELFDATA2MSB, 1},
      {"note data outside", note + offsetof(Elf64_Shdr, sh_offset), ~0ull - 3, 8},
      {"note size past the end", note + offsetof(Elf64_Shdr, sh_size), good.size(), 8},
      {"note size huge", note + offsetof(Elf64_Shdr, sh_size), ~0ull, 8},
      {"name size huge", firstNote, 0xFFFFFFFF, 4},
      {"descriptor size huge", firstNote + 4, 0xFFFFFFF0, 4},
  };
  for (const Patch& p : patches) {
    std::vector<std::uint8_t> bad = good;
    // Copies the low bytes of the value, which relies on a little-endian host.
    std::memcpy(bad.data() + p.offset, &p.value, static_cast<std::size_t>(p.width));
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bad.size()]);
    std::memcpy(exact.get(), bad.data(), bad.size());
    EXPECT_FALSE(ReadVersionNote(exact.get(), bad.size(), nullptr)) << p.name;
  }
  EXPECT_FALSE(ReadVersionNote(nullptr, 100, nullptr));
}

}  // namespace
