// hw: shows and changes the simulated devices: the device tree and the
// device-function driver.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/core/text.h"
#include "platform/hw/backend.h"
#include "platform/hw/devices.h"
#include "platform/hw/pci_config.h"
#include "tools/platform/commands.h"

namespace tool {
namespace {

namespace hw = plat::hw;

// Decimal or 0x-prefixed hexadecimal, the whole word, within `max`.
std::optional<std::uint32_t> number(const std::string& s, std::uint32_t max = 0xFFFFFFFFu) {
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so the
  // first character has to be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  char* end = nullptr;
  // The base is chosen here and not left to strtoull, whose automatic mode would read "010" as
  // octal 8; this way it is ten. A bare "0x" is too short to count as hexadecimal, is read as
  // decimal 0, stops at the x and is refused.
  const bool hex = s.size() > 2 && (s[1] == 'x' || s[1] == 'X');
  const unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
  // The end pointer must be at the terminator, which refuses "12abc". A number too large for
  // strtoull comes back as its highest value and is refused by the limit.
  if (*end != '\0' || v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Writes one line with tabs between the columns. Numbers are decimal, so an address given as
// 0x20000 is shown as 131072.
void printDevice(const hw::DeviceNode& d) {
  // A bus or address that was not set prints as "-", which keeps it apart from a real 0.
  auto opt = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  std::cout << plat::toUtf8(d.instanceId) << '\t' << (d.parentId.empty() ? "-" : plat::toUtf8(d.parentId)) << '\t'
            << (d.present ? "present" : "absent") << '\t' << plat::toUtf8(d.enumerator) << '\t'
            << plat::toUtf8(d.pdoName) << '\t' << guidToString(d.classGuid) << "\tbus=" << opt(d.busNumber)
            << "\taddress=" << opt(d.address) << "\tflags=" << d.configFlags << '\t' << plat::toUtf8(d.description)
            << '\t' << plat::toUtf8(d.friendlyName) << '\n';
}

// device add INSTANCE key=value...
int cmdDeviceAdd(const Args& a) {
  // The words are "device", "add" and the instance id, so the keys begin at index 3. The id alone
  // is enough; the other fields then keep their defaults.
  if (a.size() < 3) return usageError("hw device add INSTANCE key=value...");
  // The node is filled in locally and stored at the very end, so an error in a later key leaves
  // the device list as it was.
  hw::DeviceNode d;
  d.instanceId = plat::toUtf16(a[2]);
  for (std::size_t i = 3; i < a.size(); ++i) {
    // Splits at the first equals sign, so a value may contain more of them. An empty value is
    // accepted for the text keys.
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
      // The whole 32-bit range is accepted for these three keys.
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
  // The list is stored as a whole, so the present nodes must be read first and passed back
  // together with the new one.
  auto all = hw::listDevices(false);
  // The instance id is the key of the list and has to stay unique. The comparison is exact, so ids
  // that differ in case count as different.
  for (auto& existing : all)
    if (existing.instanceId == d.instanceId) return fail("hw device add: exists already: " + a[2]);
  all.push_back(d);
  if (hw::setSimulatedDevices(all) != 0) return fail("hw device add: refused (texts hold tabs or line breaks?)");
  return 0;
}

// Handles add first because it takes a varying number of words; the other commands need exactly
// three.
int cmdDevice(const Args& a) {
  if (a.size() < 2) return usageError("hw device add|remove|enable|disable ...");
  if (a[1] == "add") return cmdDeviceAdd(a);
  if (a.size() != 3) return usageError("hw device " + a[1] + " NAME");
  const std::u16string name = plat::toUtf16(a[2]);
  // Remove looks for the instance id, while enable and disable below look for the physical device
  // object name.
  if (a[1] == "remove") return hw::removeSimulatedDevice(name) == 0 ? 0 : fail("no such device: " + a[2]);
  // The value passed is the complete flags word, either 0 or the disabled flag, not a bit to be
  // merged by this function.
  if (a[1] == "enable" || a[1] == "disable")
    return hw::setSimulatedConfigFlagsByPdo(name, a[1] == "enable" ? 0 : hw::kConfigFlagDisabled) == 0
               ? 0
               : fail("no device with that physical device object name: " + a[2]);
  return usageError("hw device: unknown command: " + a[1]);
}

// One device-function record: "C:L[:S]" (a PCI function, kind 0) or
// "key=value,..." with class, kind, location, controller, address1,
// address2 and state (all but class default to 0).
bool functionEntry(const std::string& entry, std::uint8_t (&r)[14], std::uint8_t& state) {
  // Fills r and state after the whole entry has been accepted; on false both are left as the
  // caller set them.
  std::uint32_t cls = 0, kind = 0, location = 0, controller = 0, address1 = 0, address2 = 0, st = 0;
  // A single equals sign anywhere selects the key form.
  if (entry.find('=') == std::string::npos) {
    const auto c1 = entry.find(':');
    if (c1 == std::string::npos) return false;
    // The second colon is optional. For "0x0C03:0xE8" the first is at 6 and there is no second, so
    // the location is the rest, 0xE8, and the state is 0. A third colon would end up in the state
    // text and be refused by number().
    const auto c2 = entry.find(':', c1 + 1);
    auto c = number(entry.substr(0, c1), 0xFFFF);
    auto l = number(entry.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), 0xFFFF);
    auto s = c2 == std::string::npos ? std::optional<std::uint32_t>(0) : number(entry.substr(c2 + 1), 0xFF);
    if (!c || !l || !s) return false;
    cls = *c, location = *l, st = *s;
  } else {
    bool haveClass = false;
    std::size_t pos = 0;
    // The position is set to one past the size when the last item has been taken, which ends the
    // loop. After a trailing comma it equals the size instead, so one more, empty item is read and
    // refused.
    while (pos <= entry.size()) {
      const auto comma = entry.find(',', pos);
      const std::string item = entry.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? entry.size() + 1 : comma + 1;
      const auto eq = item.find('=');
      if (eq == std::string::npos) return false;
      const std::string key = item.substr(0, eq);
      // The limit depends on the key, so it has to be known before the number is read. An unknown
      // key passes here with the 16-bit limit and is turned down at the end of the chain below.
      auto v = number(item.substr(eq + 1), key == "state" ? 0xFF : key == "kind" ? 3 : 0xFFFF);
      if (!v) return false;
      if (key == "class") cls = *v, haveClass = true;
      else if (key == "kind") kind = *v;
      else if (key == "location") location = *v;
      else if (key == "controller") controller = *v;
      else if (key == "address1") address1 = *v;
      else if (key == "address2") address2 = *v;
      else if (key == "state") st = *v;
      else return false;
    }
    // A flag of its own is needed because 0 is a class value that can be given, so the number
    // cannot tell whether the key was there.
    if (!haveClass) return false;
  }
  // Seven 16-bit words make the 14 bytes of a record, the first being that length. The order is
  // part of the table's layout and must not change.
  const std::uint32_t words[7] = {14, cls, kind, location, controller, address1, address2};
  for (int i = 0; i < 7; ++i) {
    // Low byte first: class 0x0C03 becomes 03 0C at r[2] and r[3]. The limits above keep the words
    // within 16 bits, so the shifted part fits in a byte.
    r[2 * i] = static_cast<std::uint8_t>(words[i] & 0xFF);
    r[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
  }
  state = static_cast<std::uint8_t>(st);
  return true;
}

// functions install ENTRY...
int cmdFunctionsInstall(const Args& a) {
  // Builds the complete driver from the entries and stores it once they have been parsed, so a bad
  // entry leaves an installed driver untouched.
  hw::SimulatedDeviceFunctionDriver d;
  d.info = {1, 0, 0, 0, 0, 0, 0, 0};
  // Room for the total length, which is known only after the last record has been added.
  d.table = {0, 0};
  // Entries begin after "functions" and "install". With none given, the table is just its two-byte
  // header and the driver has no functions.
  for (std::size_t i = 2; i < a.size(); ++i) {
    std::uint8_t r[14] = {};
    std::uint8_t state = 0;
    if (!functionEntry(a[i], r, state))
      return usageError("hw functions install: bad entry: " + a[i] + " (C:L[:S] or class=C,kind=K,...)");
    d.table.insert(d.table.end(), r, r + 14);
    // One state per record, so the same index serves for both.
    d.states.push_back(state);
  }
  // The total counts its own two bytes: two entries give 2 + 2 * 14 = 30.
  const auto total = static_cast<std::uint16_t>(d.table.size());
  std::memcpy(d.table.data(), &total, 2);
  return hw::setSimulatedDeviceFunctionDriver(d) == 0 ? 0 : fail("hw functions install: cannot write the driver");
}

// "B:D.F" with a bus up to 255, a device up to 31, a function up to 7.
std::optional<std::array<std::uint32_t, 3>> pciAddress(const std::string& s) {
  // For "0:3.1" the colon is at 1 and the dot at 3, so the device is the one character between
  // them. A dot before the colon is refused first, since the length computed for the device would
  // wrap around. Surplus separators end up inside a part and are refused by number().
  const auto colon = s.find(':'), dot = s.find('.');
  if (colon == std::string::npos || dot == std::string::npos || dot < colon) return std::nullopt;
  auto b = number(s.substr(0, colon), 0xFF);
  auto d = number(s.substr(colon + 1, dot - colon - 1), 0x1F);
  auto f = number(s.substr(dot + 1), 7);
  if (!b || !d || !f) return std::nullopt;
  return std::array<std::uint32_t, 3>{*b, *d, *f};
}

// Reads the digits as a row of bytes, not as one number: "2210ab12" gives 22 10 AB 12 in that
// order. A leading 0x is dropped, and an empty or odd-length text is refused.
std::optional<std::vector<std::uint8_t>> hexBytes(const std::string& s) {
  std::string digits = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? s.substr(2) : s;
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    // Both characters are checked before conversion because stoul would accept "+5", stop early in
    // "5g" and throw on "zz". The cast matters as well, since isxdigit must not be given a
    // negative char.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

// The simulated function's whole space; a missing function starts as 256 zero bytes.
std::vector<std::uint8_t> pciSpace(const std::array<std::uint32_t, 3>& f) {
  // Allocated at the largest size and filled with zeros, then cut down to the bytes that could be
  // read.
  std::vector<std::uint8_t> space(hw::kPciConfigSpaceMax);
  std::uint32_t size = 0;
  // The file's length is the space's: read as far as it goes.
  while (size < space.size() && hw::readPciConfig(f[0], f[1], f[2], size, std::span(space.data() + size, 1)) == 0)
    ++size;
  // No readable byte means that the function does not exist yet, and the untouched zeros become
  // its first 256 bytes.
  space.resize(size == 0 ? 256 : size);
  return space;
}

int cmdPci(const Args& a) {
  if (a.size() < 3) return usageError("hw pci write|class|show|remove B:D.F ...");
  const auto f = pciAddress(a[2]);
  if (!f) return usageError("hw pci: not a bus:device.function: " + a[2]);
  // Checked ahead of the commands, so show is refused on real hardware too, not just the ones that
  // write.
  if (hw::backend() != hw::Backend::Simulated) return fail("hw pci: the root uses the real hardware");
  // Remove and show are dealt with before pciSpace() is called, because for them a missing
  // function is an error, while write and class create it.
  if (a[1] == "remove" && a.size() == 3)
    return hw::removeSimulatedPciFunction((*f)[0], (*f)[1], (*f)[2]) == 0 ? 0 : fail("hw pci: no such function");
  if (a[1] == "show" && a.size() == 3) {
    // Counts the readable bytes here and does not use pciSpace(), which would present a missing
    // function as 256 zero bytes.
    std::vector<std::uint8_t> space(hw::kPciConfigSpaceMax);
    std::uint32_t size = 0;
    while (size < space.size() && hw::readPciConfig((*f)[0], (*f)[1], (*f)[2], size, std::span(space.data() + size, 1)) == 0)
      ++size;
    if (size == 0) return fail("hw pci: no such function", 3);
    static const char* digits = "0123456789abcdef";
    for (std::uint32_t row = 0; row < size; row += 16) {
      char offset[16];
      // Three hex digits are enough, as the last row of a 4096-byte space starts at ff0.
      std::snprintf(offset, sizeof offset, "%03x", row);
      std::cout << offset << ':';
      // The smaller bound keeps the last row inside the space if its size is not a multiple of 16.
      for (std::uint32_t i = row; i < std::min(size, row + 16); ++i)
        std::cout << ' ' << digits[space[i] >> 4] << digits[space[i] & 15];
      std::cout << '\n';
    }
    return 0;
  }
  std::vector<std::uint8_t> space = pciSpace(*f);
  if (a[1] == "write" && a.size() == 5) {
    const auto offset = number(a[3], hw::kPciConfigSpaceMax - 1);
    const auto bytes = hexBytes(a[4]);
    if (!offset || !bytes) return usageError("hw pci write B:D.F OFFSET HEXBYTES");
    // The sum is the end of the write: one byte at 0xFFF ends at 4096 and passes, two bytes end at
    // 4097 and are refused. The offset is at most 4095 here.
    if (*offset + bytes->size() > hw::kPciConfigSpaceMax) return usageError("hw pci write: past the 4096 bytes");
    // A space that is too small grows to 256 or straight to 4096 bytes, with zeros in the new
    // part. One byte at offset 256 needs 257 and so gives 4096. A space that is large enough keeps
    // its size.
    if (space.size() < *offset + bytes->size()) space.resize(*offset + bytes->size() <= 256 ? 256 : hw::kPciConfigSpaceMax);
    std::copy(bytes->begin(), bytes->end(), space.begin() + *offset);
  } else if (a[1] == "class" && a.size() == 4) {
    // Base class, subclass and programming interface as one number: 0x020000 a network controller.
    const auto code = number(a[3], 0xFFFFFF);
    if (!code) return usageError("hw pci class B:D.F 0xBBSSPP");
    // The programming interface has the lowest address and the base class the highest, so 0x0C0330
    // is stored as 30 03 0C.
    space[0x09] = static_cast<std::uint8_t>(*code & 0xFF);
    space[0x0A] = static_cast<std::uint8_t>(*code >> 8 & 0xFF);
    space[0x0B] = static_cast<std::uint8_t>(*code >> 16);
  } else {
    return usageError("hw pci: unknown command: " + a[1]);
  }
  // Both commands store the whole space, so the bytes they did not change are written back as they
  // were read.
  return hw::setSimulatedPciConfig((*f)[0], (*f)[1], (*f)[2], space) == 0 ? 0 : fail("hw pci: cannot write the function");
}

int cmdFunctions(const Args& a) {
  if (a.size() < 2) return usageError("hw functions install|remove|show");
  if (a[1] == "install") return cmdFunctionsInstall(a);
  if (a[1] == "remove" && a.size() == 2) return hw::removeSimulatedDeviceFunctionDriver() == 0 ? 0 : fail("cannot remove");
  if (a[1] == "show" && a.size() == 2) {
    // Reads the stored driver without opening it as a device, so showing it adds no request to the
    // log.
    auto d = hw::simulatedDeviceFunctionDriver();
    if (!d) return fail("no device-function driver", 3);
    // The cast makes the state print as a number; a std::uint8_t would be written as a character.
    for (std::size_t i = 0; i < d->states.size(); ++i)
      std::cout << "function\t" << i << "\tstate=" << static_cast<unsigned>(d->states[i]) << '\n';
    // The requests follow in the order of the log, as in "request", a tab and "on 1".
    for (const auto& s : d->switchLog) std::cout << "request\t" << s << '\n';
    return 0;
  }
  return usageError("hw functions: unknown command: " + a[1]);
}

// The group word "hw" is no longer in the list, so the first word here is the command. The words
// are passed on whole, which is why the functions above count from index 1 or 2.
int handle(const Args& a) {
  if (a.empty()) return usageError("hw: devices|device|functions|pci");
  if (a[0] == "devices" && a.size() == 2 && a[1] == "list") {
    for (const auto& d : hw::listDevices(false)) printDevice(d);
    return 0;
  }
  if (a[0] == "device") return cmdDevice(a);
  if (a[0] == "functions") return cmdFunctions(a);
  if (a[0] == "pci") return cmdPci(a);
  return usageError("hw: unknown command: " + a[0]);
}

// Constructed during static initialisation with the command word, the help text and the handler,
// so nothing in this code calls handle by name. The text repeats the keys, defaults and limits
// that cmdDeviceAdd, functionEntry and cmdPci enforce, and has to be changed together with them.
ToolCommandGroup g("hw",
                   "  hw devices list                    one line per simulated device node\n"
                   "  hw device add INSTANCE key=value.. parent, enumerator, description, friendly, pdo, class ({GUID}),\n"
                   "                                     bus, address, flags, hwid (repeatable), present (0|1)\n"
                   "  hw device remove INSTANCE          remove a device node\n"
                   "  hw device enable|disable PDO       clear or set the disabled flag of a device\n"
                   "  hw functions install ENTRY...      a device-function driver with one function per ENTRY:\n"
                   "                                     C:L[:S]  a PCI function (kind 0) of class word C (base class\n"
                   "                                              *256+subclass) at location L (bus*256+device*8\n"
                   "                                              +function), state S (default 0)\n"
                   "                                     class=C,kind=K,location=L,controller=N,address1=N,address2=N,\n"
                   "                                     state=S  any kind: 0 PCI function, 1 two levels below the\n"
                   "                                              controller N, 2 its first child, 3 USB port address1\n"
                   "                                              of the controller N (all but class default to 0)\n"
                   "  hw functions remove                no device-function driver\n"
                   "  hw functions show                  state bytes and the on/off requests so far\n"
                   "  hw pci write B:D.F OFFSET HEX      write bytes (hex digits, 2 per byte) into the configuration\n"
                   "                                     space of simulated PCI function bus:device.function (a new\n"
                   "                                     function starts as 256 zero bytes)\n"
                   "  hw pci class B:D.F 0xBBSSPP        set its base class, subclass and programming interface\n"
                   "  hw pci show B:D.F                  its configuration space in hex\n"
                   "  hw pci remove B:D.F                remove the simulated function\n",
                   &handle);

}  // namespace
}  // namespace tool
