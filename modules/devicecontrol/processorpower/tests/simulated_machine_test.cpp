// The library over the hardware access layer's own accessors, on the
// simulated machine of a fresh system root.
#include <gtest/gtest.h>

#include <cstring>

#include "modules/devicecontrol/processorpower/factories.h"
#include "platform/hw/msr.h"
#include "platform/hw/pci_config.h"
#include "platform/hw/processors.h"
#include "tests/support/temp_root.h"

namespace {

constexpr std::uint32_t kDef0 = 0xC0010064;
constexpr std::uint64_t kEnabled = 1ull << 63;

void setConfig(std::uint32_t device, std::uint32_t function, std::map<std::uint32_t, std::uint32_t> values) {
  std::vector<std::uint8_t> bytes(256, 0);
  for (auto [reg, v] : values) std::memcpy(bytes.data() + reg, &v, 4);
  ASSERT_EQ(plat::hw::setSimulatedPciConfig(0, device, function, bytes), plat::kErrorSuccess);
}

// Two family 11h cores on one node, P-states 0 and 1 defined, 2 disabled.
void installMachine() {
  ASSERT_EQ(plat::hw::setSimulatedProcessors(2), plat::kErrorSuccess);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::uint32_t leaf0[4] = {0x80000008u, 0, 0, 0};
    const std::uint32_t leaf1[4] = {0x00200F00, i << 24 | 0x0800, 0, 0};
    const std::uint32_t leaf7[4] = {0, 0, 0, 1u << 7};
    const std::uint32_t leaf8[4] = {0x3030, 0, 0x1001, 0};
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 0x80000000u, leaf0), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 1, leaf1), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 0x80000007u, leaf7), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 0x80000008u, leaf8), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, 0xC001001F, 0), plat::kErrorSuccess);
    // Only registers the simulated processor has can be written.
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, 0xC0010062, 0), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, 0xC0010063, 0), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, kDef0, kEnabled | 20u << 9 | 10), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, kDef0 + 1, kEnabled | 30u << 9 | 1u << 6 | 4), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, kDef0 + 2, 30u << 9 | 2), plat::kErrorSuccess);
  }
  setConfig(0x18, 0, {});
  setConfig(0x18, 2, {{0x94, 0x8 | 2}});
  setConfig(0x18, 3, {{0xD4, 0x40 | 8}, {0xDC, 0x28u << 12}});
}

TEST(PStateSimulatedMachine, TablesAndTransitionsThroughTheAccessLayer) {
  tamrel::test::TempRoot root;
  installMachine();
  HardwareAccessors hw;
  ASSERT_TRUE(CreateHardwareAccessors(hw));
  SystemAccessor& sa = *hw.accessor;
  ASSERT_EQ(sa.topology->processors.size(), 2u);

  // No physical-memory accessor: the ACPI sources give way to the registers.
  const PStateTableListFactoryParam param{&sa, SourcePss, 0, 0};
  auto tables = PStateTableListFactory::Find(CPUFeatures::Family11)->Create(param);
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(tables->size(), 2u);
  for (const auto& table : *tables) {
    EXPECT_EQ(table->tableSource, SourceMsr);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[0].GetCoreFrequency(), 1800);
    EXPECT_EQ((*table)[1].GetCoreFrequency(), 600);
    EXPECT_EQ((*table)[1].GetNbFrequency(), 320);
    EXPECT_DOUBLE_EQ((*table)[1].GetNbVoltage(), 1.55 - 0.0125 * 0x28);
  }

  // Writing back lands in the simulated registers of the table's processor.
  auto* p1 = dynamic_cast<PStateCimo*>((*tables)[1]->pstates[1].get());
  ASSERT_NE(p1, nullptr);
  p1->fid = 6;
  // Its answer also covers the node's limit register, which this access
  // layer's PCI accessor may refuse to write; only the MSRs are checked here.
  (*tables)[1]->Apply(SourceMsr);
  const std::uint32_t cpu1 = p1->processor->logicalIndex;
  EXPECT_EQ(plat::hw::simulatedMsr(cpu1, kDef0 + 1).value_or(0) & 0x3F, 6u);
  EXPECT_EQ(plat::hw::simulatedMsr(1 - cpu1, kDef0 + 1).value_or(0) & 0x3F, 4u);

  auto holders = PStateListFactory::Find(CPUFeatures::Family11)->Create(sa);
  ASSERT_EQ(holders->size(), 2u);
  auto transitioner = PStateTransitionerFactory::Find(CPUFeatures::Family11)->Create(sa);
  PState& holder = *(*holders)[0];
  const std::uint32_t cpu0 = holder.GetProcessors().front()->logicalIndex;
  ASSERT_EQ(plat::hw::setSimulatedMsr(cpu0, 0xC0010063, 1), plat::kErrorSuccess);
  ASSERT_TRUE(transitioner->GetPState(holder));
  EXPECT_EQ(holder.GetPStateNumber(), 1);
  EXPECT_EQ(holder.GetFid(), cpu0 == cpu1 ? 6 : 4);

  EXPECT_TRUE(transitioner->SetPState(holder, false, false));
  EXPECT_EQ(plat::hw::simulatedMsr(cpu0, 0xC0010062).value_or(99), 1u);
}

}  // namespace
