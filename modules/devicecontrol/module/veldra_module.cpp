// The device-control module library: one visible module per device class
// with the device functions and Plug and Play devices of that class as
// on/off properties, and 13 hidden class-state modules holding per-class
// defaults.
//
// The registry is built once by KYMInitializeContainer and only read until
// KYMUninitializeContainer, so descriptor queries (which arrive without the
// engine's profiles lock) take no lock and never write a stored record.
// stateMutex guards the state bytes and the class states.
#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ky_module.h"
#include "modules/devicecontrol/hal/system_accessor.h"
#include "modules/devicecontrol/module/device_tables.h"
#include "modules/devicecontrol/module/discovery.h"
#include "modules/devicecontrol/module/switching.h"
#include "modules/devicecontrol/processorpower/pstate_table.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/hw/devices.h"
#include "reservation/client/cv_client_module.h"

using namespace veldra;
namespace rm = ResourceManagement;

// Turns the machine's device functions and Plug and Play devices into engine modules, groups and
// on/off properties, and carries out the switches the engine asks for. KYMInitializeContainer has
// startUp read the driver, scan the devices, reserve the functions and build a Container, which
// then becomes gContainer; without one, lookups find nothing. Queries resolve GUIDs to a stored
// record and copy from it. A set request switches hardware only for the active profile under the
// current power type: device functions go through the driver, Plug and Play devices through
// ChangeDriverState, which starts an outside program.
KY_EXPORT std::int32_t ChangeDriverState(const char16_t* deviceId, std::int32_t on);

namespace {

constexpr std::uint32_t kLogGroup = 32;
constexpr std::uint32_t kSwitchLogGroup = 33;

// One switchable device, or the single property of a class-state group. tableIndex is the function
// number sent to the driver for device functions and the class index for class states. In state
// the low seven bits are the on/off value and bit 7 means not offered. entry supplies the class
// word used to find per-class defaults, and deviceId stays empty unless source is 1.
struct PropertyRecord {
  _KYMPropertyInfo info{};
  std::uint8_t tableIndex = 0;
  std::uint8_t state = 0;
  DeviceEntry entry{};
  std::uint32_t source = 0;  // 0 device function or class state, 1 Plug and Play device
  std::u16string deviceId;
  std::uint32_t defaultValue = 1;
};

struct GroupEntry {
  _KYMGroupInfo info{};
  std::vector<PropertyRecord> properties;
};

// Properties sit in a vector, while modules and groups sit in maps ordered by GuidBytesLess. That
// order is what the ByIndex exports expose, so changing the comparison renumbers modules and
// groups for callers.
struct ModuleEntry {
  _KYMModuleInfo info{};
  std::map<GUID, GroupEntry, GuidBytesLess> groups;
};

// What one start-up produces. modules is complete before the container is published in gContainer,
// and while it is published just the state bytes and the class-state arrays change.
// deviceFunctionCount is set together with reserved, so it is at least 1 whenever the release code
// computes the last function as count - 1.
struct Container {
  const KYEngineCallbacks* engine = nullptr;
  std::map<GUID, ModuleEntry, GuidBytesLess> modules;
  std::unique_ptr<plat::hw::DeviceFunctionDriver> driver;
  HardwareAccessors hw;
  std::uint32_t deviceFunctionCount = 0;
  bool reserved = false;
  std::array<std::uint32_t, kCategoryCount> categoryCounters{};
  std::mutex stateMutex;  // guards every PropertyRecord::state and both class-state arrays
  std::array<std::uint32_t, kClassCount> classStatesDf{};
  std::array<std::uint32_t, kClassCount> classStatesPnp{};
};

std::unique_ptr<Container> gContainer;
// The engine the processor power-state library reports to (it has no
// container of its own to reach the engine through).
std::atomic<const KYEngineCallbacks*> gPStateLogEngine{nullptr};
// Library-wide reservation of the device functions; released at unload at the latest.
rm::ResourceLockList gReservations(100);

// Fetches a string from the engine. A missing callback, a failed call and an empty string come
// back alike as empty, which is what textOr and the name fallbacks test for. The buffer has one
// character more than the engine is told about, and that last one is cleared afterwards, so the
// result is terminated even if the engine fills the rest.
std::u16string text(const KYEngineCallbacks* engine, std::uint32_t id) {
  if (!engine || !engine->EngineGetLocalizedString) return {};
  char16_t buffer[KY_DESCRIPTION_CHARS + 1] = {};
  if (engine->EngineGetLocalizedString(id, nullptr, buffer, KY_DESCRIPTION_CHARS) != STATUS_OK) return {};
  buffer[KY_DESCRIPTION_CHARS] = 0;
  return buffer;
}

std::u16string textOr(const KYEngineCallbacks* engine, std::uint32_t id, std::u16string_view fallback) {
  auto t = text(engine, id);
  return t.empty() ? std::u16string(fallback) : t;
}

void log(const KYEngineCallbacks* engine, std::uint32_t group, std::uint32_t level, const std::u16string& message) {
  if (engine && engine->EngineAddLogEntry) engine->EngineAddLogEntry(group, level, message.c_str());
}

void pstateLog(const char* message) { log(gPStateLogEngine.load(), kLogGroup, 2, plat::toUtf16(message)); }

_KYMModuleInfo moduleTemplate() {
  _KYMModuleInfo m{};
  plat::copyToFixed(m.info.moduleName, u"Veldra Module ");
  plat::copyToFixed(m.info.moduleDescription, u"Devices that can be controlled through Veldra");
  m.info.moduleClass = 1;
  m.info.moduleSubClass = 0x00FF0000;
  m.engineKeepsValues = 1;
  m.applyAfterResume = 1;
  return m;
}

_KYMGroupInfo groupInfo(const KYEngineCallbacks* engine, const GUID& id) {
  _KYMGroupInfo g{};
  const bool df = id == kDeviceFunctionGroup;
  plat::copyToFixed(g.info.groupName,
                    textOr(engine, df ? kDfGroupName : kPnpGroupName, u"Default Group"));
  plat::copyToFixed(g.info.groupDescription, textOr(engine, df ? kDfGroupDescription : kPnpGroupDescription,
                                                    u"The one and only one group in this module"));
  g.info.groupId = id;
  g.applyValues = 1;
  return g;
}

_KYMPropertyInfo classStatePropertyTemplate(const GUID& id) {
  _KYMPropertyInfo p{};
  plat::copyToFixed(p.info.propertyName, u"Device Class State");
  plat::copyToFixed(p.info.propertyDescription, u"Whether devices of this class are On, Off, or Ignored.");
  p.info.propertyId = id;
  p.info.propertyType = KY_UINT32;
  p.info.possibleValuesCount = 3;
  p.info.minValue.type = p.info.maxValue.type = p.info.stepValue.type = KY_UINT32;
  p.applyValues = 1;
  return p;
}

std::u16string categoryText(const KYEngineCallbacks* engine, std::uint8_t baseClass) {
  return text(engine, kCategories[categoryOf(baseClass)].textId);
}

// ---------------------------------------------------------------------------
// Start-up.

std::vector<ClassCodeEntry> readClassList(const KYEngineCallbacks* engine) {
  // Looks for the folder in the registry first and falls back to the engine's init-data path. A
  // list that cannot be found, read or parsed gives an empty result and does not stop start-up;
  // discovery then runs without a list.
  std::u16string folder;
  KYRegistryRoot root{};
  char16_t subKey[261] = {};
  if (engine->EngineGetRegistryRoot2 && engine->EngineGetRegistryRoot2(&root, subKey, 260) == 1) {
    subKey[260] = 0;
    const auto hive = root == KY_HKEY_CURRENT_USER ? plat::reg::Hive::User : plat::reg::Hive::Machine;
    if (auto v = plat::reg::readString(hive, subKey, u"DefaultClassGuidToClassCodeListPath"))
      folder = v->substr(0, 260);
  }
  if (folder.empty() && engine->EngineGetDefaultInitDataPath) {
    char16_t buffer[261] = {};
    if (engine->EngineGetDefaultInitDataPath(buffer, 260) == 1) {
      buffer[260] = 0;
      folder = buffer;
    }
  }
  // The folder must already end in a separator, since the name is appended as is. The name has 20
  // characters, so a folder of 240 still fits the limit of 260 and one of 241 gives an empty list.
  const std::u16string path = folder + u"GuidToClassCodes.txt";
  if (folder.empty() || path.size() > 260) return {};  // no folder, or a path that does not fit
  std::ifstream in(plat::toUtf8(path), std::ios::binary);
  if (!in) return {};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  try {
    return parseClassList(bytes.str());
  } catch (...) {
    return {};
  }
}

// The driver's table; empty when a request fails.
std::vector<DeviceEntry> readDriverTable(plat::hw::DeviceFunctionDriver& driver) {
  // Two requests: the size, then the table. A size of zero or above 0x10000 is refused before the
  // allocation, and the buffer is cut to what the driver says it delivered, so parsing does not
  // see zero bytes that were not sent.
  std::uint32_t size = 0;
  std::uint8_t word[4] = {};
  if (driver.control(plat::hw::kIoctlDfTableSize, {}, word) != plat::kErrorSuccess) return {};
  std::memcpy(&size, word, 4);
  if (size == 0 || size > 0x10000) return {};
  std::vector<std::uint8_t> table(size);
  std::uint32_t got = 0;
  if (driver.control(plat::hw::kIoctlDfTable, {}, table, &got) != plat::kErrorSuccess) return {};
  table.resize(std::min<std::uint32_t>(got, size));
  return parseDeviceFunctionTable(table);
}

// Checks that the driver answers both information requests; the bytes themselves are thrown away.
// startUp refuses to start on false, whereas an unreadable table just leaves the functions out.
bool readDriverInfo(plat::hw::DeviceFunctionDriver& driver) {
  std::uint8_t word[4] = {};
  if (driver.control(plat::hw::kIoctlDfInfoSize, {}, word) != plat::kErrorSuccess) return false;
  std::uint32_t size = 0;
  std::memcpy(&size, word, 4);
  if (size > 0x10000) return false;
  std::vector<std::uint8_t> info(std::max<std::uint32_t>(size, 8));
  return driver.control(plat::hw::kIoctlDfInfo, {}, std::span<std::uint8_t>(info.data(), size)) ==
         plat::kErrorSuccess;
}

// Scans the Plug and Play devices while holding the PCI configuration ports, address at 0xCF8 and
// data at 0xCFC. The two form one access, a write to the first selecting what the second reads, so
// another user in between would give wrong values. If the lock is refused the scan goes ahead
// anyway. Without a PCI accessor each read reports failure.
PnpDiscovery discoverPnp(Container& c, const std::vector<ClassCodeEntry>& classes) {
  rm::ResourceLockList ports(100);
  const rm::IOProperty data{0xCFC, 4}, address{0xCF8, 4};
  ports.append(data, rm::LockType::EXCLUSIVE);
  ports.append(address, rm::LockType::EXCLUSIVE);
  const bool locked = ports.lock() == rm::CV_STATUS::SUCCESS;
  PCI* pci = c.hw.pci.get();
  PnpDiscovery found = enumeratePnpDevices(classes, [pci](std::uint32_t b, std::uint32_t d, std::uint32_t f,
                                                          std::uint32_t reg, std::uint32_t* v) {
    return pci && pci->Read(b, d, f, reg, v);
  });
  if (locked) {
    ports.unlock();
    ports.remove(data);
    ports.remove(address);
  }
  return found;
}

// Working entry used during start-up. naming counts for device functions and pnp for the other
// devices; pnp points into the discovery result, which has to outlive the table. addProperty
// copies the strings it needs, so the finished records do not depend on either.
struct TableSlot {
  DeviceEntry entry;
  std::uint8_t state = 0;
  bool deviceFunction = false;
  Naming naming;
  const PnpProperty* pnp = nullptr;
};

void addProperty(Container& c, const TableSlot& slot, std::uint8_t tableIndex) {
  const KYEngineCallbacks* engine = c.engine;
  const std::size_t category = categoryOf(slot.entry.baseClass);
  // Numbers 0 to 255 are handed out; the 257th property of a category is left out, as its number
  // would wrap to 0 and repeat an id.
  if (c.categoryCounters[category] > 0xFF) return;  // the running number is one byte
  const std::u16string catText = categoryText(engine, slot.entry.baseClass);

  PropertyRecord r;
  r.tableIndex = tableIndex;
  r.state = slot.state;
  r.entry = slot.entry;
  r.source = slot.deviceFunction ? 0 : 1;
  std::u16string name, description;
  if (slot.deviceFunction) {
    if (slot.naming.named) {
      name = slot.naming.name.empty() ? catText : slot.naming.name;
      description = slot.naming.description.empty() ? name : slot.naming.description;
    } else {
      name = catText;
      description = text(engine, kDefaultDescriptionText);
    }
  } else {
    r.deviceId = slot.pnp->deviceId;
    name = slot.pnp->name;
    description = slot.pnp->description;
  }
  auto& p = r.info;
  plat::copyToFixed(p.info.propertyName, name);
  plat::copyToFixed(p.info.propertyDescription, description);
  p.info.propertyId = kCategories[category].propertyBase;
  // In category 2, an Ethernet device found first gets 0 and a wireless one found next gets 1,
  // though they go to different modules. The number depends on discovery order, so a changed set
  // of devices can move an id to another device.
  p.info.propertyId.Data4[7] = static_cast<std::uint8_t>(c.categoryCounters[category]++);
  p.info.propertyType = KY_UINT32;
  p.info.isReadOnly = (slot.state >> 7) & 1u;
  p.info.possibleValuesCount = 2;
  p.info.minValue.type = p.info.maxValue.type = p.info.stepValue.type = KY_UINT32;
  plat::copyToFixed(p.info.unitsString, u"Power");
  p.applyValues = 1;

  const GUID moduleId = deviceModuleGuid(slot.entry);
  // The first device of a class creates the module, and later ones join it. moduleSubClass holds
  // the class word as the upper part of a 24-bit class code: 0x0280 << 8 = 0x028000.
  auto [it, inserted] = c.modules.try_emplace(moduleId);
  if (inserted) {
    auto& m = it->second.info;
    m = moduleTemplate();
    if (!catText.empty()) plat::copyToFixed(m.info.moduleName, catText);
    m.info.moduleId = moduleId;
    m.info.moduleSubClass = std::uint32_t{slot.entry.classWord()} << 8;
    m.moduleHidden = 0;
    m.allProfilesAware = 1;
    m.engineKeepsValues = 1;
  }
  const GUID groupId = slot.deviceFunction ? kDeviceFunctionGroup : kPnpGroup;
  auto& group = it->second.groups[groupId];
  group.info = groupInfo(engine, groupId);
  group.properties.push_back(std::move(r));
}

// Adds one hidden module per class with a Plug and Play group and a device-function group, one
// three-way property in each. They are added without asking which devices exist, so a machine with
// no devices still has them. Both state arrays start at Ignore, which leaves device defaults
// alone.
void addClassStateModules(Container& c) {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    c.classStatesDf[i] = kClassIgnore;
    c.classStatesPnp[i] = kClassIgnore;
    ModuleEntry m;
    m.info = moduleTemplate();
    const std::u16string name = text(c.engine, kClasses[i].textId);
    plat::copyToFixed(m.info.info.moduleName, name);
    plat::copyToFixed(m.info.info.moduleDescription, name);
    m.info.info.moduleId = classStateModuleGuid(i);
    m.info.info.moduleSubClass = 0;
    m.info.moduleHidden = 1;
    m.info.allProfilesAware = 1;
    m.info.engineKeepsValues = 1;
    m.info.applyAfterResume = 1;
    m.info.reserved = 1;
    for (const GUID& groupId : {kPnpGroup, kDeviceFunctionGroup}) {
      GroupEntry g;
      g.info = groupInfo(c.engine, groupId);
      PropertyRecord r;
      r.info = classStatePropertyTemplate(groupId == kPnpGroup ? kClassStatePnpProperty : kClassStateDfProperty);
      // Here the index is the position in kClasses and so in the class-state arrays, not a
      // function number for the driver.
      r.tableIndex = static_cast<std::uint8_t>(i);
      r.entry.setClassWord(static_cast<std::uint16_t>(kClasses[i].classCode >> 8));
      g.properties.push_back(std::move(r));
      m.groups.emplace(groupId, std::move(g));
    }
    c.modules.emplace(m.info.info.moduleId, std::move(m));
  }
}

// Builds the whole container; null when start-up fails (everything made so
// far is released on the way out).
std::unique_ptr<Container> startUp(const KYEngineCallbacks* engine) {
  auto c = std::make_unique<Container>();
  c->engine = engine;
  // Each refusal says why: the engine drops the library without a word, and
  // the device pages are simply gone.
  const auto refuse = [engine](const std::string& why) {
    log(engine, kLogGroup, 4, u"[VeldraModule] not started: " + plat::toUtf16(why));
    return nullptr;
  };
  // The reservation client comes first because both the port lock in discoverPnp and the function
  // lock below go through it. A client that is already initialised, as after an earlier start-up,
  // is used as it is.
  if (!rm::ResourceManager::isInitalized()) {
    const auto init = rm::ResourceManager::initalizeResourceManager();
    if (init != rm::CV_STATUS::SUCCESS)
      return refuse("the reservation service does not answer CV.Init (status " +
                    std::to_string(static_cast<int>(init)) + "); is ORV Calvane running?");
  }
  if (!CreateHardwareAccessors(c->hw) || !c->hw.pci || !c->hw.topology)
    return refuse("the hardware accessors cannot be created (no hardware I/O driver?)");
  const auto classes = readClassList(engine);

  std::vector<DeviceEntry> functions;
  plat::ErrorCode openError = 0;
  c->driver = plat::hw::DeviceFunctionDriver::open(&openError);
  // Having no driver is not an error: the function list stays empty and Plug and Play devices are
  // still offered.
  if (c->driver) {
    if (!readDriverInfo(*c->driver)) return refuse("the device-function driver's information cannot be read");
    functions = readDriverTable(*c->driver);
    if (functions.size() > kMaxTableEntries) functions.resize(kMaxTableEntries);
  }
  const PnpDiscovery pnp = discoverPnp(*c, classes);

  const auto n = static_cast<std::uint32_t>(functions.size());
  if (n >= 1) {
    // One range covers the whole table, so three functions reserve 0 to 2, including those the
    // driver does not offer. The n >= 1 test keeps n - 1 from wrapping.
    const rm::ZEPProperty all{0, n - 1};
    if (const auto a = gReservations.append(all, rm::LockType::EXCLUSIVE); a != rm::CV_STATUS::SUCCESS)
      return refuse("the device functions cannot be listed for reservation (status " +
                    std::to_string(static_cast<int>(a)) + ")");
    if (const auto l = gReservations.lock(); l != rm::CV_STATUS::SUCCESS) {
      // gReservations outlives this attempt, so a range whose lock failed is taken off the list
      // again; otherwise the next start-up would find it still there.
      gReservations.remove(all);
      return refuse("the reservation of the device functions was refused (status " +
                    std::to_string(static_cast<int>(l)) + ")");
    }
    c->reserved = true;
    c->deviceFunctionCount = n;
  }
  // Released again should anything below throw.
  struct ReservationGuard {
    Container* c;
    ~ReservationGuard() {
      if (!c || !c->reserved) return;
      gReservations.unlock();
      gReservations.remove(rm::ZEPProperty{0, c->deviceFunctionCount - 1});
    }
  } guard{c.get()};
  std::vector<TableSlot> table;
  std::set<std::u16string> claimed;
  // Functions go in first, and none is skipped here, so a function's table position equals its
  // number in the driver. KYMSetPropertyValue later sends that position as the function to switch;
  // filtering at this point would switch the wrong device.
  for (std::uint32_t i = 0; i < n; ++i) {
    TableSlot s;
    s.entry = functions[i];
    s.state = driverRequest(*c->driver, plat::hw::kIoctlDfState, i);
    s.deviceFunction = true;
    table.push_back(s);
  }
  // The functions are named before the devices are gone through, because naming fills claimed with
  // the devices the functions stand for. A claimed device is then left out of the table and does
  // not appear twice.
  for (auto& s : table) s.naming = nameDeviceFunction(s.entry, pnp.records, claimed);
  for (const auto& p : pnp.properties) {
    if (table.size() >= kMaxTableEntries) break;
    if (!p.deviceId.empty() && claimed.count(p.deviceId)) continue;
    TableSlot s;
    s.entry = p.entry;
    s.pnp = &p;
    table.push_back(s);
  }
  // Entries with bit 7 set keep their position and get no property: with states 0x01, 0x00 and
  // 0x80, positions 0 and 1 become properties and the first Plug and Play device has index 3.
  // Those devices have state 0 and so are not filtered.
  for (std::size_t i = 0; i < table.size(); ++i)
    if (!(table[i].state & 0x80)) addProperty(*c, table[i], static_cast<std::uint8_t>(i));
  addClassStateModules(*c);
  // Start-up succeeded, so the reservation now belongs to the container and is released by
  // KYMUninitializeContainer. Left armed, the guard would give it back on this return.
  guard.c = nullptr;
  return c;
}

// ---------------------------------------------------------------------------
// Lookups.

ModuleEntry* findModule(const GUID* module) {
  if (!gContainer || !module) return nullptr;
  auto it = gContainer->modules.find(*module);
  return it == gContainer->modules.end() ? nullptr : &it->second;
}

GroupEntry* findGroup(ModuleEntry* m, const GUID* group) {
  if (!m || !group) return nullptr;
  auto it = m->groups.find(*group);
  return it == m->groups.end() ? nullptr : &it->second;
}

PropertyRecord* findProperty(GroupEntry* g, const GUID* property) {
  if (!g || !property) return nullptr;
  for (auto& p : g->properties)
    if (p.info.info.propertyId == *property) return &p;
  return nullptr;
}

struct Found {
  ModuleEntry* module = nullptr;
  GroupEntry* group = nullptr;
  PropertyRecord* property = nullptr;
};

// Resolves the three ids from the outside in and answers with the code of the first that fails, a
// null pointer counting as unknown. Exports that call this before checking their output pointer
// therefore report a bad id ahead of a null output.
_KYStatus lookup(const GUID* module, const GUID* group, const GUID* property, Found& f) {
  if (!(f.module = findModule(module))) return STATUS_INVALID_MODULE_ID;
  if (!(f.group = findGroup(f.module, group))) return STATUS_INVALID_GROUP_ID;
  if (!(f.property = findProperty(f.group, property))) return STATUS_INVALID_PROPERTY_ID;
  return STATUS_OK;
}

_KYStatus lookupGroup(const GUID* module, const GUID* group, Found& f) {
  if (!(f.module = findModule(module))) return STATUS_INVALID_MODULE_ID;
  if (!(f.group = findGroup(f.module, group))) return STATUS_INVALID_GROUP_ID;
  return STATUS_OK;
}

// The stored record with a device module's name re-read in the current
// language; written into the caller's copy only.
void copyModuleInfo(const ModuleEntry& m, _KYMModuleInfo* out) {
  *out = m.info;
  if (isClassStateModule(m.info.info.moduleId) || m.groups.empty()) return;
  const auto& first = m.groups.begin()->second;
  if (first.properties.empty()) return;
  const auto t = categoryText(gContainer->engine, first.properties.front().entry.baseClass);
  if (!t.empty()) plat::copyToFixed(out->info.moduleName, t);
}

// Turns an exception, such as a failed allocation while building a string, into STATUS_FAILED so
// that it does not leave through an exported function into the engine.
template <typename F>
_KYStatus guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return STATUS_FAILED;
  }
}

// Drops the programming interface from the table's 24-bit codes before comparing, so 0x020000
// matches class word 0x0200. A class that is not in the table gives nullopt, and its devices keep
// their own default.
std::optional<std::size_t> classIndexOf(std::uint16_t classWord) {
  for (std::size_t i = 0; i < kClassCount; ++i)
    if ((kClasses[i].classCode >> 8) == classWord) return i;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports.

KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  return guarded([&] {
    if (!callbacks) return STATUS_FAILED;
    if (gContainer) KYMUninitializeContainer();  // a second start-up replaces the first
    // Built in a local and published once complete: after a failed start gContainer is null. The
    // old container had to go first, because its reservation covers the same functions.
    auto c = startUp(callbacks);
    if (!c) return STATUS_FAILED;
    // The engine pointer is set before the sink that reads it, and tear-down clears them the other
    // way round.
    gPStateLogEngine.store(callbacks);
    SetPStateLogSink(&pstateLog);
    gContainer = std::move(c);
    return STATUS_OK;
  });
}

KY_EXPORT _KYStatus KYMUninitializeContainer() {
  return guarded([&] {
    if (!gContainer) return STATUS_OK;
    // Taken out of the global at once, so a repeated call finds nothing and answers STATUS_OK.
    std::unique_ptr<Container> c = std::move(gContainer);
    SetPStateLogSink(nullptr);
    gPStateLogEngine.store(nullptr);
    const KYEngineCallbacks* engine = c->engine;
    log(engine, kLogGroup, 1, u"Enter KYMUninitializeContainer");
    c->hw.reset();
    _KYStatus answer = STATUS_OK;
    if (c->reserved) {
      rm::CV_STATUS::ERROR_CODES unlocked = rm::CV_STATUS::SUCCESS;
      try {
        unlocked = gReservations.unlock();
      } catch (...) {
        log(engine, kLogGroup, 1, u"[VeldraModule] caught exception unlocking ZEPS");
      }
      // Runs whether or not the unlock worked, so that a later start-up can list its own range
      // afresh.
      gReservations.remove(rm::ZEPProperty{0, c->deviceFunctionCount - 1});
      if (unlocked != rm::CV_STATUS::SUCCESS) {
        log(engine, kLogGroup, 1, u"value: " + plat::toUtf16(std::to_string(static_cast<int>(unlocked))));
        answer = STATUS_FAILED;
      }
    }
    // The driver handle and the device lists go with the container in any case.
    c.reset();
    return answer;
  });
}

KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  if (!info) return STATUS_INVALID_ARG;
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  if (!count) return STATUS_INVALID_ARG;
  *count = gContainer ? static_cast<std::uint32_t>(gContainer->modules.size()) : 0;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  return guarded([&] {
    if (!info || !gContainer || index >= gContainer->modules.size()) return STATUS_INVALID_ARG;
    auto it = gContainer->modules.begin();
    std::advance(it, index);
    copyModuleInfo(it->second, info);
    return STATUS_OK;
  });
}

KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  return guarded([&] {
    if (!module) return STATUS_INVALID_ARG;
    ModuleEntry* m = findModule(module);
    if (!m) return STATUS_INVALID_MODULE_ID;
    if (!info) return STATUS_INVALID_ARG;
    copyModuleInfo(*m, info);
    return STATUS_OK;
  });
}

KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  return findModule(module) ? STATUS_OK : STATUS_INVALID_MODULE_ID;
}

KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_OK; }

KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }

KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  if (!count) return STATUS_INVALID_ARG;
  // An unknown module is not an error here: the count is 0 and the answer STATUS_OK.
  ModuleEntry* m = findModule(module);
  *count = m ? static_cast<std::uint32_t>(m->groups.size()) : 0;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  ModuleEntry* m = findModule(module);
  if (!info || !m || index >= m->groups.size()) return STATUS_INVALID_ARG;
  auto it = m->groups.begin();
  std::advance(it, index);
  *info = it->second.info;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  ModuleEntry* m = findModule(module);
  if (!m) return STATUS_INVALID_MODULE_ID;
  GroupEntry* g = findGroup(m, group);
  // An unknown group and a null output share one code here, whereas lookupGroup has
  // STATUS_INVALID_GROUP_ID for the first.
  if (!g || !info) return STATUS_INVALID_ARG;
  *info = g->info;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  Found f;
  if (_KYStatus s = lookupGroup(module, group, f)) return s;
  if (!count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(f.group->properties.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  Found f;
  if (_KYStatus s = lookupGroup(module, group, f)) return s;
  if (!info || index >= f.group->properties.size()) return STATUS_INVALID_ARG;
  *info = f.group->properties[index].info;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  Found f;
  if (_KYStatus s = lookup(module, group, property, f)) return s;
  if (!info) return STATUS_INVALID_ARG;
  *info = f.property->info;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  return guarded([&] {
    Found f;
    if (_KYStatus s = lookup(module, group, property, f)) return s;
    if (isClassStateModule(f.module->info.info.moduleId)) {
      // Listed in the order callers see, which differs from the values: index 0 is Ignore with
      // value 2, index 2 is Off with value 1. On is 0 here, the reverse of device properties,
      // where 1 means on.
      static constexpr struct {
        std::uint32_t value;
        const char16_t* name;
        const char16_t* description;
      } kStates[3] = {{2, u"Ignore", u"2 - ignore"}, {0, u"On", u"0 - On"}, {1, u"Off", u"1 - Off"}};
      if (index > 2) return STATUS_FAILED;
      if (!value) return STATUS_INVALID_ARG;
      *value = _KYPossibleValue{};
      value->value.type = KY_UINT32;
      value->value.uint32Value = kStates[index].value;
      plat::copyToFixed(value->friendlyName, kStates[index].name);
      plat::copyToFixed(value->friendlyDescription, kStates[index].description);
      return STATUS_OK;
    }
    static constexpr struct {
      std::uint32_t value;
      const char16_t* name;
      const char16_t* description;
      std::uint32_t nameId, descriptionId;
    } kValues[2] = {{1, u"TRUE", u"1 - true", 1007, 1008}, {0, u"FALSE", u"0 - false", 1010, 1009}};
    if (!value || index >= 2) return STATUS_UNSUPPORTED;
    *value = _KYPossibleValue{};
    value->value.type = KY_UINT32;
    value->value.uint32Value = kValues[index].value;
    plat::copyToFixed(value->friendlyName, textOr(gContainer->engine, kValues[index].nameId, kValues[index].name));
    plat::copyToFixed(value->friendlyDescription,
                      textOr(gContainer->engine, kValues[index].descriptionId, kValues[index].description));
    return STATUS_OK;
  });
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID* profile, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType,
                                               _KYPropertyValue* value) {
  return guarded([&] {
    if (!profile) return STATUS_INVALID_PROFILE_ID;
    Found f;
    if (_KYStatus s = lookup(module, group, property, f)) return s;
    if (!value) return STATUS_INVALID_ARG;
    Container& c = *gContainer;
    const bool df = f.group->info.info.groupId == kDeviceFunctionGroup;
    if (isClassStateModule(f.module->info.info.moduleId)) {
      std::lock_guard<std::mutex> lock(c.stateMutex);
      *value = _KYPropertyValue{};
      value->type = KY_UINT32;
      // This is the last state set through KYMSetPropertyValue, and it is not kept per profile or
      // power type; profile is just checked for null.
      value->uint32Value = (df ? c.classStatesDf : c.classStatesPnp)[f.property->tableIndex];
      return STATUS_OK;
    }
    *value = _KYPropertyValue{};
    value->type = KY_UINT32;
    value->uint32Value = f.property->defaultValue;
    // The active profile gets the stored default of 1 and the class state is not asked. If the
    // engine cannot name the active profile, the class state is looked up as for an inactive one.
    GUID active{};
    if (c.engine->EngineGetActiveProfile && c.engine->EngineGetActiveProfile(&active) == STATUS_OK &&
        active == *profile)
      return STATUS_OK;
    // From here on each missing piece leaves the default of 1: a class not in the table, an engine
    // without the callback, a failed query or a state of another type. Example: for an Ethernet
    // function, class word 0x0200 leads to class index 0, and if that profile holds Off for the
    // same group and power type the default becomes 0.
    const auto index = classIndexOf(f.property->entry.classWord());
    if (!index || !c.engine->EngineGetPropertyValue) return STATUS_OK;
    const GUID classModule = classStateModuleGuid(*index);
    const GUID& classProperty = df ? kClassStateDfProperty : kClassStatePnpProperty;
    _KYPropertyValue state{};
    if (c.engine->EngineGetPropertyValue(profile, &classModule, &f.group->info.info.groupId, &classProperty,
                                         powerType, &state) != STATUS_OK || state.type != KY_UINT32)
      return STATUS_OK;
    if (state.uint32Value == kClassOn) value->uint32Value = 1;
    else if (state.uint32Value == kClassOff) value->uint32Value = 0;
    return STATUS_OK;
  });
}

KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  return guarded([&] {
    if (!profile) return STATUS_INVALID_PROFILE_ID;
    Found f;
    if (_KYStatus s = lookup(module, group, property, f)) return s;
    if (!value) return STATUS_INVALID_ARG;
    *value = _KYPropertyValue{};
    value->type = KY_UINT32;
    // Plug and Play devices are asked live, so a change made outside this module is seen. Device
    // functions report the cached byte without bit 7. Class states also take the second path, and
    // as their byte stays 0 they read 0 whatever was set.
    if (f.property->source == 1) {
      value->uint32Value = pnpDeviceEnabled(f.property->deviceId);
    } else {
      std::lock_guard<std::mutex> lock(gContainer->stateMutex);
      value->uint32Value = f.property->state & 0x7Fu;
    }
    return STATUS_OK;
  });
}

KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  Found f;
  if (_KYStatus s = lookup(module, group, property, f)) return s;
  if (!isClassStateModule(f.module->info.info.moduleId)) return STATUS_FAILED;  // the copied value stays
  if (!value) return STATUS_INVALID_ARG;
  *value = _KYPropertyValue{};
  value->type = KY_UINT32;
  value->uint32Value = kClassIgnore;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType,
                                        const _KYPropertyValue* value) {
  return guarded([&] {
    if (!profile) return STATUS_INVALID_PROFILE_ID;
    Found f;
    if (_KYStatus s = lookup(module, group, property, f)) return s;
    if (!value || value->type != f.property->info.info.propertyType) return STATUS_INVALID_ARG;
    Container& c = *gContainer;
    const std::uint32_t v = value->uint32Value;
    if (isClassStateModule(f.module->info.info.moduleId)) {
      if (v > kClassIgnore) return STATUS_INVALID_ARG;  // only On, Off and Ignore mean anything
      const GUID& g = f.group->info.info.groupId;
      std::lock_guard<std::mutex> lock(c.stateMutex);
      if (g == kDeviceFunctionGroup) c.classStatesDf[f.property->tableIndex] = v;
      else if (g == kPnpGroup) c.classStatesPnp[f.property->tableIndex] = v;
      else return STATUS_FAILED;
      return STATUS_OK;
    }
    if (v > 1) return STATUS_INVALID_ARG;  // refused in every profile, so no profile keeps it
    // Values for profiles and power types not in force are accepted with STATUS_OK and switch
    // nothing. Failing to learn the current power type or profile is an error, since the module
    // could not tell whether to switch.
    _KYPowerType current{};
    if (!c.engine->EngineGetCurrentPowerState || c.engine->EngineGetCurrentPowerState(&current) != STATUS_OK)
      return STATUS_FAILED;
    if (current != powerType) return STATUS_OK;
    GUID active{};
    if (!c.engine->EngineGetActiveProfile || c.engine->EngineGetActiveProfile(&active) != STATUS_OK)
      return STATUS_FAILED;
    if (active != *profile) return STATUS_OK;
    const bool on = v == 1;
    if (f.property->source == 1) return static_cast<_KYStatus>(ChangeDriverState(f.property->deviceId.c_str(), on));
    if (!c.driver) return STATUS_FAILED;
    // The state is copied out and written back, so the lock is not held while the driver is
    // polled; an unconfirmed switch takes seconds and KYMGetPropertyValue needs the same lock. The
    // byte is stored on failure too, so switchDeviceFunction has to leave it unchanged then.
    std::uint8_t state = 0;
    {
      std::lock_guard<std::mutex> lock(c.stateMutex);
      state = f.property->state;
    }
    const std::uint32_t answer = switchDeviceFunction(*c.driver, f.property->tableIndex, on, state);
    std::lock_guard<std::mutex> lock(c.stateMutex);
    f.property->state = state;
    return static_cast<_KYStatus>(answer);
  });
}

// Answers 1 for a null id or an exception, and otherwise with the result of startDeviceSwitch. It
// also works without a container, in which case its log messages are dropped. A non-zero on
// enables the device.
KY_EXPORT std::int32_t ChangeDriverState(const char16_t* deviceId, std::int32_t on) {
  try {
    if (!deviceId) return 1;
    const KYEngineCallbacks* engine = gContainer ? gContainer->engine : nullptr;
    return static_cast<std::int32_t>(
        startDeviceSwitch(plat::selfExeDir() / "Brisell", deviceId, on != 0,
                          [engine](const std::u16string& t) { log(engine, kSwitchLogGroup, 0, t); }));
  } catch (...) {
    return 1;
  }
}

// Not offered by this module.
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID*, std::uint32_t, void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID*, std::uint32_t, const void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
// The array calls answer STATUS_UNSUPPORTED without looking at their arguments, so an unknown
// module or a null pointer gets the same code. The properties built here are single KY_UINT32
// values.
KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                   std::uint32_t*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID*, const GUID*, const GUID*,
                                                    _KYPowerType, std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            std::uint32_t*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                 std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, const _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMSetLocale(const GUID*, const _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
