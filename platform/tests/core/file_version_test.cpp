#include "platform/core/file_version.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

const plat::FileVersion kExpected{TAMREL_EXPECTED_VERSION_MAJOR, TAMREL_EXPECTED_VERSION_MINOR,
                                  TAMREL_EXPECTED_VERSION_BUILD, TAMREL_EXPECTED_VERSION_REVISION};

std::vector<char> readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::vector<char>& data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A record as the build writes it, assembled here byte by byte.
std::vector<char> record(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::string magic = "TAMREL";
  magic += "-VERSION";
  std::vector<char> out(magic.begin(), magic.end());
  out.push_back('\x01');
  out.push_back('\0');
  for (uint32_t v : {a, b, c, d})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

TEST(FileVersion, DeliverablesCarryTheBuildVersion) {
  for (const fs::path& file : {tamrel::test::binDir() / "tamrel-platform", tamrel::test::testBinDir() / "versioned_program"}) {
    auto v = plat::readFileVersion(file);
    ASSERT_TRUE(v) << file;
    EXPECT_EQ(*v, kExpected) << file;
  }
  EXPECT_EQ(plat::formatFileVersion({2, 0, 1, 7}), "2.0.1.7");
}

// This test program links the reader but is no deliverable: it must not
// look versioned.
TEST(FileVersion, FilesWithoutARecordAnswerNothing) {
  tamrel::test::TempRoot root;
  EXPECT_FALSE(plat::readFileVersion("/proc/self/exe"));
  EXPECT_FALSE(plat::readFileVersion(root.path() / "missing"));
  EXPECT_FALSE(plat::readFileVersion(root.path()));
  writeAll(root.path() / "empty", {});
  EXPECT_FALSE(plat::readFileVersion(root.path() / "empty"));
  writeAll(root.path() / "text", std::vector<char>(5000, 'T'));
  EXPECT_FALSE(plat::readFileVersion(root.path() / "text"));
}

TEST(FileVersion, DamagedFilesNeverCrashTheReader) {
  tamrel::test::TempRoot root;
  const auto original = readAll(tamrel::test::binDir() / "tamrel-platform");
  ASSERT_GT(original.size(), sizeof(Elf64_Ehdr));

  // Cut short: no section table and no record left.
  for (std::size_t n : {std::size_t{4}, sizeof(Elf64_Ehdr) - 1, sizeof(Elf64_Ehdr), std::size_t{4096}}) {
    writeAll(root.path() / "cut", std::vector<char>(original.begin(), original.begin() + static_cast<long>(n)));
    EXPECT_FALSE(plat::readFileVersion(root.path() / "cut")) << n;
  }

  // Section table pointing far outside the file, or a broken name table:
  // the record is still found by its magic.
  auto broken = original;
  auto* eh = reinterpret_cast<Elf64_Ehdr*>(broken.data());
  eh->e_shoff = ~Elf64_Off{0} - 8;
  writeAll(root.path() / "shoff", broken);
  EXPECT_EQ(plat::readFileVersion(root.path() / "shoff"), kExpected);
  broken = original;
  eh = reinterpret_cast<Elf64_Ehdr*>(broken.data());
  eh->e_shstrndx = 0xFFFF;
  eh->e_shnum = 0xFFFF;
  writeAll(root.path() / "shnum", broken);
  EXPECT_EQ(plat::readFileVersion(root.path() / "shnum"), kExpected);
}

// The section table names the record exactly; a stray copy of the magic
// elsewhere in the file does not mislead the reader.
TEST(FileVersion, SectionRecordWinsOverAStrayMagic) {
  tamrel::test::TempRoot root;
  auto data = readAll(tamrel::test::binDir() / "tamrel-platform");
  auto magic = record(0, 0, 0, 0);
  magic.resize(16);
  auto real = std::search(data.begin(), data.end(), magic.begin(), magic.end());
  ASSERT_NE(real, data.end());
  const long decoyAt = 2048;  // past the ELF and program headers
  ASSERT_GT(real - data.begin(), decoyAt + 32);
  auto decoy = record(9, 9, 9, 9);
  std::copy(decoy.begin(), decoy.end(), data.begin() + decoyAt);
  writeAll(root.path() / "decoy", data);
  EXPECT_EQ(plat::readFileVersion(root.path() / "decoy"), kExpected);
}

// A record in a file that is not ELF, cut by the reader's chunk boundary,
// after a false start of the magic.
TEST(FileVersion, RecordIsFoundByItsMagicAnywhereInAFile) {
  tamrel::test::TempRoot root;
  auto rec = record(3, 4, 5, 6);
  std::vector<char> data((1 << 20) - 10, 'z');
  auto falseStart = record(0, 0, 0, 0);
  falseStart[14] = '\x02';  // a later record format: not ours
  data.insert(data.begin() + 100, falseStart.begin(), falseStart.end());
  data.resize((1 << 20) - 10);
  data.insert(data.end(), rec.begin(), rec.end());
  data.insert(data.end(), 50, 'z');
  writeAll(root.path() / "blob", data);
  EXPECT_EQ(plat::readFileVersion(root.path() / "blob"), (plat::FileVersion{3, 4, 5, 6}));

  // A record cut off at the end of the file is no record.
  data.resize(data.size() - 50 - 4);
  writeAll(root.path() / "cutrecord", data);
  EXPECT_FALSE(plat::readFileVersion(root.path() / "cutrecord"));
}

}  // namespace
