/*
 * Checks how processors are grouped into nodes and packages, and how CPU signatures are
 * classified. Most tests describe a machine, install it in a fresh temporary root and then
 * construct the topology, which reads the simulated hardware in its constructor. A table compares
 * whole topologies as text; separate tests cover interleaved nodes, the limit of 64 logical
 * indexes and a missing driver. One test runs on the real processors and therefore installs
 * nothing.
 */
#include <gtest/gtest.h>

#include "platform/hw/backend.h"
#include "modules/devicecontrol/hal/cpu_model.h"
#include "modules/devicecontrol/hal/cpu_topology.h"
#include "modules/devicecontrol/hal/cpuid_accessor.h"
#include "modules/devicecontrol/hal/tests/sim_machine.h"
#include "platform/hw/processors.h"
#include "tests/support/temp_root.h"

using haltest::Machine;

namespace {

// One machine and the exact text haltest::describe must produce for it.
struct TopologyCase {
  const char* name;
  Machine machine;
  const char* expected;
};

// Machine values are in order signature, APIC ids by logical index, ECX of CPUID 0x80000008, core
// bits low, 8-bit ids, F3xE8 registers. In the first row 0x2001 means two cores (low byte plus
// one) and two core bits (bits 15..12), so id 5, binary 101, is core 1 of node 1. With core bits
// high the split starts at the top: 0x81 as an 8-bit id with one core bit is also core 1 of node
// 1, while the 4-bit ids 0 to 3 have bit 3 clear and each get a node of their own.
const TopologyCase kTopologies[] = {
    {"family 10h, core bits low, two single-node packages",
     {haltest::kFamily10, {0, 1, 4, 5}, 0x2001, true, false, {{0x18, 0}}},
     "0.0.0 1.1.1 2.4.0 3.5.1 | N0i0{0,1} N1i0{4,5} | P0{0} P1{1} | complete"},
    {"family 10h, core bits high, 4-bit ids",
     {haltest::kFamily10, {0, 1, 2, 3}, 0x1001, false, false, {}},
     "0.0.0 1.1.0 2.2.0 3.3.0 | N0i0{0} N1i0{1} N2i0{2} N3i0{3} | P0{0} P1{1} P2{2} P3{3} | incomplete"},
    {"family 10h, core bits high, 8-bit ids",
     {haltest::kFamily10, {0, 0x80, 1, 0x81}, 0x1001, false, true, {}},
     "0.0.0 2.1.0 1.128.1 3.129.1 | N0i0{0,128} N1i0{1,129} | P0{0} P1{1} | complete"},
    {"family 10h multi-node package",
     {haltest::kFamily10, {0, 1, 2, 3, 4, 5, 6, 7}, 0x3007, true, false,
      {{0x18, 0x20000000u}, {0x19, 0x40000000u}}},
     "0.0.0 1.1.1 2.2.2 3.3.3 4.4.0 5.5.1 6.6.2 7.7.3 | N0i0{0,1,2,3} N1i1{4,5,6,7} | P0{0,1} | complete"},
    {"family 10h multi-node with one core per node",
     {haltest::kFamily10, {0, 1}, 0x0000, true, false, {{0x18, 0x20000000u}, {0x1A, 0x40000000u}}},
     "0.0.0 1.1.0 | N1i0{0} N2i1{1} | P0{1} P1{2} | complete"},
    {"family 6: one node and package per processor",
     {haltest::kFamily06, {0, 2, 4, 6}, 0, true, false, {}},
     "0.0.0 1.2.0 2.4.0 3.6.0 | N0i0{0} N2i0{2} N4i0{4} N6i0{6} | P0{0} P2{2} P4{4} P6{6} | complete"},
    {"family 11h: one node",
     {haltest::kFamily11, {0, 1}, 0x1001, false, false, {}},
     "0.0.0 1.1.1 | N0i0{0,1} | P0{0} | complete"},
    {"family 0Fh below model class 5 ignores the MSR",
     {haltest::kFamily0F, {0, 1, 2, 3}, 0x0001, false, false, {}},
     "0.0.0 1.1.1 2.2.0 3.3.1 | N0i0{0,1} N1i0{2,3} | P0{0} P1{1} | complete"},
    {"family 0Fh at model class 5 reads the MSR",
     {haltest::kFamily0F | 0x40000, {0, 1, 2, 3}, 0x0001, false, false, {}},
     "0.0.0 1.1.0 2.2.0 3.3.0 | N0i0{0} N1i0{1} N2i0{2} N3i0{3} | P0{0} P1{1} P2{2} P3{3} | incomplete"},
    {"unknown family: one core bit when S is 0",
     {haltest::kFamilyUnknown, {0, 1, 2, 3}, 0x0001, true, false, {}},
     "0.0.0 1.1.1 2.2.0 3.3.1 | N0i0{0,1} N1i0{2,3} | P0{0} P1{1} | complete"},
    {"a processor outside the process affinity gets no record",
     {haltest::kFamily10, {0, 1, -1, 5}, 0x2001, true, false, {}},
     "0.0.0 1.1.1 3.5.1 | N0i0{0,1} N1i0{5} | P0{0} P1{1} | complete"},
    {"records sorted by APIC id, not logical index",
     {haltest::kFamily10, {5, 4, 1, 0}, 0x2001, true, false, {}},
     "3.0.0 2.1.1 1.4.0 0.5.1 | N0i0{0,1} N1i0{4,5} | P0{0} P1{1} | complete"},
};

}  // namespace

TEST(HalTopology, SimulatedMachines) {
  for (const TopologyCase& c : kTopologies) {
    // A new root for each row, so that PCI functions and processors of the previous row cannot
    // carry over.
    tamrel::test::TempRoot root;
    haltest::install(c.machine);
    CPUTopologyOrv topology;
    // A mismatch does not end the loop; the row's name tells which machine failed.
    EXPECT_EQ(haltest::describe(topology), c.expected) << c.name;
  }
}

// With the node bits below the core bits, nodes come round again in APIC
// order; each must still be one node with all its processors.
TEST(HalTopology, NodesMetAgainAreTheSameNode) {
  tamrel::test::TempRoot root;
  // One core bit at the top of a 4-bit id: id 9, binary 1001, is core 1 of node 1. Ids 0 to 7 meet
  // all eight nodes once, and 8 to 15 meet them again.
  Machine m{haltest::kFamily10, {}, 0x1001, false, false, {}};
  for (int i = 0; i < 16; ++i) m.apicIds.push_back(i);
  haltest::install(m);
  CPUTopologyOrv topology;
  ASSERT_EQ(topology.nodes.size(), 8u);
  ASSERT_EQ(topology.packages.size(), 8u);
  for (std::uint32_t n = 0; n < 8; ++n) {
    const NodeRecord* node = topology.nodes[n];
    EXPECT_EQ(node->nodeId, n);
    ASSERT_EQ(node->processors.size(), 2u);
    // Within a node the processors are in APIC id order, so node 3 holds id 3 and then id 11.
    EXPECT_EQ(node->processors[0]->apicId, static_cast<std::int32_t>(n));
    EXPECT_EQ(node->processors[1]->apicId, static_cast<std::int32_t>(n + 8));
    EXPECT_EQ(node->processors[1]->coreId, 1);
    ASSERT_EQ(node->package->nodes.size(), 1u);
  }
  EXPECT_TRUE(topology.IsComplete());
}

TEST(HalTopology, ScanStopsAfterIndex63) {
  tamrel::test::TempRoot root;
  Machine m{haltest::kFamily06, {}, 0, true, false, {}};
  // Index 5 is excluded from the affinity, leaving 63 records out of 64 indexes.
  for (int i = 0; i < 64; ++i) m.apicIds.push_back(i == 5 ? -1 : i);
  haltest::install(m);
  CPUTopologyOrv topology;
  ASSERT_EQ(topology.processors.size(), 63u);
  // The last record has index 63, so the gap at 5 is skipped and does not end the scan.
  EXPECT_EQ(topology.processors.back()->logicalIndex, 63u);
  EXPECT_FALSE(topology.IsComplete());
}

TEST(HalTopology, MissingDriverThrowsWhereTheRuleNeedsIt) {
  tamrel::test::TempRoot root;
  // Family 10h is used because its grouping depends on MSR 0xC001001F, as the table rows with core
  // bits high show.
  haltest::install({haltest::kFamily10, {0, 1}, 0x1001, true, false, {}});
  // Switched off only after the machine is installed, so the constructor is the step that meets
  // the missing driver.
  ASSERT_EQ(plat::hw::setSimulatedDriverPresent(false), plat::kErrorSuccess);
  EXPECT_THROW(CPUTopologyOrv(), std::runtime_error);
}

// The real processors of this machine: one record per processor the process
// may run on, each with the APIC id its own CPUID reports.
TEST(HalTopology, RealProcessors) {
  tamrel::test::TempRoot root;
  // The test means nothing on simulated processors, so a fresh root must not report any.
  ASSERT_FALSE(plat::hw::simulatedProcessors());
  CPUTopologyOrv topology;
  ASSERT_FALSE(topology.processors.empty());
  EXPECT_LE(topology.processors.size(), std::min<std::uint32_t>(plat::hw::processorCount(), 64));
  for (const ProcessorRecord* p : topology.processors) {
    ASSERT_NE(p->node, nullptr);
    ASSERT_NE(p->node->package, nullptr);
    // CPUID 1 answers for the processor it executes on, so the accessor has to be bound to this
    // record.
    auto cpuid = MakeCpuidAccessor(p);
    std::uint32_t regs[4] = {};
    ASSERT_TRUE(cpuid->Query(1, regs, false));
    EXPECT_EQ(static_cast<std::int32_t>(regs[1] >> 24), p->apicId);
  }
}

TEST(HalCpuModel, ClassifyCpuModel) {
  struct Case {
    std::uint32_t signature;
    std::int32_t expected;
  };
  // The model is bits 7..4, extended by bits 19..16. Adding 0x10090 to family 10h gives model
  // 0x19, which is not model 9: the result is -1 instead of 3. A result of -1 means that the
  // signature has no class.
  const Case cases[] = {
      {haltest::kFamily10 | 0x70, -1},     // 10h model 7
      {haltest::kFamily10 | 0x20, 1},      // 10h model 2
      {haltest::kFamily10 | 0x90, 3},      // 10h model 9
      {haltest::kFamily10 | 0x10090, -1},  // 10h model 0x19
      {haltest::kFamily0F | 0xC0000, 5},   // 0Fh extended model 12
      {haltest::kFamily0F | 0x10000, 3},
      {haltest::kFamily0F | 0x80000, 6},
      {haltest::kFamily0F | 0x90000, -1},
      {haltest::kFamily11 | 0x30, 1},
      {haltest::kFamily11 | 0x20, 0},
      {haltest::kFamily11 | 0x50, -1},
      {haltest::kFamily06 | 0x20, -1},
  };
  for (const Case& c : cases) {
    tamrel::test::TempRoot root;
    // A single processor is enough, as the signature is the only value that varies between the
    // cases.
    haltest::install({c.signature, {0}, 0, true, false, {}});
    auto cpuid = MakeCpuidAccessor();
    EXPECT_EQ(ClassifyCpuModel(*cpuid), c.expected) << std::hex << c.signature;
  }
}
