/*
 * Keeps a simulated device tree and a simulated device-function driver as two text files under the
 * root's hardware directory. Nothing is cached: a query parses the file again, and an edit parses
 * it, changes the copy and writes the whole file back. Edits hold a StoreLock from read to write,
 * so processes don't overwrite each other's changes. The file helpers take no lock themselves,
 * because a second StoreLock taken while one is held would wait for the first forever. Tree
 * queries go without it and rely on replaceFile's rename to see a complete file.
 */
#include "platform/hw/devices.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/core/text.h"
#include "platform/hw/backend.h"
#include "platform/hw/hw_store.h"

namespace fs = std::filesystem;

namespace plat::hw {
namespace {

// A failure to create the directory is dropped here and shows up later, as a missing file on
// reading or an error from replaceFile on writing.
fs::path devicesDir() {
  fs::path dir = hwDir() / "devices";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}
fs::path treeFile() { return devicesDir() / "tree"; }
fs::path driverFile() { return devicesDir() / "function-driver"; }

// Keeps empty parts, also at the end. readTree needs this: the line of a device without hardware
// ids ends in a tab and must still count 12 fields.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Nothing is escaped in the tree file, so a tab or line break inside a text would shift the fields
// after it. A semicolon matters just in hardware ids, which share one field.
bool cleanText(std::u16string_view s, bool allowSemicolon) {
  return std::none_of(s.begin(), s.end(), [&](char16_t c) {
    return c == u'\t' || c == u'\n' || c == u'\r' || (!allowSemicolon && c == u';');
  });
}

std::string optNumber(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }
// stoul throws when it finds no number; the catch turns that into a missing value, so a bad number
// costs one field and not the whole tree.
std::optional<std::uint32_t> parseOpt(const std::string& s) {
  if (s == "-" || s.empty()) return std::nullopt;
  try {
    return static_cast<std::uint32_t>(std::stoul(s));
  } catch (...) {
    return std::nullopt;
  }
}

// The field order here must match the indexes in readTree, and a new field also changes the count
// of 12 checked there.
std::string toLine(const DeviceNode& d) {
  std::string ids;
  for (std::size_t i = 0; i < d.hardwareIds.size(); ++i) {
    if (i) ids += ';';
    ids += toUtf8(d.hardwareIds[i]);
  }
  std::ostringstream line;
  line << toUtf8(d.instanceId) << '\t' << toUtf8(d.parentId) << '\t' << (d.present ? 1 : 0) << '\t'
       << toUtf8(d.enumerator) << '\t' << toUtf8(d.description) << '\t' << toUtf8(d.friendlyName) << '\t'
       << toUtf8(d.pdoName) << '\t' << guidToString(d.classGuid) << '\t' << optNumber(d.busNumber) << '\t'
       << optNumber(d.address) << '\t' << d.configFlags << '\t' << ids << '\n';
  return line.str();
}

std::vector<DeviceNode> readTree() {
  std::vector<DeviceNode> out;
  auto text = detail::readWholeFile(treeFile());
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto f = split(line, '\t');
    // A line with another field count is skipped whole, so that no node is filled from shifted
    // fields.
    if (f.size() != 12) continue;
    DeviceNode d;
    d.instanceId = toUtf16(f[0]);
    d.parentId = toUtf16(f[1]);
    d.present = f[2] == "1";
    d.enumerator = toUtf16(f[3]);
    d.description = toUtf16(f[4]);
    d.friendlyName = toUtf16(f[5]);
    d.pdoName = toUtf16(f[6]);
    d.classGuid = parseGuid(f[7]).value_or(GUID{});
    d.busNumber = parseOpt(f[8]);
    d.address = parseOpt(f[9]);
    d.configFlags = parseOpt(f[10]).value_or(0);
    // Splitting an empty field would yield one empty id instead of none.
    if (!f[11].empty())
      for (auto& id : split(f[11], ';')) d.hardwareIds.push_back(toUtf16(id));
    out.push_back(std::move(d));
  }
  return out;
}

ErrorCode writeTree(const std::vector<DeviceNode>& devices) {
  std::string text;
  for (const auto& d : devices) text += toLine(d);
  return detail::replaceFile(treeFile(), text);
}

// Writes two digits per byte, high half first, so 0x2F becomes "2F". No bytes become "-", which
// parseBytes turns back into an empty block.
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s.empty() ? "-" : s;
}
std::vector<std::uint8_t> parseBytes(const std::string& s) {
  std::vector<std::uint8_t> out;
  if (s == "-") return out;
  // A pair that isn't hexadecimal becomes 0 instead of being dropped, so later bytes keep their
  // position; in `states` that position is the device function index.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    auto v = detail::parseHex(s.substr(i, 2));
    out.push_back(static_cast<std::uint8_t>(v.value_or(0)));
  }
  return out;
}

// The file's existence is what makes the driver present; without it the result is nullopt. Cutting
// at the first space alone splits "switch on 3" into the key "switch" and the value "on 3".
// Unknown keys are ignored, and repeated "fail" and "switch" lines add up in file order.
std::optional<SimulatedDeviceFunctionDriver> readDriver() {
  auto text = detail::readWholeFile(driverFile());
  if (!text) return std::nullopt;
  SimulatedDeviceFunctionDriver d;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "info") d.info = parseBytes(value);
    else if (key == "table") d.table = parseBytes(value);
    else if (key == "states") d.states = parseBytes(value);
    else if (key == "stuck") d.stuck = value == "1";
    else if (key == "fail") d.failing.push_back(static_cast<std::uint32_t>(detail::parseHex(value).value_or(0)));
    else if (key == "switch") d.switchLog.push_back(value);
  }
  return d;
}

ErrorCode writeDriver(const SimulatedDeviceFunctionDriver& d) {
  std::ostringstream out;
  out << "info " << hexBytes(d.info) << "\ntable " << hexBytes(d.table) << "\nstates " << hexBytes(d.states)
      << "\nstuck " << (d.stuck ? 1 : 0) << '\n';
  // Codes go out in hexadecimal because readDriver reads them with parseHex.
  for (auto code : d.failing) out << "fail " << std::hex << code << std::dec << '\n';
  for (const auto& s : d.switchLog) out << "switch " << s << '\n';
  return detail::replaceFile(driverFile(), out.str());
}

// The caller must have checked that 4 bytes are there; they are taken in the host's byte order.
std::uint32_t readU32(std::span<const std::uint8_t> in) {
  std::uint32_t v = 0;
  std::memcpy(&v, in.data(), 4);
  return v;
}
void writeU32(std::span<std::uint8_t> out, std::uint32_t v) { std::memcpy(out.data(), &v, 4); }

}  // namespace

std::vector<DeviceNode> listDevices(bool presentOnly) {
  auto all = readTree();
  if (presentOnly) std::erase_if(all, [](const DeviceNode& d) { return !d.present; });
  return all;
}

std::optional<DeviceNode> findDevice(std::u16string_view instanceId) {
  for (auto& d : readTree())
    if (d.instanceId == instanceId) return d;
  return std::nullopt;
}

// An empty id selects the nodes directly under the tree's root.
std::vector<DeviceNode> childrenOf(std::u16string_view instanceId) {
  auto all = readTree();
  std::erase_if(all, [&](const DeviceNode& d) { return d.parentId != instanceId; });
  return all;
}

// The whole list is checked before anything is written, so a rejected one leaves the stored tree
// as it was. A parentId that names no listed node is accepted.
ErrorCode setSimulatedDevices(const std::vector<DeviceNode>& devices) {
  std::vector<std::u16string_view> seen;
  for (const auto& d : devices) {
    if (d.instanceId.empty() || std::find(seen.begin(), seen.end(), d.instanceId) != seen.end())
      return kErrorInvalidParameter;
    seen.push_back(d.instanceId);
    for (auto s : {std::u16string_view(d.instanceId), std::u16string_view(d.parentId),
                   std::u16string_view(d.enumerator), std::u16string_view(d.description),
                   std::u16string_view(d.friendlyName), std::u16string_view(d.pdoName)})
      if (!cleanText(s, true)) return kErrorInvalidParameter;
    // An empty id would not survive storage: a single one is written as an empty field, which
    // readTree takes for no ids.
    for (const auto& id : d.hardwareIds)
      if (!cleanText(id, false) || id.empty()) return kErrorInvalidParameter;
  }
  detail::StoreLock lock;
  return writeTree(devices);
}

// An empty pdoName matches nothing; otherwise it would hit every node whose name is unreadable.
ErrorCode setSimulatedConfigFlagsByPdo(std::u16string_view pdoName, std::uint32_t flags) {
  detail::StoreLock lock;
  auto all = readTree();
  bool found = false;
  for (auto& d : all)
    if (!pdoName.empty() && d.pdoName == pdoName) {
      d.configFlags = flags;
      found = true;
    }
  if (!found) return kErrorFileNotFound;
  return writeTree(all);
}

ErrorCode setSimulatedDeviceEnabledByPdo(std::u16string_view pdoName, bool enabled) {
  detail::StoreLock lock;
  auto all = readTree();
  bool found = false;
  for (auto& d : all)
    if (!pdoName.empty() && d.pdoName == pdoName) {
      // Touches bit 0 alone: flags 0x4 become 0x5 when disabled and 0x4 again when enabled.
      d.configFlags = enabled ? d.configFlags & ~kConfigFlagDisabled : d.configFlags | kConfigFlagDisabled;
      found = true;
    }
  if (!found) return kErrorFileNotFound;
  return writeTree(all);
}

// Removes this node alone; its children stay in the tree with their parentId unchanged.
ErrorCode removeSimulatedDevice(std::u16string_view instanceId) {
  detail::StoreLock lock;
  auto all = readTree();
  const auto before = all.size();
  std::erase_if(all, [&](const DeviceNode& d) { return d.instanceId == instanceId; });
  if (all.size() == before) return kErrorFileNotFound;
  return writeTree(all);
}

GUID deviceFunctionInterfaceClass() { return guidLiteral("{73308C4E-4FE1-41C8-83F0-48C9EEC119D6}"); }

// The returned object holds no state, as control reads the driver file on each request. A driver
// removed after opening therefore makes later requests fail with kErrorInvalidHandle.
std::unique_ptr<DeviceFunctionDriver> DeviceFunctionDriver::open(ErrorCode* error) {
  // No real backend exists; only the simulated driver of the root.
  std::error_code ec;
  if (!fs::exists(driverFile(), ec)) {
    if (error) *error = kErrorNoMoreItems;
    return nullptr;
  }
  if (error) *error = kErrorSuccess;
  return std::unique_ptr<DeviceFunctionDriver>(new DeviceFunctionDriver());
}

ErrorCode DeviceFunctionDriver::control(std::uint32_t code, std::span<const std::uint8_t> in,
                                        std::span<std::uint8_t> out, std::uint32_t* returned) {
  detail::StoreLock lock;
  auto d = readDriver();
  if (!d) return kErrorInvalidHandle;
  // Tested before the request is looked at, so a failing on or off request neither changes a state
  // nor enters the log.
  if (std::find(d->failing.begin(), d->failing.end(), code) != d->failing.end()) return kErrorGenFailure;
  auto answerWord = [&](std::uint32_t v) -> ErrorCode {
    if (out.size() < 4) return kErrorInsufficientBuffer;
    writeU32(out, v);
    if (returned) *returned = 4;
    return kErrorSuccess;
  };
  auto answerBlock = [&](const std::vector<std::uint8_t>& block) -> ErrorCode {
    if (out.size() < block.size()) return kErrorMoreData;
    std::copy(block.begin(), block.end(), out.begin());
    if (returned) *returned = static_cast<std::uint32_t>(block.size());
    return kErrorSuccess;
  };
  switch (code) {
    case kIoctlDfInfoSize:
      return answerWord(static_cast<std::uint32_t>(d->info.size()));
    case kIoctlDfInfo:
      return answerBlock(d->info);
    case kIoctlDfTableSize:
      return answerWord(static_cast<std::uint32_t>(d->table.size()));
    case kIoctlDfTable:
      return answerBlock(d->table);
    case kIoctlDfOn:
    case kIoctlDfOff:
    case kIoctlDfState: {
      if (in.size() < 4) return kErrorInvalidParameter;
      const std::uint32_t index = readU32(in);
      if (index >= d->states.size()) return kErrorInvalidParameter;
      std::uint8_t state = d->states[index];
      if (code == kIoctlDfState) return answerWord(state);
      const bool on = code == kIoctlDfOn;
      // Switching changes bit 0 and keeps the others: state 0x02 becomes 0x03 on "on" and 0x02
      // again on "off".
      const std::uint8_t next = on ? static_cast<std::uint8_t>(state | 1u) : static_cast<std::uint8_t>(state & ~1u);
      d->switchLog.push_back((on ? "on " : "off ") + std::to_string(index));
      // A stuck driver still logs the request and answers with the requested state; just a later
      // state request shows that nothing changed.
      if (!d->stuck) d->states[index] = next;
      if (ErrorCode e = writeDriver(*d)) return e;
      return answerWord(next);
    }
    default:
      return kErrorInvalidFunction;
  }
}

std::optional<SimulatedDeviceFunctionDriver> simulatedDeviceFunctionDriver() {
  detail::StoreLock lock;
  return readDriver();
}

ErrorCode setSimulatedDeviceFunctionDriver(const SimulatedDeviceFunctionDriver& driver) {
  detail::StoreLock lock;
  return writeDriver(driver);
}

// Removing a driver that isn't there succeeds, since fs::remove reports no error for a missing
// file.
ErrorCode removeSimulatedDeviceFunctionDriver() {
  detail::StoreLock lock;
  std::error_code ec;
  fs::remove(driverFile(), ec);
  return ec ? kErrorAccessDenied : kErrorSuccess;
}

}  // namespace plat::hw
