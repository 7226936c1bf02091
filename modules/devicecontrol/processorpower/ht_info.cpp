/*
 * Finds the HT links of the machine by walking PCI configuration space and turns their register
 * codes into MHz. HTTopology runs PciDeviceMap::Scan, follows the capability list of each function
 * found and keeps the functions that have at least one active link. HTInfo then picks a node's
 * devices from that list and asks HTControl for each link's frequency, which is read from the
 * registers at that moment and not cached.
 */
#include "modules/devicecontrol/processorpower/ht_info.h"

#include <set>

namespace {
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// Slots 0 to 15 are reached with the extension bit clear and 16 to 31 with it set: code 2 gives
// 400 without the bit, and 3000 from slot 18 with it.
constexpr std::uint32_t kFrequencies[32] = {
    200,   300,   400,   500,   600,   800,   1000,  1200,  1400,  1600,  1800,
    2000,  2200,  2400,  2600,  kNone, kNone, 2800,  3000,  3200,  kNone, kNone,
    kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};

// A link counts as active only with bits 4, 6 and 7 all clear, so an all-ones value is inactive.
bool linkActive(std::uint32_t control) { return (control & ((1u << 4) | (1u << 6) | (1u << 7))) == 0; }
}  // namespace

std::uint32_t HtLinkFrequencyMhz(std::uint32_t index) { return index < 32 ? kFrequencies[index] : kNone; }

void PciDeviceMap::Scan() {
  functions.clear();
  if (pci == nullptr) return;
  for (std::uint32_t bus = 0; bus < 256; ++bus) {
    for (std::uint32_t dev = 0; dev < 32; ++dev) {
      for (std::uint32_t fn = 0; fn < 8; ++fn) {
        std::uint32_t id = 0;
        // An ID of all zeros or all ones means no function answered. The loop goes on to the next
        // function, even when function 0 is the absent one.
        if (!pci->ReadDword(bus, dev, fn, 0, &id) || id == 0 || id == 0xFFFFFFFF) continue;
        functions[{std::uint8_t(bus), std::uint8_t(dev), std::uint8_t(fn)}] = {std::uint16_t(id >> 16),
                                                                              std::uint16_t(id)};
        if (fn == 0) {
          std::uint8_t header = 0;
          pci->ReadByte(bus, dev, 0, 0x0E, &header);
          // Bit 7 of the header type marks a multi-function device; without it functions 1 to 7
          // are not probed.
          if ((header & 0x80) == 0) break;
        }
      }
    }
  }
}

// With a null accessor the scan leaves the map empty, so the loop that dereferences pci is never
// entered.
HTTopology::HTTopology(PCI* pci) : pci(pci), map(std::make_unique<PciDeviceMap>(pci)) {
  map->Scan();
  for (const auto& [key, ids] : map->Functions()) {
    const auto [bus, dev, fn] = key;
    auto device = std::make_unique<HTDevice>();
    std::uint8_t p = 0;
    pci->ReadByte(bus, dev, fn, 0x34, &p);
    std::set<std::uint8_t> seen;
    // The walk ends at a zero pointer, at an offset already visited or at the step limit, so a
    // circular list cannot hang it.
    for (int steps = 0; p != 0 && steps < kMaxCapabilities && seen.insert(p).second; ++steps) {
      std::uint32_t d = 0;
      if (!pci->ReadDword(bus, dev, fn, p, &d)) break;
      const std::uint32_t type = d >> 29;
      // The top three bits tell the two accepted forms apart: type 0 has two links, with control
      // registers at p + 4 and p + 8, and type 1 has one, at p + 4.
      if ((d & 0xFF) == 0x08 && type <= 1) {
        // An unreadable control register counts as a failed link.
        std::uint32_t first = 0xFFFFFFFF;
        pci->ReadDword(bus, dev, fn, p + 4u, &first);
        if (linkActive(first))
          device->links.push_back(std::make_unique<HTLink>(HTLink{p, p, std::uint8_t(type == 0), device.get()}));
        if (type == 0) {
          std::uint32_t second = 0xFFFFFFFF;
          pci->ReadDword(bus, dev, fn, p + 8u, &second);
          if (linkActive(second))
            device->links.push_back(
                std::make_unique<HTLink>(HTLink{p, std::uint8_t(p + 4), 1, device.get()}));
        }
      }
      p = std::uint8_t(d >> 8);
    }
    if (!device->links.empty()) {
      device->bus = bus;
      device->device = dev;
      device->function = fn;
      device->deviceId = ids.deviceId;
      device->vendorId = ids.vendorId;
      // Moving the unique_ptr leaves the HTDevice at the same address, so the back pointers in its
      // links stay valid.
      devices.push_back(std::move(device));
    }
  }
}

std::uint32_t HTControl::LinkFrequency(const HTLink& link) const {
  const HTDevice& d = *link.device;
  std::uint32_t v = 0, e = 0;
  // For a capability at 0x80 with two links, the frequency registers are 0x8C and 0x90; with one
  // link it is 0x88.
  const std::uint32_t reg = link.twoLinks ? link.regBase + 12u : link.capOffset + 8u;
  if (pci == nullptr || !pci->ReadDword(d.bus, d.device, d.function, reg, &v) ||
      !pci->ReadDword(d.bus, d.device, d.function, link.capOffset + 0x1Cu, &e))
    return kNone;
  return HtLinkFrequencyMhz((e & 1) * 16 + ((v >> 8) & 0xF));
}

std::uint32_t HTInfo::GetMaxLinkFrequency(const NodeRecord& node) const {
  std::uint32_t result = 0;
  for (const auto& device : topology->Devices()) {
    // A node's northbridge is device 0x18 plus its number on bus 0, so node 1 is device 0x19.
    // Links on any of its functions count.
    if (device->bus != 0 || device->device < 0x18 || device->device != 0x18 + node.nodeId) continue;
    for (const auto& link : device->links) {
      const std::uint32_t f = control->LinkFrequency(*link);
      // kNone is the largest 32-bit value and would win the maximum if it were not excluded.
      if (f != kNone && f > result) result = f;
    }
  }
  return result;
}
