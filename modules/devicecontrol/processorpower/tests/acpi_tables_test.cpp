/*
 * Builds small firmware images in fake memory and checks which ACPI tables are found, in what
 * order and at which addresses. The constructor of ACPITables walks from the root pointer through
 * the root tables to the rest, so an image has to be complete before the object is made. A table
 * is recorded after the tables first reached through it, which makes the order of signatures a
 * check of the walk itself. The cases include repeated, missing, zero and oversized references.
 */
#include <gtest/gtest.h>

#include "modules/devicecontrol/hal/physical_memory_accessor.h"
#include "modules/devicecontrol/processorpower/acpi_tables.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

std::vector<std::string> signatures(const ACPITables& t) {
  std::vector<std::string> out;
  for (const auto& r : t.Tables()) out.push_back(r->signature);
  return out;
}

std::vector<std::uint64_t> addressesOf(const ACPITables& t, const std::string& sig) {
  std::vector<const ACPITableRecord*> list;
  t.GetTables(sig, list);
  std::vector<std::uint64_t> out;
  for (auto* r : list) out.push_back(r->address);
  return out;
}

// RSDP at 0xE0000 (revision 2); RSDT and XSDT both list FACP and two SSDTs;
// FACP leads to FACS and DSDT.
struct AcpiFirmware : ::testing::Test {
  FakeMemory memory;
  void place(std::uint64_t at, const Bytes& b) { memory.regions[at] = b; }
  void standard() {
    place(0xE0000, rsdp(2, 0x100000, 0x100100));
    place(0x100000, table("RSDT", entries32({0x100200, 0x100400, 0x100500})));
    place(0x100100, table("XSDT", entries64({0x100200, 0x100400, 0x100500})));
    place(0x100200, facp(0x100300, 0x100600));
    // The FACS has no 36-byte common header, so it is laid out by hand: the signature, then the
    // length 64 at offset 4. The resize makes the region hold all the bytes that length states.
    place(0x100300, Bytes{'F', 'A', 'C', 'S', 64, 0, 0, 0});
    memory.regions[0x100300].resize(64);
    place(0x100400, table("SSDT", Bytes(8, 1)));
    place(0x100500, table("SSDT", Bytes(4, 2)));
    place(0x100600, table("DSDT", Bytes(16, 3)));
  }
};

TEST_F(AcpiFirmware, ReadsTheWholeChainOnceEachInCompletionOrder) {
  standard();
  ACPITables t(&memory);
  // The FACP waits for the FACS and DSDT it points to, and the RSDT for the FACP and both SSDTs.
  // The XSDT lists the same three addresses, so it adds nothing but itself.
  EXPECT_EQ(signatures(t),
            (std::vector<std::string>{"FACS", "DSDT", "FACP", "SSDT", "SSDT", "RSDT", "XSDT", "RSD PTR "}));
  EXPECT_EQ(addressesOf(t, "SSDT"), (std::vector<std::uint64_t>{0x100400, 0x100500}));
  const ACPITableRecord* dsdt = t.GetTable("DSDT");
  ASSERT_NE(dsdt, nullptr);
  EXPECT_EQ(dsdt->length, 36u + 16);
  EXPECT_EQ(dsdt->data.size(), dsdt->length);
  EXPECT_EQ(dsdt->data[36], 3);
  EXPECT_EQ(t.GetTable("RSD PTR ")->length, 36u);
  EXPECT_EQ(t.GetTable("APIC"), nullptr);
}

TEST_F(AcpiFirmware, RevisionZeroKeepsTwentyBytesAndIgnoresTheXsdt) {
  standard();
  Bytes r = rsdp(0, 0x100000);
  // The revision 0 block is 20 bytes long and this write grows it to 32, so a reader that ignored
  // the revision would find a usable XSDT address.
  put64(r, 24, 0x100100);  // stray bytes where a newer pointer would be
  place(0xE0000, r);
  ACPITables t(&memory);
  EXPECT_EQ(t.GetTable("RSD PTR ")->length, 20u);
  EXPECT_EQ(t.GetTable("XSDT"), nullptr);
  EXPECT_NE(t.GetTable("DSDT"), nullptr);
}

TEST_F(AcpiFirmware, TablesThatListThemselvesOrEachOtherAreReadOnce) {
  place(0xE0000, rsdp(2, 0x100000, 0x100100));
  // The RSDT names the XSDT before itself. While the XSDT is being read, its own address and the
  // RSDT's are already in progress, so just the SSDT is new and finishes first.
  place(0x100000, table("RSDT", entries32({0x100100, 0x100000})));
  place(0x100100, table("XSDT", entries64({0x100100, 0x100000, 0x100600})));
  place(0x100600, table("SSDT"));
  ACPITables t(&memory);
  EXPECT_EQ(signatures(t), (std::vector<std::string>{"SSDT", "XSDT", "RSDT", "RSD PTR "}));
}

TEST_F(AcpiFirmware, FacpWithOnlyWidePointersStillLeadsToTheDsdt) {
  standard();
  // Both 32-bit fields are 0, so the two tables can be reached only through the 64-bit fields at
  // offsets 132 and 140.
  place(0x100200, facp(0, 0, 0x100300, 0x100600));
  ACPITables t(&memory);
  EXPECT_NE(t.GetTable("DSDT"), nullptr);
  EXPECT_NE(t.GetTable("FACS"), nullptr);
  EXPECT_EQ(addressesOf(t, "SSDT").size(), 2u);
}

TEST_F(AcpiFirmware, FacpWithoutFacsKeepsEveryTable) {
  standard();
  place(0x100200, facp(0, 0x100600));
  ACPITables t(&memory);
  EXPECT_EQ(t.GetTable("FACS"), nullptr);
  EXPECT_NE(t.GetTable("DSDT"), nullptr);
  EXPECT_NE(t.GetTable("FACP"), nullptr);
}

TEST_F(AcpiFirmware, ZeroEntryInTheRootTableThrows) {
  standard();
  // A zero entry in a root table aborts construction even after a valid entry, unlike a zero FACS
  // pointer in the FACP, which is passed over.
  place(0x100000, table("RSDT", entries32({0x100200, 0})));
  try {
    ACPITables t(&memory);
    FAIL() << "no exception";
  } catch (const ACPIException& e) {
    EXPECT_STREQ(e.what(), "ACPI: Null ACPI table pointer.");
  }
}

TEST_F(AcpiFirmware, RootPointerWithOnlyTheXsdtIsFollowed) {
  standard();
  place(0xE0000, rsdp(2, 0, 0x100100));
  ACPITables t(&memory);
  EXPECT_EQ(t.GetTable("RSDT"), nullptr);
  EXPECT_NE(t.GetTable("XSDT"), nullptr);
  EXPECT_NE(t.GetTable("DSDT"), nullptr);
}

TEST_F(AcpiFirmware, ImplausibleLengthsAndPartialEntriesAreNotFollowed) {
  place(0xE0000, rsdp(2, 0x100000, 0x100100));
  // RSDT: one whole entry and two stray bytes.
  Bytes rsdt = table("RSDT", cat({entries32({0x100400}), Bytes{0x00, 0x05}}));
  // The body is 4 + 2 = 6 bytes, so the stated length is 42 and ends in half an entry.
  place(0x100000, rsdt);
  // XSDT claims more bytes than memory holds.
  Bytes xsdt = table("XSDT", entries64({0x100500}));
  put32(xsdt, 4, 0xFFFFFFF0);
  place(0x100100, xsdt);
  place(0x100400, table("SSDT"));
  Bytes tiny = table("SSDT");
  put32(tiny, 4, 8);  // shorter than its own header
  place(0x100500, tiny);
  ACPITables t(&memory);
  // The XSDT is absent: a table whose stated length cannot be read is neither recorded nor
  // followed.
  EXPECT_EQ(signatures(t), (std::vector<std::string>{"SSDT", "RSDT", "RSD PTR "}));
}

TEST_F(AcpiFirmware, RootPointersInBothWindowsAreBothRead) {
  standard();
  // The second root pointer shares the SSDT at 0x100400 with the first chain and adds the one at
  // 0x100800, so the shared one must still appear once.
  place(0xF0010, rsdp(0, 0x100700));
  place(0x100700, table("RSDT", entries32({0x100400, 0x100800})));
  place(0x100800, table("SSDT"));
  ACPITables t(&memory);
  EXPECT_EQ(addressesOf(t, "RSD PTR "), (std::vector<std::uint64_t>{0xE0000, 0xF0010}));
  EXPECT_EQ(addressesOf(t, "SSDT"), (std::vector<std::uint64_t>{0x100400, 0x100500, 0x100800}));
}

TEST(AcpiTables, NoAccessorOrNoRootPointerGivesNoTables) {
  ACPITables none(nullptr);
  EXPECT_TRUE(none.Tables().empty());
  FakeMemory empty;
  empty.regions[0xE0000] = Bytes(64, 0);
  ACPITables t(&empty);
  EXPECT_TRUE(t.Tables().empty());
  std::vector<const ACPITableRecord*> list;
  t.GetTables("SSDT", list);
  EXPECT_TRUE(list.empty());
}

// The platform's own physical-memory view lays tables out as modern firmware
// does: the FACP's FACS pointer is 0 when there is no FACS.
TEST(AcpiTables, ReadsThePlatformLaidOutView) {
  std::vector<plat::hw::AcpiTable> tables = {{"DSDT", table("DSDT", Bytes(10, 7))},
                                             {"FACP", facp(0, 0)},
                                             {"SSDT1", table("SSDT", Bytes(3, 1))},
                                             {"SSDT2", table("SSDT", Bytes(5, 2))}};
  PhysicalMemory_orv memory(plat::hw::PhysicalMemory::layout(tables, {}));
  ACPITables t(&memory);
  ASSERT_NE(t.GetTable("DSDT"), nullptr);
  EXPECT_EQ(t.GetTable("DSDT")->data[36], 7);
  std::vector<const ACPITableRecord*> ssdts;
  t.GetTables("SSDT", ssdts);
  ASSERT_EQ(ssdts.size(), 2u);
  // 36 header bytes plus 3 and 5 body bytes give 39 and 41, so the lengths also show that the two
  // SSDTs keep their order.
  EXPECT_EQ(ssdts[0]->length, 39u);
  EXPECT_EQ(ssdts[1]->length, 41u);
}

}  // namespace
