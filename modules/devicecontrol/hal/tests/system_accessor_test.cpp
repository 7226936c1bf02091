/*
 * Checks how the hardware accessors are assembled, looked up and released, and how physical memory
 * is read and searched. Each test creates its own temporary root before it sets any simulated
 * state. The creation test uses a distinct MSR value per processor to prove that a record leads to
 * the accessor of its own processor. The memory test follows the ACPI pointers from the RSDP to
 * the RSDT and on to a table it installed itself.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/hw/backend.h"
#include "modules/devicecontrol/hal/physical_memory_accessor.h"
#include "modules/devicecontrol/hal/system_accessor.h"
#include "modules/devicecontrol/hal/tests/sim_machine.h"
#include "platform/hw/acpi.h"
#include "platform/hw/msr.h"
#include "platform/hw/processors.h"
#include "tests/support/temp_root.h"

TEST(HalSystemAccessor, CreatesOneCpuidAndOneMsrAccessorPerProcessor) {
  tamrel::test::TempRoot root;
  // APIC ids deliberately differ from logical indexes: logical 0 has id 4 and logical 2 has id 0,
  // so mixing up the two would be noticed.
  haltest::install({haltest::kFamily10, {4, 5, 0, 1}, 0x2001, true, false, {}});
  // The record with APIC id 4 has logical index 0 and must therefore read 0x700, the one with id 1
  // must read 0x703.
  for (std::uint32_t p = 0; p < 4; ++p) ASSERT_EQ(plat::hw::setSimulatedMsr(p, 0x10, 0x700 + p), plat::kErrorSuccess);
  HardwareAccessors hw;
  ASSERT_TRUE(CreateHardwareAccessors(hw));
  ASSERT_NE(hw.pci, nullptr);
  ASSERT_NE(hw.topology, nullptr);
  ASSERT_NE(hw.accessor, nullptr);
  SystemAccessor& sa = *hw.accessor;
  EXPECT_EQ(sa.pci, hw.pci.get());
  EXPECT_EQ(sa.topology, hw.topology.get());
  // Only map1 and map4 are filled, one entry per processor, which is why the memory and FID/VID
  // lookups below return null.
  EXPECT_EQ(sa.map1.size(), 4u);
  EXPECT_EQ(sa.map4.size(), 4u);
  for (auto* map : {&sa.map2, &sa.map3, &sa.map5, &sa.map7, &sa.map8, &sa.map9, &sa.map11}) EXPECT_TRUE(map->empty());
  EXPECT_TRUE(sa.map6.empty());
  EXPECT_TRUE(sa.map10.empty());

  for (const ProcessorRecord* record : hw.topology->processors) {
    MSR* msr = sa.FindMsr(*record);
    ASSERT_NE(msr, nullptr);
    std::uint32_t high = 0, low = 0;
    ASSERT_TRUE(msr->Read(0x10, &high, &low, 0, 0, false));
    EXPECT_EQ(low, 0x700 + record->logicalIndex);
    CPUID* cpuid = sa.FindCpuid(*record);
    ASSERT_NE(cpuid, nullptr);
    std::uint32_t regs[4] = {};
    ASSERT_TRUE(cpuid->Query(1, regs, false));
    EXPECT_EQ(static_cast<std::int32_t>(regs[1] >> 24), record->apicId);
    EXPECT_EQ(sa.FindMemoryAccessor(*record), nullptr);
    EXPECT_EQ(sa.FindFidVidAccessor(*record), nullptr);
  }

  // Only the APIC id is compared.
  ProcessorRecord copy = *hw.topology->processors[1];
  copy.logicalIndex = 42;
  copy.coreId = 9;
  copy.node = nullptr;
  EXPECT_EQ(sa.FindMsr(copy), sa.FindMsr(*hw.topology->processors[1]));
  // No installed processor has APIC id 3, so both lookups must miss although the other fields are
  // unchanged.
  copy.apicId = 3;
  EXPECT_EQ(sa.FindMsr(copy), nullptr);
  EXPECT_EQ(sa.FindCpuid(copy), nullptr);
}

TEST(HalSystemAccessor, MissingDriverFailsAndLeavesNothing) {
  tamrel::test::TempRoot root;
  haltest::install({haltest::kFamily06, {0, 1}, 0, true, false, {}});
  ASSERT_EQ(plat::hw::setSimulatedDriverPresent(false), plat::kErrorSuccess);
  HardwareAccessors hw;
  EXPECT_FALSE(CreateHardwareAccessors(hw));
  // Failure must not leave a partly built set behind: all three members stay null.
  EXPECT_EQ(hw.pci, nullptr);
  EXPECT_EQ(hw.topology, nullptr);
  EXPECT_EQ(hw.accessor, nullptr);
}

namespace {
// Counts its own destruction, to see that the accessor deletes what its maps hold.
struct CountedFidVid : FidVidAccessor {
  explicit CountedFidVid(int* deaths) : deaths(deaths) {}
  ~CountedFidVid() override { ++*deaths; }
  // A clone shares the counter, so its destruction would be counted too.
  FidVidAccessor* Clone() const override { return new CountedFidVid(deaths); }
  bool Transition(std::uint8_t, std::uint8_t, const void*, std::uint32_t) override { return true; }
  int* deaths;
};
}  // namespace

TEST(HalSystemAccessor, OwnsWhatItsMapsHold) {
  tamrel::test::TempRoot root;
  int deaths = 0;
  // The two records must be different keys; emplacing an equal key would leave the second object
  // outside the map and the count at 1.
  ProcessorRecord a{0, 0, 0, nullptr}, b{1, 1, 0, nullptr};
  {
    // Lives in an inner scope so that its destructor has run before the counter is checked.
    SystemAccessor sa(nullptr, nullptr);
    sa.map10.emplace(a, new CountedFidVid(&deaths));
    sa.map10.emplace(b, new CountedFidVid(&deaths));
    EXPECT_NE(sa.FindFidVidAccessor(b), nullptr);
  }
  EXPECT_EQ(deaths, 2);
}

TEST(HalPhysicalMemory, ReadsAndSearchesTheLaidOutTables) {
  tamrel::test::TempRoot root;
  std::vector<std::uint8_t> ssdt(40, 0x33);
  std::memcpy(ssdt.data(), "SSDT", 4);
  ssdt[4] = 40;
  ASSERT_EQ(plat::hw::setSimulatedAcpiTable("SSDT1", ssdt), plat::kErrorSuccess);
  PhysicalMemory_orv memory;
  std::uint8_t rsdp[20] = {};
  std::uint32_t found = 0;
  const std::uint8_t pattern[] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  // The signature is 8 bytes with its trailing blank, and ACPI places it on a 16-byte boundary,
  // hence the 16.
  ASSERT_TRUE(memory.SearchPhysical(0xE0000, 0xFFFF, pattern, 8, 16, rsdp, sizeof rsdp, &found, 0));
  EXPECT_EQ(found, plat::hw::kLaidOutRsdpAddress);
  EXPECT_EQ(rsdp[15], 2);
  EXPECT_FALSE(memory.SearchPhysical(0xF0000, 0xFFFF, pattern, 8, 16, rsdp, sizeof rsdp, &found, 0));
  std::uint32_t rsdt = 0;
  // Offset 16 of the RSDP holds the 32-bit address of the RSDT.
  std::memcpy(&rsdt, rsdp + 16, 4);
  std::uint8_t header[40];
  // An ACPI table header is 36 bytes, so 40 bytes also bring in the first 4-byte entry, the
  // address of the installed SSDT.
  ASSERT_TRUE(memory.ReadPhysical(0, rsdt, header, 40, 0));
  std::uint32_t ssdtAt = 0;
  std::memcpy(&ssdtAt, header + 36, 4);
  std::vector<std::uint8_t> back(40);
  ASSERT_TRUE(memory.ReadPhysical(0, ssdtAt, back.data(), 40, 0));
  EXPECT_EQ(back, ssdt);
  // Nonzero beforehand, so the check shows that a failed read clears the buffer.
  std::uint8_t gap[4] = {1, 2, 3, 4};
  EXPECT_FALSE(memory.ReadPhysical(1, 0, gap, 4, 0));
  EXPECT_EQ(gap[0], 0) << "an unreadable range reads as zeros";
  EXPECT_FALSE(memory.WritePhysical(0, ssdtAt, gap, 4, 0));
  // Clone hands over a raw pointer that the caller must delete.
  std::unique_ptr<PhysicalMemoryAccessor> clone(memory.Clone());
  EXPECT_TRUE(clone->ReadPhysical(0, ssdtAt, back.data(), 40, 0));
}
