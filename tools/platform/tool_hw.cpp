// hw: shows and changes the simulated devices: the device tree and the
// device-function driver.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/core/text.h"
#include "platform/hw/devices.h"
#include "tools/platform/commands.h"

namespace tool {
namespace {

namespace hw = plat::hw;

// Decimal or 0x-prefixed hexadecimal, the whole word, within `max`.
std::optional<std::uint32_t> number(const std::string& s, std::uint32_t max = 0xFFFFFFFFu) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  char* end = nullptr;
  const bool hex = s.size() > 2 && (s[1] == 'x' || s[1] == 'X');
  const unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
  if (*end != '\0' || v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

void printDevice(const hw::DeviceNode& d) {
  auto opt = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  std::cout << plat::toUtf8(d.instanceId) << '\t' << (d.parentId.empty() ? "-" : plat::toUtf8(d.parentId)) << '\t'
            << (d.present ? "present" : "absent") << '\t' << plat::toUtf8(d.enumerator) << '\t'
            << plat::toUtf8(d.pdoName) << '\t' << guidToString(d.classGuid) << "\tbus=" << opt(d.busNumber)
            << "\taddress=" << opt(d.address) << "\tflags=" << d.configFlags << '\t' << plat::toUtf8(d.description)
            << '\t' << plat::toUtf8(d.friendlyName) << '\n';
}

// device add INSTANCE key=value...
int cmdDeviceAdd(const Args& a) {
  if (a.size() < 3) return usageError("hw device add INSTANCE key=value...");
  hw::DeviceNode d;
  d.instanceId = plat::toUtf16(a[2]);
  for (std::size_t i = 3; i < a.size(); ++i) {
    const auto eq = a[i].find('=');
    if (eq == std::string::npos) return usageError("hw device add: not key=value: " + a[i]);
    const std::string key = a[i].substr(0, eq), value = a[i].substr(eq + 1);
    const std::u16string text = plat::toUtf16(value);
    if (key == "parent") d.parentId = text;
    else if (key == "enumerator") d.enumerator = text;
    else if (key == "description") d.description = text;
    else if (key == "friendly") d.friendlyName = text;
    else if (key == "pdo") d.pdoName = text;
    else if (key == "hwid") d.hardwareIds.push_back(text);
    else if (key == "class") {
      auto g = parseGuid(value);
      if (!g) return usageError("hw device add: not a braced upper-case GUID: " + value);
      d.classGuid = *g;
    } else if (key == "bus" || key == "address" || key == "flags") {
      auto n = number(value);
      if (!n) return usageError("hw device add: not a number: " + value);
      if (key == "bus") d.busNumber = *n;
      else if (key == "address") d.address = *n;
      else d.configFlags = *n;
    } else if (key == "present") {
      if (value != "0" && value != "1") return usageError("hw device add: present=0 or present=1");
      d.present = value == "1";
    } else {
      return usageError("hw device add: unknown key: " + key);
    }
  }
  auto all = hw::listDevices(false);
  for (auto& existing : all)
    if (existing.instanceId == d.instanceId) return fail("hw device add: exists already: " + a[2]);
  all.push_back(d);
  if (hw::setSimulatedDevices(all) != 0) return fail("hw device add: refused (texts hold tabs or line breaks?)");
  return 0;
}

int cmdDevice(const Args& a) {
  if (a.size() < 2) return usageError("hw device add|remove|enable|disable ...");
  if (a[1] == "add") return cmdDeviceAdd(a);
  if (a.size() != 3) return usageError("hw device " + a[1] + " NAME");
  const std::u16string name = plat::toUtf16(a[2]);
  if (a[1] == "remove") return hw::removeSimulatedDevice(name) == 0 ? 0 : fail("no such device: " + a[2]);
  if (a[1] == "enable" || a[1] == "disable")
    return hw::setSimulatedConfigFlagsByPdo(name, a[1] == "enable" ? 0 : hw::kConfigFlagDisabled) == 0
               ? 0
               : fail("no device with that physical device object name: " + a[2]);
  return usageError("hw device: unknown command: " + a[1]);
}

// functions install CLASS:LOCATION[:STATE]... (PCI functions, kind 0)
int cmdFunctionsInstall(const Args& a) {
  hw::SimulatedDeviceFunctionDriver d;
  d.info = {1, 0, 0, 0, 0, 0, 0, 0};
  d.table = {0, 0};
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string& entry = a[i];
    const auto c1 = entry.find(':');
    if (c1 == std::string::npos) return usageError("hw functions install CLASS:LOCATION[:STATE]...");
    const auto c2 = entry.find(':', c1 + 1);
    auto cls = number(entry.substr(0, c1), 0xFFFF);
    auto loc = number(entry.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), 0xFFFF);
    auto state = c2 == std::string::npos ? std::optional<std::uint32_t>(0) : number(entry.substr(c2 + 1), 0xFF);
    if (!cls || !loc || !state) return usageError("hw functions install: bad entry: " + entry);
    std::uint8_t r[14] = {14, 0, static_cast<std::uint8_t>(*cls & 0xFF), static_cast<std::uint8_t>(*cls >> 8), 0,
                          0, static_cast<std::uint8_t>(*loc & 0xFF), static_cast<std::uint8_t>(*loc >> 8)};
    d.table.insert(d.table.end(), r, r + 14);
    d.states.push_back(static_cast<std::uint8_t>(*state));
  }
  const auto total = static_cast<std::uint16_t>(d.table.size());
  std::memcpy(d.table.data(), &total, 2);
  return hw::setSimulatedDeviceFunctionDriver(d) == 0 ? 0 : fail("hw functions install: cannot write the driver");
}

int cmdFunctions(const Args& a) {
  if (a.size() < 2) return usageError("hw functions install|remove|show");
  if (a[1] == "install") return cmdFunctionsInstall(a);
  if (a[1] == "remove" && a.size() == 2) return hw::removeSimulatedDeviceFunctionDriver() == 0 ? 0 : fail("cannot remove");
  if (a[1] == "show" && a.size() == 2) {
    auto d = hw::simulatedDeviceFunctionDriver();
    if (!d) return fail("no device-function driver", 3);
    for (std::size_t i = 0; i < d->states.size(); ++i)
      std::cout << "function\t" << i << "\tstate=" << static_cast<unsigned>(d->states[i]) << '\n';
    for (const auto& s : d->switchLog) std::cout << "request\t" << s << '\n';
    return 0;
  }
  return usageError("hw functions: unknown command: " + a[1]);
}

int handle(const Args& a) {
  if (a.empty()) return usageError("hw: devices|device|functions");
  if (a[0] == "devices" && a.size() == 2 && a[1] == "list") {
    for (const auto& d : hw::listDevices(false)) printDevice(d);
    return 0;
  }
  if (a[0] == "device") return cmdDevice(a);
  if (a[0] == "functions") return cmdFunctions(a);
  return usageError("hw: unknown command: " + a[0]);
}

ToolCommandGroup g("hw",
                   "  hw devices list                    one line per simulated device node\n"
                   "  hw device add INSTANCE key=value.. parent, enumerator, description, friendly, pdo, class ({GUID}),\n"
                   "                                     bus, address, flags, hwid (repeatable), present (0|1)\n"
                   "  hw device remove INSTANCE          remove a device node\n"
                   "  hw device enable|disable PDO       clear or set the disabled flag of a device\n"
                   "  hw functions install C:L[:S]...    a device-function driver with PCI functions of class word C\n"
                   "                                     at location L (bus*256+device*8+function), state S (default 0)\n"
                   "  hw functions remove                no device-function driver\n"
                   "  hw functions show                  state bytes and the on/off requests so far\n",
                   &handle);

}  // namespace
}  // namespace tool
