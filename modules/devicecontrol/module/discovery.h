#pragma once
// Device discovery: the device class list, the device-function driver's
// table, the Plug and Play devices with their class filter, and the naming
// of device functions after the Plug and Play devices they stand for.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "include/ky_guid.h"
#include "modules/devicecontrol/module/device_tables.h"

namespace veldra {

struct ClassCodeEntry {
  GUID classGuid{};
  std::uint32_t classCode = 0;
};

// The lines of a class list file. A first field that is not a GUID empties
// the whole list.
std::vector<ClassCodeEntry> parseClassList(std::string_view text);

// The records of a device-function table. Reading stops at the total
// length, at a record shorter than 14 bytes (a length of 0 would never
// advance) and at a record that would end past the bytes given.
std::vector<DeviceEntry> parseDeviceFunctionTable(std::span<const std::uint8_t> table);

// A present device that passed the enumerator exclusion.
struct PnpDeviceRecord {
  std::u16string instanceId;
  std::u16string description;
  std::u16string friendlyName;
  std::u16string enumerator;
  std::u16string pdoName;
  std::vector<std::u16string> hardwareIds;
  std::uint16_t location = 0;
};

// A Plug and Play device that became a property candidate.
struct PnpProperty {
  DeviceEntry entry;
  std::u16string deviceId;  // the pdoName
  std::u16string name;
  std::u16string description;
};

struct PnpDiscovery {
  std::vector<PnpDeviceRecord> records;
  std::vector<PnpProperty> properties;
};

// Reads 32 bits of PCI configuration space; false when it cannot.
using PciRead = std::function<bool(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                   std::uint32_t reg, std::uint32_t* value)>;

// Every present device in enumeration order, through the class filter.
PnpDiscovery enumeratePnpDevices(const std::vector<ClassCodeEntry>& classes, const PciRead& pci);

// The texts a device function is named with; `named` false when the naming
// failed or found nothing (the caller then uses the default texts).
struct Naming {
  bool named = false;
  std::u16string name;         // empty: the category text
  std::u16string description;  // empty: the name
};

// Names one device function and adds the devices it stands for to `claimed`.
Naming nameDeviceFunction(const DeviceEntry& e, const std::vector<PnpDeviceRecord>& records,
                          std::set<std::u16string>& claimed);

}  // namespace veldra
