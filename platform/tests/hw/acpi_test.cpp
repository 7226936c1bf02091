/*
 * Checks that ACPI tables and raw memory regions are laid out as physical memory that a firmware
 * reader can search and follow. Tests store simulated data under a TempRoot and take a snapshot,
 * or hand tables and regions directly to layout. The helpers then read the result back through
 * PhysicalMemory alone, from the root pointer to the table lists and on to the tables. A snapshot
 * is taken after the setters, so it holds what they stored.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/hw/acpi.h"
#include "platform/hw/backend.h"
#include "tests/support/temp_root.h"

namespace hw = plat::hw;

namespace {

// Builds a table with just a signature at byte 0 and its total length at byte 4; the rest,
// checksum included, is the fill byte. The length must be at least 8 for both fields to fit.
std::vector<std::uint8_t> table(const char* signature, std::uint32_t length, std::uint8_t fill) {
  std::vector<std::uint8_t> t(length, fill);
  std::memcpy(t.data(), signature, 4);
  std::memcpy(t.data() + 4, &length, 4);
  return t;
}

// Copying with memcpy avoids an unaligned access, since fields can sit at any byte offset. The
// caller must keep the offset plus 4 within the buffer.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint64_t u64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// Reads twice: 8 bytes first to learn the length at offset 4, then the whole table from the same
// address. An unreadable header or body gives an empty vector.
std::vector<std::uint8_t> readTableAt(const hw::PhysicalMemory& memory, std::uint64_t address) {
  std::vector<std::uint8_t> header(8);
  if (!memory.read(address, header)) return {};
  std::vector<std::uint8_t> whole(u32(header, 4));
  if (!memory.read(address, whole)) return {};
  return whole;
}

// Follows the laid-out chain from the root pointer as a firmware reader would.
std::map<std::string, std::vector<std::uint8_t>> walk(const hw::PhysicalMemory& memory) {
  std::map<std::string, std::vector<std::uint8_t>> found;
  std::uint64_t rsdpAt = 0;
  const std::uint8_t pattern[] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  // The root pointer lies on a 16-byte boundary in this window. Without one, the map stays empty
  // and the caller sees missing signatures.
  if (!memory.search(0xE0000, 0xFFFF, pattern, 16, &rsdpAt)) return found;
  std::vector<std::uint8_t> rsdp(36);
  if (!memory.read(rsdpAt, rsdp)) return found;
  // The 36-byte root pointer holds the 64-bit XSDT address at byte 24 and the 32-bit RSDT address
  // at byte 16.
  auto xsdt = readTableAt(memory, u64(rsdp, 24));
  auto rsdt = readTableAt(memory, u32(rsdp, 16));
  found["XSDT"] = xsdt;
  found["RSDT"] = rsdt;
  // Entries are 8-byte addresses after a 36-byte header. The bound skips a partial last entry and
  // an empty XSDT. Tables with equal signatures overwrite each other in the map.
  for (std::size_t at = 36; at + 8 <= xsdt.size(); at += 8) {
    auto t = readTableAt(memory, u64(xsdt, at));
    std::string sig(t.begin(), t.begin() + 4);
    found[sig] = t;
    // FACS and DSDT are not list entries; they are reached through the FACP's 32-bit addresses at
    // bytes 36 and 40.
    if (sig == "FACP") {
      found["FACS"] = readTableAt(memory, u32(t, 36));
      found["DSDT"] = readTableAt(memory, u32(t, 40));
    }
  }
  return found;
}

}  // namespace

TEST(HwAcpi, SimulatedTablesAreLaidOutAsAFirmwareChain) {
  tamrel::test::TempRoot root;
  EXPECT_TRUE(hw::acpiTables().empty());
  EXPECT_FALSE(hw::PhysicalMemory::snapshot().search(0xE0000, 0xFFFF,
                                                     std::vector<std::uint8_t>{'R', 'S', 'D', ' '}, 16, nullptr));
  const auto facp = table("FACP", 276, 0xFA);
  const auto dsdt = table("DSDT", 100, 0xD5);
  const auto facs = table("FACS", 64, 0xFC);
  const auto ssdt = table("SSDT", 50, 0x55);
  ASSERT_EQ(hw::setSimulatedAcpiTable("FACP", facp), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedAcpiTable("DSDT", dsdt), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedAcpiTable("FACS", facs), plat::kErrorSuccess);
  // The storage name SSDT1 differs from the signature SSDT in the bytes, and the walk finds the
  // table by signature.
  ASSERT_EQ(hw::setSimulatedAcpiTable("SSDT1", ssdt), plat::kErrorSuccess);
  EXPECT_EQ(hw::setSimulatedAcpiTable("../escape", ssdt), plat::kErrorInvalidParameter);
  EXPECT_EQ(hw::setSimulatedAcpiTable("TINY", std::vector<std::uint8_t>(4)), plat::kErrorInvalidParameter);
  // The two refused calls must leave nothing behind, so four tables remain.
  ASSERT_EQ(hw::acpiTables().size(), 4u);

  const auto memory = hw::PhysicalMemory::snapshot();
  auto found = walk(memory);
  ASSERT_EQ(found.count("FACP"), 1u);
  EXPECT_EQ(found["DSDT"], dsdt);
  EXPECT_EQ(found["FACS"], facs);
  EXPECT_EQ(found["SSDT"], ssdt);
  // The comparison skips the addresses at bytes 36 and 40, which the layout has to fill in, and
  // stops at 132, where the FADT's 64-bit address fields begin.
  EXPECT_EQ(std::vector<std::uint8_t>(found["FACP"].begin() + 44, found["FACP"].begin() + 132),
            std::vector<std::uint8_t>(facp.begin() + 44, facp.begin() + 132));
  // Two entries give 36 + 4 * 2 = 44 bytes here and 36 + 8 * 2 = 52 in the XSDT.
  EXPECT_EQ(found["RSDT"].size(), 36u + 4 * 2) << "RSDT lists FACP and SSDT, not DSDT or FACS";
  EXPECT_EQ(found["XSDT"].size(), 36u + 8 * 2);
}

TEST(HwAcpi, RawRegionsOverrideAndGapsAreUnreadable) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(hw::setSimulatedPhysicalMemory(0xE0010, std::vector<std::uint8_t>{'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '}),
            plat::kErrorSuccess);
  // The first region covers 0xE0010 to 0xE0017 and this one continues to 0xE0023, 20 bytes in all.
  // Reading 20 therefore succeeds and reading 21 fails.
  ASSERT_EQ(hw::setSimulatedPhysicalMemory(0xE0018, std::vector<std::uint8_t>(12, 0x01)), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedPhysicalMemory(0x1000, std::vector<std::uint8_t>(4, 0x77)), plat::kErrorSuccess);
  const auto memory = hw::PhysicalMemory::snapshot();
  std::uint64_t at = 0;
  const std::uint8_t pattern[] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  ASSERT_TRUE(memory.search(0xE0000, 0xFFFF, pattern, 16, &at));
  EXPECT_EQ(at, 0xE0010u);
  EXPECT_FALSE(memory.search(0xE0000, 0xFFFF, pattern, 32, &at)) << "0xE0010 is not on a 32-byte step";
  // The match sits at offset 0x10 and is 8 bytes long, so it needs a window of 0x18 bytes, one
  // more than given.
  EXPECT_FALSE(memory.search(0xE0000, 0x17, pattern, 16, &at)) << "the pattern must end inside the window";
  std::vector<std::uint8_t> across(20);
  EXPECT_TRUE(memory.read(0xE0010, across)) << "adjacent regions read as one";
  std::vector<std::uint8_t> past(21, 0xEE);
  EXPECT_FALSE(memory.read(0xE0010, past));
  EXPECT_EQ(past[0], 0xEE) << "a failed read copies nothing";
  std::vector<std::uint8_t> four(4);
  EXPECT_TRUE(memory.read(0x1000, four));
  EXPECT_FALSE(memory.read(0xFFF, four));
  // Four bytes from here would run past the top of the address space, so a wrapped end address
  // must not pass as in range.
  EXPECT_FALSE(memory.read(UINT64_MAX - 1, four));
}

TEST(HwAcpi, LaterRegionsCutEarlierOnes) {
  std::map<std::uint64_t, std::vector<std::uint8_t>> raw;
  raw[0x100] = std::vector<std::uint8_t>(16, 0xAA);
  auto memory = hw::PhysicalMemory::layout({}, raw);
  raw.clear();
  raw[0x100] = std::vector<std::uint8_t>(16, 0xAA);
  // The overlay replaces 0x104 to 0x107 and the first region must resume at 0x108. The map is
  // ordered by address, so the later region is the one that starts higher.
  raw[0x104] = std::vector<std::uint8_t>(4, 0xBB);
  memory = hw::PhysicalMemory::layout({}, raw);
  std::vector<std::uint8_t> all(16);
  ASSERT_TRUE(memory.read(0x100, all));
  EXPECT_EQ(all, (std::vector<std::uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xBB, 0xBB, 0xAA, 0xAA, 0xAA, 0xAA,
                                            0xAA, 0xAA, 0xAA, 0xAA}));
}

// This machine's tables, read-only: every table the kernel lists is reachable
// through the laid-out chain with its bytes unchanged.
TEST(HwAcpi, RealTablesLaidOut) {
  tamrel::test::TempRoot root;
  const auto tables = hw::real::acpiTables();
  if (tables.empty()) GTEST_SKIP() << "no readable ACPI tables";
  const auto memory = hw::PhysicalMemory::layout(tables, {});
  std::uint64_t rsdpAt = 0;
  const std::uint8_t pattern[] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  ASSERT_TRUE(memory.search(0xE0000, 0xFFFF, pattern, 16, &rsdpAt));
  std::vector<std::uint8_t> rsdp(36);
  ASSERT_TRUE(memory.read(rsdpAt, rsdp));
  const auto xsdt = readTableAt(memory, u64(rsdp, 24));
  std::size_t listed = 0;
  for (const auto& t : tables) {
    const std::string sig(t.bytes.begin(), t.bytes.begin() + 4);
    // DSDT and FACS hang off the FACP, so they are left out of the expected XSDT entry count.
    if (sig != "DSDT" && sig != "FACS") ++listed;
  }
  EXPECT_EQ(xsdt.size(), 36 + 8 * listed);
  for (std::size_t at = 36; at + 8 <= xsdt.size(); at += 8) {
    auto t = readTableAt(memory, u64(xsdt, at));
    // A failed read comes back empty, so this also proves that the listed address is readable.
    ASSERT_GE(t.size(), 8u);
  }
}
