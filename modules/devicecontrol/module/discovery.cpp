/*
 * Builds the device lists of the module from two sources and links them by name. The parsed class
 * list supplies class codes for Plug and Play enumeration, which yields a record for each device
 * kept and a property for those that can be shown. Entries parsed from the device-function table
 * are then looked up among those records, so enumeration has to come first. The caller's claimed
 * set collects the device object names that table entries have used, and it keeps growing from
 * call to call.
 */
#include "modules/devicecontrol/module/discovery.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/core/text.h"
#include "platform/hw/devices.h"

namespace veldra {
namespace {

constexpr std::size_t kMaxLineChars = 511;

// Returns at least one field, even for an empty line. A slash separates too, so "G,0x0C0300//x"
// gives "G", "0x0C0300", an empty field and "x", and a trailing remark never reaches the class
// code.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == ',' || c == '/') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  fields.push_back(cur);
  return fields;
}

// "0x0C0300" and "0C0300" both give 0x0C0300; text without a leading hexadecimal digit gives 0.
std::uint32_t parseClassCode(std::string text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  // Leading hexadecimal digits only; anything else reads as 0.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16) & 0xFFFFFFFFu);
}

// Bits 20..16 of an address become bits 7..3, bits 2..0 stay.
std::uint16_t addressLocation(std::uint32_t address) {
  // Address 0x001F0002 is device 0x1F, function 2, and becomes 0x1F*8 + 2 = 0xFA. The upper byte,
  // where a PCI location has its bus, stays zero.
  return static_cast<std::uint16_t>(((address >> 16) & 0x1F) << 3 | (address & 7));
}

// Compares whole names, case included, so excluding PCIIDE does not touch PCI.
bool isExcludedEnumerator(std::u16string_view e) {
  for (std::u16string_view x : {u"ROOT", u"SW", u"ACPI", u"PCIIDE", u"HID", u"ACPI_HAL"})
    if (e == x) return true;
  return false;
}

}  // namespace

std::vector<ClassCodeEntry> parseClassList(std::string_view text) {
  std::vector<ClassCodeEntry> out;
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    // Cut before blanks are removed, so blanks count towards the limit.
    if (raw.size() > kMaxLineChars) raw.resize(kMaxLineChars);
    std::string line;
    for (char c : raw)
      if (c != ' ' && c != '\t' && c != '\r') line += c;
    if (!line.empty() && line[0] == '/') continue;
    auto fields = splitFields(line);
    // Also drops empty lines, which split into a single empty field.
    if (fields.size() < 2) continue;
    std::string guidText = fields[0];
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : guidText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto guid = parseGuid(guidText);
    // One unreadable GUID discards the whole list, entries already parsed included, whereas a line
    // with too few fields is merely skipped.
    if (!guid) return {};
    out.push_back({*guid, parseClassCode(fields[1])});
  }
  return out;
}

std::vector<DeviceEntry> parseDeviceFunctionTable(std::span<const std::uint8_t> table) {
  std::vector<DeviceEntry> out;
  if (table.size() < 2) return out;
  std::uint16_t total = 0;
  std::memcpy(&total, table.data(), 2);
  // The stored total includes its own two bytes, and the smaller of it and the buffer size bounds
  // every read below.
  const std::size_t end = std::min<std::size_t>(total, table.size());
  std::size_t pos = 2;
  while (pos < end) {
    if (pos + sizeof(DeviceEntry) > end) break;
    DeviceEntry e;
    // Copied rather than cast, since a record may start at an unaligned offset.
    std::memcpy(&e, table.data() + pos, sizeof e);
    if (e.length < sizeof(DeviceEntry)) break;  // would never advance, or overlap the next
    out.push_back(e);
    // Advances by the stored length, so a longer record is accepted and its extra bytes are
    // skipped: length 20 at offset 2 leads to offset 22.
    pos += e.length;
  }
  return out;
}

PnpDiscovery enumeratePnpDevices(const std::vector<ClassCodeEntry>& classes, const PciRead& pci) {
  PnpDiscovery out;
  for (const auto& d : plat::hw::listDevices(true)) {
    if (isExcludedEnumerator(d.enumerator)) continue;
    PnpDeviceRecord r;
    r.instanceId = d.instanceId;
    r.description = d.description;
    r.friendlyName = d.friendlyName;
    r.pdoName = d.pdoName;
    r.enumerator = d.enumerator;
    bool filter = false;
    if (!r.enumerator.empty()) {
      if (r.enumerator == u"PCI") {
        const std::uint32_t bus = d.busNumber.value_or(0) & 0xFF;
        const std::uint32_t addr = d.address.value_or(0);
        // Bus 2 with address 0x00030001 gives 0x0219. A missing bus number or address counts as 0.
        r.location = static_cast<std::uint16_t>(bus << 8 | ((addr >> 16) & 0x1F) << 3 | (addr & 7));
        filter = true;
      } else if (!d.hardwareIds.empty()) {
        r.hardwareIds = d.hardwareIds;
        if (r.enumerator == u"IDE" || r.enumerator == u"USB") {
          r.location = addressLocation(d.address.value_or(0));
          filter = true;
        }
      }
    }
    // Decides only about a property; the record is stored in either case, so devices without one
    // can still be found by nameDeviceFunction.
    if (filter && !r.description.empty()) {
      auto cls = std::find_if(classes.begin(), classes.end(),
                              [&](const ClassCodeEntry& c) { return c.classGuid == d.classGuid; });
      if (cls != classes.end()) {
        // Drops the programming interface: 0x0C0300 becomes 0x0C03.
        std::uint16_t classWord = static_cast<std::uint16_t>(cls->classCode >> 8);
        if (r.enumerator == u"PCI") {
          std::uint32_t reg = 0;
          // PCI register 8 has the base class and subclass in its upper half, so 0x0C033000 gives
          // 0x0C03. Without a reader, or when the read fails, the class word is 0 and the property
          // is still added.
          if (!pci || !pci(r.location >> 8, (r.location >> 3) & 0x1F, r.location & 7, 8, &reg)) reg = 0;
          classWord = static_cast<std::uint16_t>(reg >> 16);
        }
        PnpProperty p;
        p.entry.setClassWord(classWord);
        // The filter admits only PCI, IDE and USB, so 0 stands for PCI here.
        p.entry.busKind = r.enumerator == u"IDE" ? 1 : r.enumerator == u"USB" ? 3 : 0;
        p.entry.location = r.location;
        p.deviceId = r.pdoName;
        p.name = r.friendlyName.empty() ? r.description : r.friendlyName;
        p.description = r.description;
        out.properties.push_back(std::move(p));
      }
    }
    // Comes last because the record is moved away, and the property above still copies from it.
    out.records.push_back(std::move(r));
  }
  return out;
}

namespace {

// The first PCI record at a PCI location; other enumerators' locations are
// not PCI locations and never match.
const PnpDeviceRecord* pciRecordAt(const std::vector<PnpDeviceRecord>& records, std::uint16_t location) {
  for (const auto& r : records)
    if (r.enumerator == u"PCI" && r.location == location) return &r;
  return nullptr;
}

// A child without an address never matches, not even when 0 is asked for.
std::optional<plat::hw::DeviceNode> childWithAddress(std::u16string_view parent, std::uint32_t address) {
  for (auto& c : plat::hw::childrenOf(parent))
    if (c.address && *c.address == address) return c;
  return std::nullopt;
}

std::optional<plat::hw::DeviceNode> firstChild(std::u16string_view parent) {
  auto children = plat::hw::childrenOf(parent);
  if (children.empty()) return std::nullopt;
  return children.front();
}

// Finds the device, then takes its texts from the first record with an equal description and the
// first with an equal friendly name, which may be two different records; both are claimed. The
// description ends up in name and the friendly name in description.
Naming nameAfter(const std::u16string& instanceId, const std::vector<PnpDeviceRecord>& records,
                 std::set<std::u16string>& claimed) {
  Naming n;
  auto device = plat::hw::findDevice(instanceId);
  if (!device) return n;
  // Set once the device is found, even if no record matches its texts.
  n.named = true;
  // An empty text is one that could not be read: it names nothing.
  if (!device->description.empty()) {
    for (const auto& r : records)
      if (r.description == device->description) {
        claimed.insert(r.pdoName);
        n.name = r.description;
        break;
      }
  }
  if (!device->friendlyName.empty()) {
    for (const auto& r : records)
      if (r.friendlyName == device->friendlyName) {
        claimed.insert(r.pdoName);
        n.description = r.friendlyName;
        break;
      }
  }
  return n;
}

}  // namespace

Naming nameDeviceFunction(const DeviceEntry& e, const std::vector<PnpDeviceRecord>& records,
                          std::set<std::u16string>& claimed) {
  const std::uint16_t key = e.busKind == 0 ? e.location : e.controller;
  // A key of 0 counts as not set, so an entry at bus 0, device 0, function 0 gets no name.
  if (e.busKind > 3 || key == 0) return {};
  const PnpDeviceRecord* base = pciRecordAt(records, key);
  if (!base) return {};
  // The PCI record stays claimed even when the walk below it finds no device.
  claimed.insert(base->pdoName);
  if (e.busKind == 0) return nameAfter(base->instanceId, records, claimed);
  std::optional<plat::hw::DeviceNode> target;
  // Kind 1 goes down two levels by address: from the controller to the child at address1, then to
  // its child at address2. A zero address counts as missing.
  if (e.busKind == 1) {
    if (e.address1 == 0 || e.address2 == 0) return {};
    auto child = childWithAddress(base->instanceId, e.address1);
    if (child) target = childWithAddress(child->instanceId, e.address2);
  } else if (e.busKind == 2) {
    // Kind 2 needs only address1, because the device is simply the first child found below it.
    if (e.address1 == 0) return {};
    auto child = childWithAddress(base->instanceId, e.address1);
    if (child) target = firstChild(child->instanceId);
  } else {
    if (e.address1 == 0) return {};
    // For USB the controller's first child is taken as the hub, and address1 is matched among the
    // hub's children.
    auto hub = firstChild(base->instanceId);
    if (hub) target = childWithAddress(hub->instanceId, e.address1);
  }
  if (!target) return {};
  return nameAfter(target->instanceId, records, claimed);
}

}  // namespace veldra
