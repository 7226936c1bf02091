/*
 * Turns a machine description into simulated processors, CPUID answers, MSR values and PCI spaces,
 * and renders a topology as one line of text. The tests install a machine first and construct the
 * topology afterwards, then compare the text with an expected string. That one comparison covers
 * record order, grouping and the links back from processors to nodes and from nodes to packages.
 */
#include "modules/devicecontrol/hal/tests/sim_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "platform/hw/msr.h"
#include "platform/hw/pci_config.h"
#include "platform/hw/processors.h"

namespace haltest {

// The ASSERT macros need a void function, and a failure returns from here only, not from the
// calling test.
void install(const Machine& m) {
  // One bit per logical index, so at most 64 ids fit: {0, 1, -1, 5} gives binary 1011.
  std::uint64_t allowed = 0;
  for (std::size_t i = 0; i < m.apicIds.size(); ++i) {
    if (m.apicIds[i] >= 0) allowed |= std::uint64_t{1} << i;
  }
  ASSERT_EQ(plat::hw::setSimulatedProcessors(static_cast<std::uint32_t>(m.apicIds.size()), allowed),
            plat::kErrorSuccess);
  for (std::uint32_t i = 0; i < m.apicIds.size(); ++i) {
    const std::uint32_t apic = m.apicIds[i] >= 0 ? static_cast<std::uint32_t>(m.apicIds[i]) : 0;
    // CPUID 1 reports the APIC id in the top byte of EBX: id 5 gives 0x05000800.
    const std::uint32_t leaf1[4] = {m.signature, apic << 24 | 0x0800, 0, 0};
    const std::uint32_t leaf8[4] = {0x3030, 0, m.coreCountEcx, 0};
    // Announces 0x80000008 as the highest extended leaf, so callers that check the limit go on to
    // query it.
    const std::uint32_t leaf0[4] = {0x80000008u, 0, 0, 0};
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 1, leaf1), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 0x80000008u, leaf8), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedCpuid(i, 0x80000000u, leaf0), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedMsr(i, 0xC001001F, m.coreBitsLow ? std::uint64_t{1} << 54 : 0),
              plat::kErrorSuccess);
  }
  std::vector<std::uint8_t> f0(256, 0);
  const std::uint32_t f0x68 = m.apicIds8Bits ? 1u << 18 : 0;
  std::memcpy(f0.data() + 0x68, &f0x68, 4);
  ASSERT_EQ(plat::hw::setSimulatedPciConfig(0, 0x18, 0, f0), plat::kErrorSuccess);
  // Function 3 is created just for the devices listed in the map.
  for (const auto& [device, value] : m.f3e8) {
    std::vector<std::uint8_t> f3(256, 0);
    std::memcpy(f3.data() + 0xE8, &value, 4);
    ASSERT_EQ(plat::hw::setSimulatedPciConfig(0, device, 3, f3), plat::kErrorSuccess);
  }
}

std::string describe(const CPUTopology& t) {
  std::ostringstream out;
  const char* sep = "";
  for (const ProcessorRecord* p : t.processors) {
    out << sep << p->logicalIndex << '.' << p->apicId << '.' << p->coreId;
    sep = " ";
  }
  out << " |";
  for (const NodeRecord* n : t.nodes) {
    out << " N" << n->nodeId << 'i' << n->internalNode << '{';
    sep = "";
    for (const ProcessorRecord* p : n->processors) {
      out << sep << p->apicId;
      sep = ",";
      // Printed only when a back link is wrong, so a plain expected string also verifies the
      // links.
      if (p->node != n) out << "!node";
    }
    out << '}';
  }
  out << " |";
  for (const PackageRecord* k : t.packages) {
    out << " P" << k->packageId << '{';
    sep = "";
    for (const NodeRecord* n : k->nodes) {
      out << sep << n->nodeId;
      sep = ",";
      if (n->package != k) out << "!package";
    }
    out << '}';
  }
  out << " | " << (t.IsComplete() ? "complete" : "incomplete");
  return out.str();
}

}  // namespace haltest
