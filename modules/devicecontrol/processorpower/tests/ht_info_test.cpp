/*
 * Checks how link frequencies are worked out from northbridge configuration registers, and how the
 * capability list and the PCI bus are walked. A test seeds the fake registers with device, then
 * capability, then link; the order matters because capability clears the link control and
 * extension registers. maxFor then builds topology, control and info objects anew, so each call
 * sees the registers as they are at that moment.
 */
#include <gtest/gtest.h>

#include "modules/devicecontrol/processorpower/ht_info.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

constexpr std::uint32_t kCap = 0x80;

// A northbridge function 0 with one HT capability at 0x80.
struct HtBus : ::testing::Test {
  FakePci pci;

  // The first dword holds the device ID above the vendor ID: 0x11001022 is device 0x1100 of vendor
  // 0x1022. Bit 23 of the dword at 0x0C is bit 7 of the header type, the multi-function flag.
  void device(std::uint32_t dev, std::uint32_t fn, std::uint32_t id, bool multi = false) {
    pci.set(0, dev, fn, 0, id);
    pci.set(0, dev, fn, 0x0C, multi ? 0x00800000 : 0);
  }
  // Slave/primary capability (two links) or host (one link); `next` chains.
  void capability(std::uint32_t dev, std::uint32_t at, bool twoLinks, std::uint32_t next = 0) {
    // Only the capability at kCap becomes the head of the list. One placed elsewhere leaves the
    // pointer as it was and is reached through the next field of another.
    pci.set(0, dev, 0, 0x34, at == kCap ? kCap : pci.get(0, dev, 0, 0x34));
    // Capability ID in bits 7..0, next pointer in bits 15..8, type in bits 31..29. A host
    // capability chained to 0x80 gives 0x08 | 0x8000 | 0x20000000 = 0x20008008.
    pci.set(0, dev, 0, at, 0x08 | next << 8 | (twoLinks ? 0u : 1u) << 29);
    pci.set(0, dev, 0, at + 4, 0);
    pci.set(0, dev, 0, at + 8, 0);
    pci.set(0, dev, 0, at + 0x1C, 0);
  }
  // Link 0 or 1 of a slave/primary capability: control, frequency code, extension.
  void link(std::uint32_t dev, std::uint32_t at, int which, std::uint32_t control, std::uint32_t code, bool ext) {
    // Link 0 has its control at +4 and its frequency at +12, link 1 at +8 and +16. The code sits
    // in bits 11..8, so code 11 is stored as 0xB00. Both links share the extension register, so
    // the last call decides it.
    pci.set(0, dev, 0, at + 4 + 4 * which, control);
    pci.set(0, dev, 0, at + 12 + 4 * which, code << 8);
    pci.set(0, dev, 0, at + 0x1C, ext ? 1 : 0);
  }
  std::uint32_t maxFor(std::uint32_t nodeId) {
    HTTopology topology(&pci);
    HTControl control(&pci);
    HTInfo info(topology, control);
    NodeRecord node;
    node.nodeId = nodeId;
    return info.GetMaxLinkFrequency(node);
  }
};

TEST_F(HtBus, LinkFrequencyCodes) {
  struct Case {
    std::uint32_t code;
    // Selects a second range of codes: code 2 means 3000 MHz with the bit set, and code 3 means
    // 3200.
    bool ext;
    std::uint32_t mhz;
  } cases[] = {{6, false, 1000}, {2, true, 3000}, {0, false, 200}, {14, false, 2600}, {3, true, 3200}};
  for (const auto& c : cases) {
    // Drops the registers of the previous case, so that no link of it can take part in the
    // maximum.
    pci.regs.clear();
    device(0x18, 0, 0x11001022);
    capability(0x18, kCap, true);
    link(0x18, kCap, 1, 0x40, 0, false);  // end of chain: not counted
    link(0x18, kCap, 0, 0, c.code, c.ext);  // the extension register is shared: set last
    EXPECT_EQ(maxFor(0), c.mhz) << c.code << " " << c.ext;
  }
}

TEST_F(HtBus, HighestActiveLinkOfTheNodesOwnNorthbridgeWins) {
  device(0x18, 0, 0x11001022);
  capability(0x18, kCap, true);
  link(0x18, kCap, 0, 0, 6, false);   // 1000
  link(0x18, kCap, 1, 0, 11, false);  // 2000
  device(0x19, 0, 0x11001022);
  capability(0x19, kCap, true);
  link(0x19, kCap, 0, 0, 13, false);  // 2400 on node 1
  // Code 14 would be 2600 MHz, but control bit 0x10 marks a failed link, so node 1 stays at 2400.
  link(0x19, kCap, 1, 0x10, 14, false);
  EXPECT_EQ(maxFor(0), 2000u);
  EXPECT_EQ(maxFor(1), 2400u);
  // Nothing was seeded at device 0x1A, and a node without a northbridge gives 0 rather than
  // another node's speed.
  EXPECT_EQ(maxFor(2), 0u);
}

TEST_F(HtBus, FailedOrEndedOrUndefinedLinksAreLeftOut) {
  struct Case {
    // Code 11 on link 0 would win with 2000 MHz. A result of 1000 from link 1 therefore shows that
    // only the bad link was dropped. The last row leaves no usable link and gives 0.
    std::uint32_t control0, code0, control1, code1;
    std::uint32_t mhz;
  } cases[] = {
      {0x10, 11, 0, 6, 1000},   // link failure
      {0x40, 11, 0, 6, 1000},   // end of chain
      {0x80, 11, 0, 6, 1000},   // transmitter off
      {0, 15, 0, 6, 1000},      // code without a frequency
      {0, 15, 0x10, 6, 0},
  };
  for (const auto& c : cases) {
    pci.regs.clear();
    device(0x18, 0, 0x11001022);
    capability(0x18, kCap, true);
    link(0x18, kCap, 0, c.control0, c.code0, false);
    link(0x18, kCap, 1, c.control1, c.code1, false);
    EXPECT_EQ(maxFor(0), c.mhz) << c.control0 << " " << c.code0;
  }
}

TEST_F(HtBus, HostCapabilityHasOneLinkReadAtItsOwnOffset) {
  device(0x18, 0, 0x11001022);
  capability(0x18, kCap, false);
  // In a two-link capability this offset is the control register of link 1 and the first frequency
  // is at +12, so using that layout would miss the 1600.
  pci.set(0, 0x18, 0, kCap + 8, 9u << 8);  // 1600, at capOffset + 8
  HTTopology topology(&pci);
  ASSERT_EQ(topology.Devices().size(), 1u);
  ASSERT_EQ(topology.Devices()[0]->links.size(), 1u);
  EXPECT_EQ(topology.Devices()[0]->links[0]->twoLinks, 0);
  EXPECT_EQ(maxFor(0), 1600u);
}

TEST_F(HtBus, CapabilityListThatLoopsEnds) {
  device(0x18, 0, 0x11001022);
  capability(0x18, kCap, true, 0xA0);
  link(0x18, kCap, 0, 0, 6, false);
  capability(0x18, 0xA0, false, kCap);  // points back at the first
  // Marks the host link as failed, so the 1000 MHz expected below comes from the first capability.
  pci.set(0, 0x18, 0, 0xA0 + 4, 0x10);
  HTTopology topology(&pci);
  ASSERT_EQ(topology.Devices().size(), 1u);
  EXPECT_EQ(topology.Devices()[0]->links.size(), 2u);  // link 0 and the second link of the first capability
  EXPECT_EQ(maxFor(0), 1000u);
}

TEST_F(HtBus, BusScanHonoursTheMultiFunctionBit) {
  device(0x18, 0, 0x11001022, true);
  device(0x18, 3, 0x11031022);
  device(0x02, 0, 0x12341234, false);
  pci.set(0, 0x02, 5, 0, 0x56785678);  // hidden behind a single-function device
  pci.set(0, 0x03, 1, 0, 0x9ABC9ABC);  // function 0 missing: still found
  // All ones is what a PCI read gives where no device answers, so device 4 must not appear in the
  // map.
  pci.set(0, 0x04, 0, 0, 0xFFFFFFFF);
  PciDeviceMap map(&pci);
  map.Scan();
  std::vector<PciDeviceMap::Key> keys;
  for (const auto& [key, ids] : map.Functions()) keys.push_back(key);
  // Keys are (bus, device, function). The whole list is compared, so an extra function fails the
  // test as much as a missing one.
  EXPECT_EQ(keys, (std::vector<PciDeviceMap::Key>{{0, 2, 0}, {0, 3, 1}, {0, 0x18, 0}, {0, 0x18, 3}}));
  EXPECT_EQ(map.Functions().at({0, 0x18, 3}).deviceId, 0x1103);
  EXPECT_EQ(map.Functions().at({0, 0x18, 3}).vendorId, 0x1022);
}

}  // namespace
