/*
 * Checks that the _PSS and XPSS readers find named packages in the ACPI tables and decode them,
 * including odd encodings and truncated data. Each test builds AML bytes with the helpers of the
 * fake machine and wraps them in AmlTables, which lays out the chain from RSDP through RSDT and
 * FACP to the DSDT. A reader is then built on those tables, and packages are fetched by an index
 * that runs through the tables in order.
 */
#include <gtest/gtest.h>

#include "modules/devicecontrol/processorpower/pss.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

// Tables at fixed addresses behind an RSDT; DSDT through the FACP.
class AmlTables {
 public:
  explicit AmlTables(const Bytes& dsdtBody, const std::vector<Bytes>& ssdtBodies = {}) {
    // The RSDT lists the FACP first and then the SSDTs. The DSDT is not listed, since it is
    // reached only through the FACP.
    std::vector<std::uint32_t> listed{0x200000};
    std::uint32_t at = 0x300000;
    for (const auto& body : ssdtBodies) {
      memory.regions[at] = table("SSDT", body);
      listed.push_back(at);
      // Each SSDT gets 64 KB of address space: the first lies at 0x300000, the second at 0x310000.
      // A longer table would overlap the next one.
      at += 0x10000;
    }
    // 0xE0000 is the start of the BIOS area in which ACPI has the RSDP searched for on 16-byte
    // boundaries.
    memory.regions[0xE0000] = rsdp(0, 0x100000);
    memory.regions[0x100000] = table("RSDT", entries32(listed));
    memory.regions[0x200000] = facp(0, 0x210000);
    memory.regions[0x210000] = table("DSDT", dsdtBody);
    // Created last, so the regions are in place whenever the tables are read.
    tables = std::make_unique<ACPITables>(&memory);
  }
  // Declared before tables, so it is destroyed after the object that was given its address.
  FakeMemory memory;
  std::unique_ptr<ACPITables> tables;
};

// Uses EXPECT because the ASSERT macros need a function returning void. On a failure the test goes
// on with whatever is in out, so callers check the size before indexing where it matters.
std::vector<PssEntry> package(const PSS& reader, std::uint32_t index) {
  std::vector<PssEntry> out;
  EXPECT_EQ(reader.GetPackage(index, out), 0);
  return out;
}

std::array<std::uint32_t, 6> values(const PssEntry& e) {
  return {e.coreFrequency, e.power, e.transitionLatency, e.busMasterLatency, e.control, e.status};
}

TEST(PssReader, DecodesDwordPackagesOfEveryScopeInTableOrder) {
  // The bytes before and between the objects belong to neither, so the reader has to search past
  // them. The DSDT objects get indexes 0 and 1, and the SSDT object gets 2.
  const Bytes dsdt = cat({Bytes(7, 0x5B), amlName("_PSS", pssPackage({{2400, 95000, 100, 9, 0, 0}, {1800, 60000, 100, 9, 1, 1}})),
                          Bytes{0x10, 0x20}, amlName("_PSS", pssPackage({{2200, 80000, 10, 5, 2, 2}}))});
  const Bytes ssdt = amlName("_PSS", pssPackage({{1000, 20000, 10, 5, 3, 3}}));
  AmlTables t(dsdt, {ssdt});
  PSS_generic reader(*t.tables);
  ASSERT_EQ(reader.PackageCount(), 3u);
  auto p0 = package(reader, 0);
  ASSERT_EQ(p0.size(), 2u);
  EXPECT_EQ(values(p0[0]), (std::array<std::uint32_t, 6>{2400, 95000, 100, 9, 0, 0}));
  EXPECT_EQ(values(p0[1]), (std::array<std::uint32_t, 6>{1800, 60000, 100, 9, 1, 1}));
  EXPECT_EQ(package(reader, 1)[0].coreFrequency, 2200u);
  EXPECT_EQ(package(reader, 2)[0].coreFrequency, 1000u);

  std::vector<PssEntry> untouched(1);
  untouched[0].power = 77;
  // Valid indexes are 0 to 2. One past the end must return -1 and leave the caller's vector as it
  // was, not cleared.
  const std::uint32_t past = 3;
  EXPECT_EQ(reader.GetPackage(past, untouched), -1);
  ASSERT_EQ(untouched.size(), 1u);
  EXPECT_EQ(untouched[0].power, 77u);
}

// Real firmware writes 0, 1 and all-ones as one-byte opcodes.
TEST(PssReader, IntegerEncodingsIncludingOneByteConstants) {
  struct Case {
    // Includes the opcode or prefix byte. The last three cases are bare opcodes without operand
    // bytes, and 0xFF must widen to 0xFFFFFFFF rather than read as 255.
    Bytes encoded;
    std::uint32_t value;
  } cases[] = {{amlByte(0x64), 100},     {amlWord(0x0960), 2400}, {amlDword(0x12345678), 0x12345678},
               {Bytes{0x00}, 0},         {Bytes{0x01}, 1},        {Bytes{0xFF}, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    // The encoding under test in every field of the first entry, then a
    // second entry that must still be read from its own header.
    const Bytes first = amlPackage({c.encoded, c.encoded, c.encoded, c.encoded, c.encoded, c.encoded});
    const Bytes second = amlPackage({amlDword(800), amlDword(1), amlDword(2), amlDword(3), amlDword(4), amlDword(5)});
    // The outer header is written by hand: package opcode, length byte, element count 2. The
    // length stays 0x3F whatever the encodings take up, so the result must not depend on its being
    // exact.
    AmlTables t(amlName("_PSS", cat({Bytes{0x12, 0x3F, 2}, first, second})));
    PSS_generic reader(*t.tables);
    auto p = package(reader, 0);
    ASSERT_EQ(p.size(), 2u) << int(c.encoded[0]);
    EXPECT_EQ(values(p[0]), (std::array<std::uint32_t, 6>{c.value, c.value, c.value, c.value, c.value, c.value}));
    EXPECT_EQ(values(p[1]), (std::array<std::uint32_t, 6>{800, 1, 2, 3, 4, 5}));
  }
}

TEST(PssReader, OnlyNamedObjectsAreFoundAndEmptyPackagesKeepTheirIndex) {
  // A method called _PSS is not a package object.
  const Bytes method = Bytes{0x14, 0x10, '_', 'P', 'S', 'S', 0x00, 0xA4};
  // The method holds the same four letters but is introduced by 0x14 rather than the name opcode.
  // A search for the letters alone would count three packages.
  const Bytes dsdt = cat({method, amlName("_PSS", amlPackage({})), amlName("_PSS", pssPackage({{600, 1, 2, 3, 4, 5}}))});
  AmlTables t(dsdt);
  PSS_generic reader(*t.tables);
  ASSERT_EQ(reader.PackageCount(), 2u);
  // The empty package still takes index 0, which keeps the following one at index 1.
  EXPECT_TRUE(package(reader, 0).empty());
  EXPECT_EQ(package(reader, 1).at(0).coreFrequency, 600u);
  XPSS_generic none(*t.tables);
  EXPECT_EQ(none.PackageCount(), 0u);
}

TEST(PssReader, PackageCutOffByTheTableEndKeepsOnlyWholeEntries) {
  Bytes object = amlName("_PSS", pssPackage({{2000, 1, 2, 3, 4, 5}, {1000, 1, 2, 3, 4, 5}}));
  // Of the four value bytes of the last DWord one remains. The package still states two entries,
  // so the second must be dropped as incomplete while the first survives.
  object.resize(object.size() - 3);  // the last DWord loses its top bytes
  AmlTables t(object);
  PSS_generic reader(*t.tables);
  auto p = package(reader, 0);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].coreFrequency, 2000u);
}

// Four integers, then control, status and the two masks as buffers. Their different fill bytes
// reveal a buffer decoded into the wrong field.
Bytes xpssEntry(std::uint32_t frequency, const Bytes& control, std::uint32_t controlSize) {
  return amlPackage({amlDword(frequency), amlDword(1), amlDword(2), amlDword(3), amlBuffer(control, controlSize),
                     amlBuffer(Bytes(8, 0xBB), 8), amlBuffer(Bytes(8, 0xCC), 8), amlBuffer(Bytes(8, 0xDD), 8)});
}

TEST(XpssReader, DecodesBuffersAndCopiesThemDeeply) {
  const Bytes control{1, 0, 0, 0, 0, 0, 0, 0};
  AmlTables t(amlName("XPSS", amlPackage({xpssEntry(2600, control, 8), xpssEntry(1300, control, 8)})));
  XPSS_generic reader(*t.tables);
  std::vector<XpssEntry> p;
  ASSERT_EQ(reader.GetPackage(0, p), 0);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].coreFrequency, 2600u);
  EXPECT_EQ(p[0].busMasterLatency, 3u);
  EXPECT_EQ(p[0].control, control);
  EXPECT_EQ(p[0].statusMask, Bytes(8, 0xDD));
  EXPECT_EQ(p[1].coreFrequency, 1300u);

  XpssEntry copy = p[0];
  // Changing the copy must not reach the original entry, so each entry has to own its buffer
  // bytes.
  copy.control[0] = 9;
  EXPECT_EQ(p[0].control[0], 1);
  EXPECT_NE(copy.control.data(), p[0].control.data());
}

TEST(XpssReader, BufferSizeBeyondTheTableIsClamped) {
  // The last buffer claims 200 bytes but the table ends after 3.
  const Bytes entry = amlPackage({amlDword(1), amlDword(2), amlDword(3), amlDword(4), amlBuffer(Bytes(8, 1), 8),
                                  amlBuffer(Bytes(8, 2), 8), amlBuffer(Bytes(8, 3), 8), amlBuffer(Bytes(3, 4), 200)});
  // The outer package header is hand-made with a fixed length byte and one element, so the body
  // ends right after the short buffer.
  AmlTables t(amlName("XPSS", cat({Bytes{0x12, 0x3F, 1}, entry})));
  XPSS_generic reader(*t.tables);
  std::vector<XpssEntry> p;
  ASSERT_EQ(reader.GetPackage(0, p), 0);
  ASSERT_EQ(p.size(), 1u);
  // The entry is kept, with the buffer cut from the stated 200 bytes to the 3 that are there.
  EXPECT_EQ(p[0].statusMask, Bytes(3, 4));
}

}  // namespace
