/*
 * Reads a version text out of an ELF file without loading it. ReadModuleVersion takes the whole
 * file into memory, checks the ELF mark and picks the 32- or 64-bit layout; FindSection then walks
 * the section headers, looking each name up in the name table. Offsets come from the file, so they
 * are compared with its size before use.
 */
#include "platform/module/ModuleVersion.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {
namespace {

template <class Header, class Section>
bool FindSection(const std::vector<char>& file, const char* name, std::string* contents) {
  if (file.size() < sizeof(Header)) return false;
  Header header;
  // Copied rather than cast, because the bytes in the vector need not be aligned for the
  // structure.
  std::memcpy(&header, file.data(), sizeof header);
  const auto sectionAt = [&](size_t index, Section* out) {
    // With the table at 1000 and 64-byte entries, index 3 lies at 1192. A result below e_shoff
    // means the sum wrapped.
    const size_t at = header.e_shoff + index * sizeof(Section);
    if (header.e_shentsize != sizeof(Section) || at + sizeof(Section) > file.size() || at < header.e_shoff) return false;
    std::memcpy(out, file.data() + at, sizeof *out);
    return true;
  };
  Section names;
  // Section names are stored in a section of their own, whose index the header gives; without it
  // no section can be recognised.
  if (!sectionAt(header.e_shstrndx, &names) || names.sh_offset + names.sh_size > file.size()) return false;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Section s;
    if (!sectionAt(i, &s) || s.sh_name >= names.sh_size) return false;
    const char* sectionName = file.data() + names.sh_offset + s.sh_name;
    const size_t room = names.sh_size - s.sh_name;
    // strnlen returning room means no terminator before the table ends; such a name is skipped,
    // since strcmp would read on past it.
    if (strnlen(sectionName, room) == room || std::strcmp(sectionName, name) != 0) continue;
    // A NOBITS section takes no space in the file, so there are no bytes to read at its offset.
    if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > file.size() || s.sh_offset + s.sh_size < s.sh_offset)
      return false;
    const char* text = file.data() + s.sh_offset;
    // The text ends at the first NUL or at the end of the section, so it need not be terminated.
    contents->assign(text, strnlen(text, s.sh_size));
    return true;
  }
  return false;
}

}  // namespace

bool ReadModuleVersion(const std::string& path, std::string* version) {
  // stdio, not a file stream: the command that reads this links no C++ locale.
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<char> file;
  char piece[65536];
  size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof piece, in)) > 0) file.insert(file.end(), piece, piece + got);
  // fread returns 0 both at the end and on an error; this must be asked before the file is closed.
  const bool readAll = !std::ferror(in);
  std::fclose(in);
  if (!readAll) return false;
  // The length test also makes the EI_CLASS byte readable below.
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return false;
  std::string found;
  const bool ok = file[EI_CLASS] == ELFCLASS64 ? FindSection<Elf64_Ehdr, Elf64_Shdr>(file, kModuleVersionSection, &found)
                  : file[EI_CLASS] == ELFCLASS32 ? FindSection<Elf32_Ehdr, Elf32_Shdr>(file, kModuleVersionSection, &found)
                                                 : false;
  // An empty section counts as no version, and the caller's string is left as it was.
  if (!ok || found.empty()) return false;
  *version = found;
  return true;
}

}  // namespace platform
