#pragma once
// HT link information: the PCI functions with HT capabilities and the
// highest link frequency of a node's northbridge.
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "modules/devicecontrol/hal/cpu_topology.h"
#include "modules/devicecontrol/hal/pci_accessor.h"

class PciDeviceMap {
 public:
  using Key = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;  // bus, device, function
  struct Ids {
    std::uint16_t deviceId = 0;
    std::uint16_t vendorId = 0;
  };
  explicit PciDeviceMap(PCI* pci) : pci(pci) {}
  void Scan();
  const std::map<Key, Ids>& Functions() const { return functions; }

 private:
  PCI* pci;
  std::map<Key, Ids> functions;
};

struct HTDevice;

struct HTLink {
  std::uint8_t capOffset = 0;
  std::uint8_t regBase = 0;
  std::uint8_t twoLinks = 0;
  HTDevice* device = nullptr;
};

struct HTDevice {
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint16_t deviceId = 0, vendorId = 0;
  std::vector<std::unique_ptr<HTLink>> links;
};

class HTTopology {
 public:
  explicit HTTopology(PCI* pci);
  HTTopology(const HTTopology&) = delete;
  HTTopology& operator=(const HTTopology&) = delete;

  const std::vector<std::unique_ptr<HTDevice>>& Devices() const { return devices; }

  // A capability list longer than this loops.
  static constexpr int kMaxCapabilities = 48;

 private:
  PCI* pci;
  std::unique_ptr<PciDeviceMap> map;
  std::vector<std::unique_ptr<HTDevice>> devices;
};

class HTControl {
 public:
  explicit HTControl(PCI* pci) : pci(pci) {}
  virtual ~HTControl() = default;
  // MHz of one northbridge link; 0xFFFFFFFF when its code has no frequency
  // or its registers cannot be read.
  std::uint32_t LinkFrequency(const HTLink& link) const;

 private:
  PCI* pci;
};

class HTInfo {
 public:
  HTInfo(HTTopology& topology, HTControl& control) : topology(&topology), control(&control) {}
  virtual ~HTInfo() = default;
  // Highest frequency in MHz of the node's northbridge links, 0 without
  // any; links without a defined frequency are left out.
  std::uint32_t GetMaxLinkFrequency(const NodeRecord& node) const;

 private:
  HTTopology* topology;
  HTControl* control;
};

// The link frequency table, by extension bit * 16 + code; 0xFFFFFFFF: none.
std::uint32_t HtLinkFrequencyMhz(std::uint32_t index);
