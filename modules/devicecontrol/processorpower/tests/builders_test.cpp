/*
 * Runs the P-state table builders and the per-family source choice against a fake machine whose
 * registers and ACPI bytes are set up first. A builder reads one source, while the CreateTableList
 * functions may go on to another unless onlyThisSource is set. The tests tell the outcome from
 * tableSource, from null results and from which processors got a table.
 */
#include <gtest/gtest.h>

#include "modules/devicecontrol/processorpower/pstate_table.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

constexpr std::uint32_t kDef0 = 0xC0010064;
constexpr std::uint64_t kEnabled = 1ull << 63;

// ACPI tables with one _PSS package per processor scope in the DSDT.
void installPss(FakeMemory& memory, const std::vector<Bytes>& objects) {
  // Revision 0 keeps the XSDT out of play, so the single path to the packages is RSDT, FACP, DSDT.
  memory.regions[0xE0000] = rsdp(0, 0x100000);
  memory.regions[0x100000] = table("RSDT", entries32({0x200000}));
  memory.regions[0x200000] = facp(0, 0x210000);
  memory.regions[0x210000] = table("DSDT", cat(objects));
}

std::vector<std::uint32_t> tableProcessors(const PStateTable::PStateTableList& list) {
  std::vector<std::uint32_t> out;
  // Needs at least one state in each table and one processor in its first state, since both are
  // taken with front().
  for (const auto& t : list) out.push_back(t->pstates.front()->GetProcessors().front()->logicalIndex);
  return out;
}

PStateTableListFactoryParam param(Machine& m, PStateSource source, bool only = false, bool allowDisabled = false) {
  PStateTableListFactoryParam p;
  p.accessor = m.sa.get();
  p.tableSource = source;
  p.onlyThisSource = only ? 1 : 0;
  p.allowDisabled = allowDisabled ? 1 : 0;
  return p;
}

TEST(PStateBuilders, PssTablesFollowTheProcessorsLogicalIndex) {
  Machine m(3);
  // Each register gets its own low bits, 10 * cpu + n, so a frequency identifier read back names
  // its origin: 21 is register 1 of processor 2.
  for (std::uint32_t cpu = 0; cpu < 3; ++cpu)
    for (std::uint32_t n = 0; n < 3; ++n) m.msr.set(cpu, kDef0 + n, kEnabled | (10 * cpu + n));
  installPss(m.addMemory(), {amlName("_PSS", pssPackage({{2000, 0, 0, 0, 0, 0}, {1000, 0, 0, 0, 2, 2}})),
                             amlName("_PSS", amlPackage({})),
                             amlName("_PSS", pssPackage({{1500, 0, 0, 0, 1, 1}}))});
  auto list = BuildFromPssBesk(*m.sa, false);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(tableProcessors(*list), (std::vector<std::uint32_t>{0, 2}));  // processor 1's package is empty
  ASSERT_EQ((*list)[0]->size(), 2u);
  // The 2, 2 that ends the second entry leads to definition register 2 of processor 0, not to the
  // register at the state's own position 1.
  EXPECT_EQ((*(*list)[0])[1].GetFid(), 2);
  EXPECT_EQ((*(*list)[1])[0].GetFid(), 21);
  EXPECT_EQ((*list)[1]->tableSource, SourcePss);
  EXPECT_EQ(BuildFromXpssBesk(*m.sa, false), nullptr);
}

TEST(PStateBuilders, ProcessorsWithoutPStateSupportAreSkipped) {
  Machine m({{kSigFamily10, kEdxHwPState}, {kSigFamily10, kEdxFidVid}, {kSigFamily0F, kEdxFidVid},
             {0x00800F00, kEdxFidVid}, {kSigFamily0F, 1u << 1}});
  // All five processors hold an enabled state, so a missing table can come only from the CPUID
  // bits. Processor 4 has just one bit of the pair and is skipped.
  for (std::uint32_t cpu = 0; cpu < 5; ++cpu) m.msr.set(cpu, kDef0, kEnabled | 4);
  auto list = BuildFromMsrCimo(*m.sa, false);
  ASSERT_NE(list, nullptr);
  // Above family 15 the hardware P-state bit counts; otherwise both FID/VID bits.
  EXPECT_EQ(tableProcessors(*list), (std::vector<std::uint32_t>{0, 2, 3}));
}

TEST(PStateBuilders, NoMemoryAccessorOrBrokenTablesFallBackToRegisters) {
  Machine m(2);
  for (std::uint32_t cpu = 0; cpu < 2; ++cpu) m.msr.set(cpu, kDef0, kEnabled | 7);
  EXPECT_EQ(BuildFromPssBesk(*m.sa, false), nullptr);
  auto list = CreateTableListBesk(param(m, SourcePss));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)[0]->tableSource, SourceMsr);

  FakeMemory& memory = m.addMemory();
  installPss(memory, {amlName("_PSS", pssPackage({{2000, 0, 0, 0, 0, 0}}))});
  // The builder turns the table reader's exception into null, which lets the factory fall back to
  // the registers just as it does with no memory accessor.
  memory.regions[0x100000] = table("RSDT", entries32({0x200000, 0}));  // a zero entry throws
  EXPECT_EQ(BuildFromPssCimo(*m.sa, false), nullptr);
  list = CreateTableListCimo(param(m, SourcePss));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)[0]->tableSource, SourceMsr);
  EXPECT_EQ(CreateTableListCimo(param(m, SourcePss, true)), nullptr);
}

TEST(PStateBuilders, SourceChoice) {
  Machine m;
  m.msr.set(0, kDef0, kEnabled | 7);
  m.pci.node(0, 4, 0x1E0, 1u << 27 | 9);
  struct Case {
    PStateSource asked;
    bool only;
    int got;  // source of the first table, 0 for null
  } cases[] = {
      {SourceNone, false, 0}, {SourceNone, true, 0},   {SourcePci, false, SourcePci}, {SourcePci, true, SourcePci},
      {SourceMsr, true, SourceMsr}, {SourceFidVid, false, SourceMsr}, {SourceFidVid, true, 0},
      {PStateSource(42), false, SourceMsr},
  };
  // SourceFidVid and the unknown 42 fall back to SourceMsr, SourceFidVid gives null when no other
  // source is allowed, and SourceNone gives null either way.
  for (const auto& c : cases) {
    auto list = CreateTableListBesk(param(m, c.asked, c.only));
    EXPECT_EQ(list ? int((*list)[0]->tableSource) : 0, c.got) << c.asked << " " << c.only;
  }
  m.msr.set(0, kDef0, 0);
  auto list = CreateTableListBesk(param(m, SourceMsr));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)[0]->tableSource, SourcePci);  // the failed source gave nothing
  // The register is still 0, so this table exists only because disabled states are allowed.
  EXPECT_NE(CreateTableListBesk(param(m, SourceMsr, true, true)), nullptr);
  PStateTableListFactoryParam none;
  EXPECT_EQ(CreateTableListBesk(none), nullptr);
}

TEST(PStateBuilders, FamilyZeroFhFallsBackToSynthesisedStates) {
  Machine m(2, {kSigFamily0FClass5, kEdxFidVid});
  // The field at bit 16 is the highest frequency identifier: 8 gives 800 + 100 * 8 = 1600 MHz.
  m.msr.set(0, 0xC0010042, 8u << 16);
  auto list = CreateTableListArdo(param(m, SourcePss));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->tableSource, SourceFidVid);
  EXPECT_EQ((*list)[0]->size(), 5u);  // 1600 down to 800, no link
  EXPECT_TRUE((*list)[1]->size() == 1u);  // processor 1 reads its limits as 0: 800 MHz only
  EXPECT_EQ(CreateTableListArdo(param(m, SourceMsr, true)), nullptr);

  Machine none(1, {kSigFamily0F, 0});
  auto empty = BuildFromFidVid(*none.sa);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
