/*
 * Finds a version record, a 16-byte magic followed by four 32-bit numbers, inside a file. For a
 * little-endian ELF file it walks the section table to one named section and reads the record
 * there. When that gives nothing, it searches the whole file for the magic. Both ways end in
 * decode, which checks the magic and copies the numbers in host byte order.
 */
#include "platform/core/file_version.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace plat {

namespace {
constexpr std::size_t kMagicSize = 16;
// 16 + 4 * 4 = 32 bytes.
constexpr std::size_t kRecordSize = kMagicSize + 4 * sizeof(std::uint32_t);

// The record's magic, assembled at run time from shifted bytes: a literal
// copy in this library would make every file that links it look versioned.
std::array<char, kMagicSize> magic() {
  static constexpr unsigned char kShifted[kMagicSize] = {'U', 'B', 'N', 'S', 'F', 'M', '.', 'W',
                                                        'F', 'S', 'T', 'J', 'P', 'O', 0x02, 0x01};
  std::array<char, kMagicSize> m{};
  for (std::size_t i = 0; i < kMagicSize; ++i) m[i] = static_cast<char>(kShifted[i] - 1);
  return m;
}

std::optional<FileVersion> decode(const char* rec) {
  auto m = magic();
  if (std::memcmp(rec, m.data(), kMagicSize) != 0) return std::nullopt;
  std::uint32_t f[4];
  // Copied, not cast: the record may sit at an address that is not aligned for 32-bit reads.
  std::memcpy(f, rec + kMagicSize, sizeof f);
  return FileVersion{f[0], f[1], f[2], f[3]};
}

bool readAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t n) {
  // An earlier short read leaves the stream in a failed state, in which seeking would fail too.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return static_cast<std::size_t>(in.gcount()) == n;
}

// The 32-bit and 64-bit layouts have the same field names, so one body serves both. Offsets and
// sizes taken from the file are checked against its length before they are used.
template <typename Ehdr, typename Shdr>
std::optional<FileVersion> fromSections(std::ifstream& in, std::uint64_t fileSize) {
  Ehdr eh{};
  if (!readAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 || eh.e_shnum > 65280 ||
      eh.e_shstrndx >= eh.e_shnum)
    return std::nullopt;
  // Compares the offset first and then subtracts, since adding an offset and a size from the file
  // could overflow.
  if (eh.e_shoff > fileSize || fileSize - eh.e_shoff < std::uint64_t{eh.e_shnum} * sizeof(Shdr))
    return std::nullopt;
  std::vector<Shdr> sh(eh.e_shnum);
  if (!readAt(in, eh.e_shoff, sh.data(), sh.size() * sizeof(Shdr))) return std::nullopt;
  const Shdr& strtab = sh[eh.e_shstrndx];
  // The limit of 16 MiB bounds the allocation below, whatever size the header claims.
  if (strtab.sh_offset > fileSize || strtab.sh_size > fileSize - strtab.sh_offset ||
      strtab.sh_size > (1u << 24))
    return std::nullopt;
  // The extra zero byte ends a last name that has no terminator of its own.
  std::vector<char> names(strtab.sh_size + 1, '\0');
  if (!readAt(in, strtab.sh_offset, names.data(), strtab.sh_size)) return std::nullopt;
  constexpr std::string_view kSection = ".tamrel_version";
  for (const Shdr& s : sh) {
    if (s.sh_name >= strtab.sh_size) continue;
    if (std::string_view(names.data() + s.sh_name) != kSection) continue;
    // A SHT_NOBITS section takes no space in the file, so its offset leads to no data of its own.
    if (s.sh_type == SHT_NOBITS || s.sh_size < kRecordSize || s.sh_offset > fileSize ||
        fileSize - s.sh_offset < kRecordSize)
      return std::nullopt;
    char rec[kRecordSize];
    if (!readAt(in, s.sh_offset, rec, sizeof rec)) return std::nullopt;
    return decode(rec);
  }
  return std::nullopt;
}

// Files without a usable section table (stripped of it, or not ELF): look
// for the magic itself.
std::optional<FileVersion> scan(std::ifstream& in) {
  auto m = magic();
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> buf;
  in.clear();
  in.seekg(0);
  std::vector<char> chunk(kChunk);
  while (in) {
    in.read(chunk.data(), kChunk);
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    auto it = std::search(buf.begin(), buf.end(), m.begin(), m.end());
    if (it != buf.end()) {
      auto at = static_cast<std::size_t>(it - buf.begin());
      // A record cut by the chunk end is completed by the next chunk.
      if (buf.size() - at >= kRecordSize) return decode(buf.data() + at);
    }
    // Keep a tail long enough to hold a record cut by the chunk boundary.
    std::size_t keep = std::min(buf.size(), kRecordSize - 1);
    // A magic whose numbers are still missing is kept from its first byte on. Without a match, the
    // last 31 bytes are enough, because a complete 32-byte record would have been found.
    if (it != buf.end()) keep = buf.size() - static_cast<std::size_t>(it - buf.begin());
    buf.erase(buf.begin(), buf.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return std::nullopt;
}
}  // namespace

std::optional<FileVersion> readFileVersion(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char ident[EI_NIDENT] = {};
  if (readAt(in, 0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
      ident[EI_DATA] == ELFDATA2LSB) {
    std::optional<FileVersion> v;
    if (ident[EI_CLASS] == ELFCLASS64)
      v = fromSections<Elf64_Ehdr, Elf64_Shdr>(in, size);
    else if (ident[EI_CLASS] == ELFCLASS32)
      v = fromSections<Elf32_Ehdr, Elf32_Shdr>(in, size);
    // A missing section or a record that does not decode is not final; the scan still gets its
    // turn.
    if (v) return v;
  }
  return scan(in);
}

std::string formatFileVersion(const FileVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

}  // namespace plat
