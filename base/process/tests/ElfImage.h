// Builds small ELF64 images with one note section, for the note reader's tests and fuzzing.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test {

struct Note {
  // The length of the string is what gets stored, so the terminator must be part of it, as in a
  // 7-character string for a 6-letter owner.
  std::string name;  // with its terminator, as stored
  std::uint32_t type;
  std::string desc;
};

// Lays out the file header, the notes, padding to 8 and then two section headers. The size words
// come from the strings themselves, so they always agree with the stored bytes.
inline std::vector<std::uint8_t> MakeElfImage(const std::vector<Note>& notes, std::uint64_t align = 4) {
  std::vector<std::uint8_t> data;
  const auto put = [&data](const void* p, std::size_t n) {
    data.insert(data.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  };
  // Pads from the start of the image, which equals padding from the note start because the 64-byte
  // file header is a multiple of both 4 and 8.
  const auto pad = [&data](std::size_t to) { data.resize((data.size() + to - 1) / to * to, 0); };
  data.resize(sizeof(Elf64_Ehdr), 0);
  const std::size_t noteStart = data.size();
  for (const Note& n : notes) {
    const std::uint32_t words[3] = {static_cast<std::uint32_t>(n.name.size()),
                                    static_cast<std::uint32_t>(n.desc.size()), n.type};
    put(words, sizeof words);
    put(n.name.data(), n.name.size());
    pad(align);
    put(n.desc.data(), n.desc.size());
    pad(align);
  }
  // Measured before the padding to 8, so the section size does not count those filler bytes.
  const std::size_t noteSize = data.size() - noteStart;
  pad(8);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  // The section headers are appended at exactly this offset, so nothing may be added to data
  // before that last put.
  header.e_shoff = data.size();
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 2;
  std::memcpy(data.data(), &header, sizeof header);
  // Entry 0 stays all zero, as ELF reserves it, so the notes are described by entry 1.
  Elf64_Shdr sections[2]{};
  sections[1].sh_type = SHT_NOTE;
  sections[1].sh_flags = SHF_ALLOC;
  sections[1].sh_offset = noteStart;
  sections[1].sh_size = noteSize;
  sections[1].sh_addralign = align;
  put(sections, sizeof sections);
  return data;
}

}  // namespace test
