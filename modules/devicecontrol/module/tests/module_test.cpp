// The built device-control library in a real engine core (modules manager,
// callback table, profiles manager) on a fresh root with a simulated device
// tree, device-function driver and PCI configuration space, and a
// reservation service running in this process.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "modules/devicecontrol/module/device_tables.h"
#include "modules/template/tests/engine_harness.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/hw/devices.h"
#include "platform/hw/pci_config.h"
#include "platform/power/power.h"
#include "reservation/connection_owner.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"
#include "reservation/resource_lock_manager.h"
#include "reservation/xmlrpc_server.h"

namespace veldra {
namespace {

using plat::hw::DeviceNode;
using kymodtest::u32;

// Loads the device-control library into an engine harness and checks what it reports, what it
// switches and how it starts and stops. The VeldraModuleTest fixture serves reservations on its
// own thread and writes the server's port into the root's registry, which has to happen before the
// harness starts the module. A test sets up a simulated machine, calls start, and then talks to
// the module's exports through fn or to the engine's callback table. Effects are read back from
// the simulated driver's switch log, the file written by the switch program, captured log lines,
// or the shared ResourceLockManager.
constexpr GUID kNetClass = guidLiteral("{4D36E972-E325-11CE-BFC1-08002BE10318}");
constexpr GUID kUsbClass = guidLiteral("{36FC9E60-C465-11CF-8056-444553540000}");
constexpr GUID kHidClass = guidLiteral("{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}");
constexpr GUID kBalanced = plat::power::kSchemeBalanced;
constexpr GUID kHigh = plat::power::kSchemeHighPerformance;
constexpr std::uint32_t kOtherOwner = 424242;

// Computes the id the module is expected to give a device class, by running the same
// deviceModuleGuid over an entry that carries nothing but the class word. A match therefore also
// shows that location, controller and address play no part in the id.
GUID deviceModule(std::uint16_t classWord) {
  DeviceEntry e;
  e.setClassWord(classWord);
  return deviceModuleGuid(e);
}
// Rebuilds a property id the way the module numbers it: the category's base GUID with the running
// number in its last byte. The number counts within the category, so propertyId(2, 1) is the
// second property of category 2, whichever module it ended up in.
GUID propertyId(std::size_t category, std::uint8_t number) {
  GUID g = kCategories[category].propertyBase;
  g.Data4[7] = number;
  return g;
}
std::string name(const char16_t (&field)[KY_NAME_CHARS]) { return plat::toUtf8(plat::fixedView(field)); }
std::string description(const char16_t (&field)[KY_DESCRIPTION_CHARS]) {
  return plat::toUtf8(plat::fixedView(field));
}

// Builds one simulated Plug and Play device. For the PCI devices here the address holds the device
// number in its high word and the function in its low word, so 0x001D0000 is device 0x1D, function
// 0; for the USB camera it is the port, 4. Bus and address are optional because a device such as
// the keyboard has neither.
DeviceNode node(const char16_t* id, const char16_t* parent, const char16_t* enumerator, const char16_t* desc,
                const char16_t* friendly, const char16_t* pdo, GUID cls, std::optional<std::uint32_t> bus,
                std::optional<std::uint32_t> address) {
  DeviceNode d;
  d.instanceId = id;
  d.parentId = parent;
  d.enumerator = enumerator;
  d.description = desc;
  d.friendlyName = friendly;
  d.pdoName = pdo;
  d.classGuid = cls;
  d.busNumber = bus;
  d.address = address;
  if (std::u16string_view(enumerator) != u"PCI") d.hardwareIds = {std::u16string(id) + u"-hw"};
  return d;
}

// Makes one record of the driver's table by copying the first 14 bytes of a DeviceEntry, with
// length set to the same 14. This relies on DeviceEntry having the record's layout in memory, so a
// change to the struct's fields or packing changes what the simulated driver hands out.
std::vector<std::uint8_t> functionRecord(std::uint16_t classWord, std::uint16_t kind, std::uint16_t location,
                                         std::uint16_t controller = 0, std::uint16_t address = 0) {
  DeviceEntry e;
  e.length = 14;
  e.setClassWord(classWord);
  e.busKind = kind;
  e.location = location;
  e.controller = controller;
  e.address1 = address;
  std::vector<std::uint8_t> r(14);
  std::memcpy(r.data(), &e, 14);
  return r;
}

// Prefixes the records with a two-byte total that counts itself: three records of 14 bytes give 2
// + 42 = 44. The space is set aside first and filled in at the end, when the final size is known.
std::vector<std::uint8_t> functionTable(const std::vector<std::vector<std::uint8_t>>& records) {
  std::vector<std::uint8_t> t(2);
  for (const auto& r : records) t.insert(t.end(), r.begin(), r.end());
  const auto total = static_cast<std::uint16_t>(t.size());
  std::memcpy(t.data(), &total, 2);
  return t;
}

// Gives a simulated PCI function a 64-byte configuration header holding just its class: offset
// 0x0A is the subclass and 0x0B the base class, as in the PCI header layout. The rest stays zero,
// the programming interface at 0x09 included. A failing ASSERT_EQ returns from this helper, not
// from the calling test.
void pciFunction(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint8_t base, std::uint8_t sub) {
  std::array<std::uint8_t, 64> space{};
  space[0x0A] = sub;
  space[0x0B] = base;
  ASSERT_EQ(plat::hw::setSimulatedPciConfig(bus, dev, fn, space), 0u);
}

// Packs bus, device and function into one word with the bus in the high byte, five bits of device
// and three bits of function. Device 0x1D, function 0 on bus 0 gives 0x1D << 3 = 0x00E8. Nothing
// is masked, so a device above 31 would spill into the bus bits.
constexpr std::uint16_t pciLocation(std::uint16_t bus, std::uint16_t dev, std::uint16_t fn) {
  return static_cast<std::uint16_t>(bus << 8 | dev << 3 | fn);
}

class VeldraModuleTest : public ::testing::Test {
 protected:
  VeldraModuleTest() : manager_({[](std::uint32_t) { return true; }, boost::posix_time::hours(1)}) {
    XMLRPCInterface::MethodContext context;
    context.manager = [this] { return &manager_; };
    // Decides whether a caller may act for the owner it names. kOtherOwner passes outright;
    // another id must belong to the process behind the connection now being served, and without a
    // current connection the answer is no.
    context.ownerIsCaller = [this](std::uint32_t owner) {
      if (owner == kOtherOwner) return true;
      const auto& c = server_.currentConnection();
      return c && calvane::processOwnsConnection(owner, c->peer, c->local);
    };
    methods_ = XMLRPCInterface::createMethods(&server_, context);
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The bind comes before prepareRoot because that publishes boundPort.
    EXPECT_TRUE(server_.bindAndListen(0, 5));
    // A negative time makes work run until exit is called, hence the separate thread and the exit
    // and join in the destructor.
    thread_ = std::thread([this] { server_.work(-1.0); });
    prepareRoot(harness_.root().path());
  }

  // The reservation service's port and the class list (from the registry's
  // folder, which ends with a separator) in the current root.
  void prepareRoot(const std::filesystem::path& root) {
    EXPECT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, calvane::kCalvaneKey, calvane::kPortValue,
                                     plat::toUtf16(std::to_string(server_.boundPort()))),
              0u);
    const auto folder = root / "classes";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "GuidToClassCodes.txt")
        << "// test classes\n{4D36E972-E325-11CE-BFC1-08002BE10318}, 020000 / network\n"
           "{36FC9E60-C465-11CF-8056-444553540000},0x0C0300\n{745A17A0-74D3-11D0-B6FE-00A0C90F57DA},090000\n";
    // The trailing slash matters: the module appends the file name straight to this string.
    EXPECT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2",
                                     u"DefaultClassGuidToClassCodeListPath", plat::toUtf16(folder.string() + "/")),
              0u);
  }

  // The module goes first because giving back its reservation is a call to the service, which must
  // still be running. Only then may the server leave its loop. The join is needed since destroying
  // a joinable std::thread ends the process.
  ~VeldraModuleTest() override {
    unload();
    server_.exit();
    thread_.join();
  }

  // Can run twice, once from a test and again from the destructor. started_ keeps the modules
  // manager from being uninitialised when it was not started.
  void unload() {
    harness_.stop();
    if (started_) harness_.modules().UninitializeModulesManager();
  }

  bool start() {
    const bool ok = harness_.start();
    started_ = true;
    return ok;
  }

  // Device functions: a network function named after its PCI device, a USB
  // function on port 4 of the USB controller's root hub, and one the driver
  // does not offer. Plug and Play: the devices those stand for, a root hub,
  // a display controller whose setup class is listed as a network class, a
  // second network controller, a keyboard.
  void installMachine() {
    plat::hw::SimulatedDeviceFunctionDriver d;
    d.info = {1, 0, 0, 0, 2, 0, 0, 0};
    d.table = functionTable({functionRecord(0x0200, 0, pciLocation(0, 2, 0)),
                             functionRecord(0x0C03, 3, 0, pciLocation(0, 0x1D, 0), 4),
                             functionRecord(0x0200, 0, pciLocation(0, 9, 0))});
    // Bit 7 marks a function the driver does not offer, and the lower bits are its on/off state:
    // function 0 starts on, function 1 off, and function 2 is left out.
    d.states = {0x01, 0x00, 0x80};
    ASSERT_EQ(plat::hw::setSimulatedDeviceFunctionDriver(d), 0u);
    // The display adapter carries the network setup class, so the class list alone would put it at
    // 0x0200; its configuration space below says base class 3. NIC and CAM are the devices that
    // functions 0 and 1 stand for.
    ASSERT_EQ(plat::hw::setSimulatedDevices({
                  node(u"PCI\\NIC", u"", u"PCI", u"Gigabit NIC", u"Onboard LAN", u"\\Device\\NIC", kNetClass, 0,
                       0x00020000),
                  node(u"PCI\\EHCI", u"", u"PCI", u"USB host", u"", u"\\Device\\EHCI", kUsbClass, 0, 0x001D0000),
                  node(u"USB\\HUB", u"PCI\\EHCI", u"USB", u"Root hub", u"", u"\\Device\\HUB", kUsbClass, {}, 0),
                  node(u"USB\\CAM", u"USB\\HUB", u"USB", u"Camera", u"Front camera", u"\\Device\\CAM", kUsbClass,
                       {}, 4),
                  node(u"PCI\\VGA", u"", u"PCI", u"Display", u"Graphics", u"\\Device\\VGA", kNetClass, 1, 0),
                  node(u"PCI\\WLAN", u"", u"PCI", u"Wireless", u"", u"\\Device\\WLAN", kNetClass, 0, 0x00050000),
                  node(u"HID\\KBD", u"", u"HID", u"Keyboard", u"", u"\\Device\\KBD", kHidClass, {}, {}),
              }),
              0u);
    pciFunction(0, 2, 0, 0x02, 0x00);
    pciFunction(0, 0x1D, 0, 0x0C, 0x03);
    pciFunction(1, 0, 0, 0x03, 0x00);
    pciFunction(0, 5, 0, 0x02, 0x80);
  }

  // Finds the library's exports through class-state module 0, which exists even on a machine
  // without devices, so the call works wherever the module has loaded.
  const engine::ModuleExports& fn() { return harness_.exportsOf(classStateModuleGuid(0)); }

  std::vector<std::string> switchLog() { return plat::hw::simulatedDeviceFunctionDriver()->switchLog; }
  void clearSwitchLog() {
    auto d = *plat::hw::simulatedDeviceFunctionDriver();
    d.switchLog.clear();
    ASSERT_EQ(plat::hw::setSimulatedDeviceFunctionDriver(d), 0u);
  }
  std::filesystem::path callsFile() { return harness_.root().path() / "device-switch-calls"; }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::ifstream in(callsFile());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The stand-in runs detached: wait (seconds, not a race) for its record.
  bool waitForCall(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& l : calls())
        if (l == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::uint32_t value(const GUID& profile, const GUID& module, const GUID& group, const GUID& property,
                      _KYPowerType pt = KY_AC) {
    _KYPropertyValue v{};
    EXPECT_EQ(fn().GetPropertyValue(&profile, &module, &group, &property, pt, &v), STATUS_OK);
    return v.uint32Value;
  }
  std::uint32_t defaultValue(const GUID& profile, const GUID& module, const GUID& group, const GUID& property,
                             _KYPowerType pt = KY_AC) {
    _KYPropertyValue v{};
    EXPECT_EQ(fn().GetPropertyDefaultValue(&profile, &module, &group, &property, pt, &v), STATUS_OK);
    return v.uint32Value;
  }
  // Bypasses the engine: a value set here reaches the module but is not stored in a profile. The
  // status is returned unchecked so that tests can look for refusals too.
  _KYStatus set(const GUID& profile, const GUID& module, const GUID& group, const GUID& property, std::uint32_t v,
                _KYPowerType pt = KY_AC) {
    const _KYPropertyValue value = u32(v);
    return fn().SetPropertyValue(&profile, &module, &group, &property, pt, &value);
  }

  kymodtest::EngineHarness harness_{{"VeldraModule.so"}};
  XmlRpc::XmlRpcServer server_;
  calvane::ResourceLockManager manager_;
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods_;
  std::thread thread_;
  bool started_ = false;
};

TEST_F(VeldraModuleTest, EmptyMachineOffersOnlyTheHiddenClassStateModules) {
  ASSERT_TRUE(start());
  std::uint32_t n = 0;
  ASSERT_EQ(fn().GetModuleCount(&n), STATUS_OK);
  EXPECT_EQ(n, 13u);
  EXPECT_EQ(harness_.modules().visibleModuleCount(), 0u);
  for (std::uint32_t i = 0; i < 13; ++i) {
    _KYMModuleInfo m{};
    ASSERT_EQ(fn().GetModuleInfoByIndex(i, &m), STATUS_OK);
    EXPECT_EQ(m.info.moduleId, classStateModuleGuid(i));
    EXPECT_EQ(m.moduleHidden, 1u);
    EXPECT_EQ(m.allProfilesAware, 1u);
    EXPECT_EQ(m.engineKeepsValues, 1u);
    EXPECT_EQ(m.reserved, 1u);
  }
  _KYMModuleInfo m{};
  EXPECT_EQ(fn().GetModuleInfoByIndex(13, &m), STATUS_INVALID_ARG);
  ASSERT_EQ(fn().GetModuleInfoByIndex(0, &m), STATUS_OK);
  EXPECT_EQ(name(m.info.moduleName), "Ethernet controllers");
  EXPECT_EQ(description(m.info.moduleDescription), "Ethernet controllers");
  // Groups: Plug and Play first, each with its class-state property.
  const GUID mod = classStateModuleGuid(11);
  _KYMGroupInfo g{};
  ASSERT_EQ(fn().GetGroupInfoByIndex(&mod, 0, &g), STATUS_OK);
  EXPECT_EQ(g.info.groupId, kPnpGroup);
  EXPECT_EQ(name(g.info.groupName), "Plug and Play devices");
  ASSERT_EQ(fn().GetGroupInfoByIndex(&mod, 1, &g), STATUS_OK);
  EXPECT_EQ(g.info.groupId, kDeviceFunctionGroup);
  _KYMPropertyInfo p{};
  ASSERT_EQ(fn().GetPropertyInfo(&mod, &kDeviceFunctionGroup, &kClassStateDfProperty, &p), STATUS_OK);
  EXPECT_EQ(name(p.info.propertyName), "Device Class State");
  EXPECT_EQ(p.info.possibleValuesCount, 3u);
  _KYPossibleValue pv{};
  // The index is a position in the list and not the value: the order is Ignore, On, Off, so index
  // 2 gives value 1. Index 3 is past the end and answers STATUS_FAILED; device properties answer
  // STATUS_UNSUPPORTED for the same mistake.
  ASSERT_EQ(fn().GetPropertyPossibleValue(&mod, &kPnpGroup, &kClassStatePnpProperty, 2, &pv), STATUS_OK);
  EXPECT_EQ(pv.value.uint32Value, 1u);
  EXPECT_EQ(name(pv.friendlyName), "Off");
  EXPECT_EQ(fn().GetPropertyPossibleValue(&mod, &kPnpGroup, &kClassStatePnpProperty, 3, &pv), STATUS_FAILED);
}

TEST_F(VeldraModuleTest, DevicesBecomeModulesGroupsAndPropertiesByClass) {
  installMachine();
  ASSERT_TRUE(start());
  std::uint32_t n = 0;
  ASSERT_EQ(fn().GetModuleCount(&n), STATUS_OK);
  ASSERT_EQ(n, 17u);
  // After the class-state modules, in the byte order of subclass, then base class.
  const std::uint16_t order[] = {0x0200, 0x0300, 0x0C03, 0x0280};
  for (std::uint32_t i = 0; i < 4; ++i) {
    _KYMModuleInfo m{};
    ASSERT_EQ(fn().GetModuleInfoByIndex(13 + i, &m), STATUS_OK);
    EXPECT_EQ(m.info.moduleId, deviceModule(order[i])) << i;
    EXPECT_EQ(m.moduleHidden, 0u);
    // The class word sits in the upper two bytes of a 24-bit class code: 0x0C03 becomes 0x0C0300,
    // with the programming interface left at zero.
    EXPECT_EQ(m.info.moduleSubClass, std::uint32_t{order[i]} << 8);
    EXPECT_EQ(m.info.moduleClass, 1u);
  }
  _KYMModuleInfo m{};
  const GUID net = deviceModule(0x0200), other = deviceModule(0x0280), usb = deviceModule(0x0C03),
             display = deviceModule(0x0300);
  ASSERT_EQ(fn().GetModuleInfo(&other, &m), STATUS_OK);
  EXPECT_EQ(name(m.info.moduleName), "Network controllers") << "named by category, not by subclass";

  struct Expected {
    GUID module, group, property;
    const char* name;
    const char* description;
  };
  // Numbers run per category across modules and groups. In category 2 the network function takes 0
  // and the wireless controller 1, although they belong to different modules; in category 0x0C the
  // camera function takes 0 and the root hub 1. Functions come first since they precede the
  // devices in the module's table.
  const Expected props[] = {
      // The function named after its PCI device; the second network controller numbered after it.
      {net, kDeviceFunctionGroup, propertyId(2, 0), "Gigabit NIC", "Onboard LAN"},
      {other, kPnpGroup, propertyId(2, 1), "Wireless", "Wireless"},
      // The USB function named after the device on its port; the root hub stays a device.
      {usb, kDeviceFunctionGroup, propertyId(0x0C, 0), "Camera", "Front camera"},
      {usb, kPnpGroup, propertyId(0x0C, 1), "Root hub", "Root hub"},
      // Class from configuration space, not from the list.
      {display, kPnpGroup, propertyId(3, 0), "Graphics", "Display"},
  };
  for (const auto& e : props) {
    _KYMPropertyInfo p{};
    ASSERT_EQ(fn().GetPropertyInfo(&e.module, &e.group, &e.property, &p), STATUS_OK) << e.name;
    EXPECT_EQ(name(p.info.propertyName), e.name);
    EXPECT_EQ(description(p.info.propertyDescription), e.description);
    EXPECT_EQ(p.info.propertyType, KY_UINT32);
    EXPECT_EQ(p.info.possibleValuesCount, 2u);
    EXPECT_EQ(p.info.isReadOnly, 0u);
    EXPECT_EQ(name(p.info.unitsString), "Power");
    EXPECT_EQ(p.applyValues, 1u);
  }
  std::uint32_t count = 0;
  ASSERT_EQ(fn().GetGroupCount(&usb, &count), STATUS_OK);
  EXPECT_EQ(count, 2u);
  _KYMGroupInfo g{};
  ASSERT_EQ(fn().GetGroupInfoByIndex(&usb, 0, &g), STATUS_OK);
  EXPECT_EQ(g.info.groupId, kPnpGroup);
  ASSERT_EQ(fn().GetPropertiesCount(&net, &kDeviceFunctionGroup, &count), STATUS_OK);
  EXPECT_EQ(count, 1u) << "the function the driver does not offer gets no property";
  EXPECT_EQ(fn().GetPropertiesCount(&net, &kPnpGroup, &count), STATUS_INVALID_GROUP_ID)
      << "the network controller a function stands for is not offered again";

  _KYPossibleValue pv{};
  ASSERT_EQ(fn().GetPropertyPossibleValue(&net, &kDeviceFunctionGroup, &props[0].property, 1, &pv), STATUS_OK);
  EXPECT_EQ(pv.value.uint32Value, 0u);
  EXPECT_EQ(name(pv.friendlyName), "FALSE");
  EXPECT_EQ(description(pv.friendlyDescription), "0 - false");
  EXPECT_EQ(fn().GetPropertyPossibleValue(&net, &kDeviceFunctionGroup, &props[0].property, 2, &pv),
            STATUS_UNSUPPORTED);
}

TEST_F(VeldraModuleTest, LookupsAnswerTheirCodesAndNeverCreateEntries) {
  installMachine();
  ASSERT_TRUE(start());
  const GUID net = deviceModule(0x0200), unknown = deviceModule(0x0401), prop = propertyId(2, 0);
  const GUID nowhere = propertyId(2, 9);
  _KYMPropertyInfo p{};
  _KYMGroupInfo g{};
  _KYPropertyValue v{};
  // Starts non-zero, so the 0 checked below shows that GetGroupCount really wrote its answer.
  std::uint32_t n = 7;
  EXPECT_EQ(fn().GetPropertyInfo(&unknown, &kDeviceFunctionGroup, &prop, &p), STATUS_INVALID_MODULE_ID);
  EXPECT_EQ(fn().GetPropertyInfo(nullptr, &kDeviceFunctionGroup, &prop, &p), STATUS_INVALID_MODULE_ID);
  // The 0x0200 module has no Plug and Play group on this machine, because the onboard controller
  // is already represented by function 0. The same missing group gives STATUS_INVALID_GROUP_ID
  // here and STATUS_INVALID_ARG from GetGroupInfo below.
  EXPECT_EQ(fn().GetPropertyInfo(&net, &kPnpGroup, &prop, &p), STATUS_INVALID_GROUP_ID);
  EXPECT_EQ(fn().GetPropertyInfo(&net, &kDeviceFunctionGroup, &nowhere, &p), STATUS_INVALID_PROPERTY_ID);
  EXPECT_EQ(fn().GetPropertyInfo(&net, &kDeviceFunctionGroup, &prop, nullptr), STATUS_INVALID_ARG);
  EXPECT_EQ(fn().GetGroupInfo(&unknown, &kPnpGroup, &g), STATUS_INVALID_MODULE_ID);
  EXPECT_EQ(fn().GetGroupInfo(&net, &kPnpGroup, &g), STATUS_INVALID_ARG);
  EXPECT_EQ(fn().GetGroupCount(&unknown, &n), STATUS_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(fn().GetGroupInfoByIndex(&unknown, 0, &g), STATUS_INVALID_ARG);
  EXPECT_EQ(fn().GetPropertyInfoByIndex(&net, &kDeviceFunctionGroup, 1, &p), STATUS_INVALID_ARG);
  EXPECT_EQ(fn().GetPropertyValue(nullptr, &net, &kDeviceFunctionGroup, &prop, KY_AC, &v), STATUS_INVALID_PROFILE_ID);
  EXPECT_EQ(fn().InitializeModule(&unknown), STATUS_INVALID_MODULE_ID);
  EXPECT_EQ(fn().InitializeModule(&net), STATUS_OK);
  EXPECT_EQ(fn().GetPropertyArraySize(&kBalanced, &net, &kDeviceFunctionGroup, &prop, KY_AC, &n), STATUS_UNSUPPORTED);
  EXPECT_EQ(fn().GetLocalesCount(&net, &n), STATUS_UNSUPPORTED);
  // The count is unchanged after the lookups of unknown ids. An operator[] lookup on the module
  // map would have added an entry for 0x0401 and made it 18.
  ASSERT_EQ(fn().GetModuleCount(&n), STATUS_OK);
  EXPECT_EQ(n, 17u);
  // The copy of a device value stays; a class state copies as Ignore.
  EXPECT_EQ(fn().GetPropertyCopyValue(&kBalanced, &net, &kDeviceFunctionGroup, &prop, KY_AC, &v), STATUS_FAILED);
  const GUID cs = classStateModuleGuid(0);
  ASSERT_EQ(fn().GetPropertyCopyValue(&kBalanced, &cs, &kPnpGroup, &kClassStatePnpProperty, KY_AC, &v), STATUS_OK);
  EXPECT_EQ(v.uint32Value, kClassIgnore);
}

TEST_F(VeldraModuleTest, SwitchesOnlyForTheActiveProfileUnderTheCurrentPowerType) {
  installMachine();
  ASSERT_TRUE(start());
  // Applying the active profile at start switched the functions on and
  // started the switch program for every offered device.
  EXPECT_EQ(switchLog(), (std::vector<std::string>{"on 0", "on 1"}));
  EXPECT_TRUE(waitForCall("\\Device\\VGA|ON"));
  clearSwitchLog();

  const GUID net = deviceModule(0x0200), display = deviceModule(0x0300);
  const GUID nic = propertyId(2, 0), vga = propertyId(3, 0);
  // Each call misses one condition: the first names a profile that is not active, the second the
  // active profile under battery power while the machine is on mains. Both answer STATUS_OK, since
  // the value itself is acceptable.
  EXPECT_EQ(set(kHigh, net, kDeviceFunctionGroup, nic, 0), STATUS_OK);
  EXPECT_EQ(set(kBalanced, net, kDeviceFunctionGroup, nic, 0, KY_DC), STATUS_OK);
  EXPECT_TRUE(switchLog().empty()) << "another profile or power type switches nothing";
  EXPECT_EQ(value(kBalanced, net, kDeviceFunctionGroup, nic), 1u);

  EXPECT_EQ(set(kBalanced, net, kDeviceFunctionGroup, nic, 0), STATUS_OK);
  EXPECT_EQ(switchLog(), (std::vector<std::string>{"off 0"}));
  EXPECT_EQ(value(kBalanced, net, kDeviceFunctionGroup, nic), 0u);
  // A device property takes 0 or 1. The value is checked before profile and power type, so 2 is
  // refused for the inactive profile as well.
  EXPECT_EQ(set(kBalanced, net, kDeviceFunctionGroup, nic, 2), STATUS_INVALID_ARG);
  EXPECT_EQ(set(kHigh, net, kDeviceFunctionGroup, nic, 2), STATUS_INVALID_ARG);
  _KYPropertyValue text = kymodtest::str(u"1");
  EXPECT_EQ(fn().SetPropertyValue(&kBalanced, &net, &kDeviceFunctionGroup, &nic, KY_AC, &text), STATUS_INVALID_ARG);

  // A Plug and Play device through the switch program; its live state follows.
  kymodtest::LogLines log;
  EXPECT_EQ(value(kBalanced, display, kPnpGroup, vga), 1u);
  EXPECT_EQ(set(kBalanced, display, kPnpGroup, vga, 0), STATUS_OK);
  EXPECT_TRUE(waitForCall("\\Device\\VGA|OFF"));
  EXPECT_TRUE(log.contains("33:0:Brisell [ 0 ] ")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("DriverShutdownTotal [ \\Device\\VGA OFF ] "));
  EXPECT_EQ(value(kBalanced, display, kPnpGroup, vga), 0u);
  // Removed after start-up: reported off.
  ASSERT_EQ(plat::hw::removeSimulatedDevice(u"PCI\\VGA"), 0u);
  EXPECT_EQ(value(kBalanced, display, kPnpGroup, vga), 0u);

  // Through the engine: a change of the active profile's value switches too.
  const _KYPropertyValue on = u32(1);
  // Sets through the engine's table, which passes the change of the active profile on to the
  // module. The log still holds the off request from above, so the new entry is the second.
  EXPECT_EQ(harness_.table()->EngineSetPropertyValue(&kBalanced, &net, &kDeviceFunctionGroup, &nic, KY_AC, &on),
            STATUS_OK);
  EXPECT_EQ(switchLog(), (std::vector<std::string>{"off 0", "on 0"}));
}

TEST_F(VeldraModuleTest, UnconfirmedSwitchFailsAndKeepsTheCachedState) {
  installMachine();
  ASSERT_TRUE(start());
  auto d = *plat::hw::simulatedDeviceFunctionDriver();
  // With stuck set, a switch request is not confirmed by the state the driver reports, so the
  // module polls until it gives up.
  d.stuck = true;
  ASSERT_EQ(plat::hw::setSimulatedDeviceFunctionDriver(d), 0u);
  const GUID net = deviceModule(0x0200), nic = propertyId(2, 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(set(kBalanced, net, kDeviceFunctionGroup, nic, 0), STATUS_FAILED);
  // Ten polls have nine pauses between them, and 9 x 500 ms gives the 4500 ms lower bound. There
  // is no upper bound, as a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4500)) << "10 polls, 500 ms apart";
  EXPECT_EQ(value(kBalanced, net, kDeviceFunctionGroup, nic), 1u);
}

TEST_F(VeldraModuleTest, ClassStatesGiveTheDefaultsOfProfilesNotActive) {
  installMachine();
  ASSERT_TRUE(start());
  const GUID net = deviceModule(0x0200), other = deviceModule(0x0280), nic = propertyId(2, 0),
             wlan = propertyId(2, 1);
  const GUID ethernet = classStateModuleGuid(0), otherNet = classStateModuleGuid(11);
  EXPECT_EQ(defaultValue(kHigh, net, kDeviceFunctionGroup, nic), 1u) << "Ignore leaves 1";
  // Ethernet functions Off and other network devices On in the high-performance profile.
  const _KYPropertyValue off = u32(kClassOff), onState = u32(kClassOn);
  // Written through the engine and not with set, because the module asks the engine for the class
  // state stored under the profile in question when it works out a default.
  ASSERT_EQ(harness_.table()->EngineSetPropertyValue(&kHigh, &ethernet, &kDeviceFunctionGroup,
                                                     &kClassStateDfProperty, KY_AC, &off),
            STATUS_OK);
  ASSERT_EQ(harness_.table()->EngineSetPropertyValue(&kHigh, &otherNet, &kPnpGroup, &kClassStatePnpProperty,
                                                     KY_AC, &onState),
            STATUS_OK);
  EXPECT_EQ(defaultValue(kHigh, net, kDeviceFunctionGroup, nic), 0u);
  EXPECT_EQ(defaultValue(kHigh, net, kDeviceFunctionGroup, nic, KY_DC), 1u) << "set for mains only";
  EXPECT_EQ(defaultValue(kHigh, other, kPnpGroup, wlan), 1u);
  EXPECT_EQ(defaultValue(kBalanced, net, kDeviceFunctionGroup, nic), 1u) << "the active profile always gets 1";
  // The module keeps the last class state set; its value reads 0 whatever it is.
  EXPECT_EQ(defaultValue(kBalanced, ethernet, kDeviceFunctionGroup, kClassStateDfProperty), kClassOff);
  EXPECT_EQ(defaultValue(kBalanced, ethernet, kPnpGroup, kClassStatePnpProperty), kClassIgnore);
  EXPECT_EQ(value(kHigh, ethernet, kDeviceFunctionGroup, kClassStateDfProperty), 0u);
  // 7 is outside On, Off and Ignore. The refusal comes before the state is stored, so the Off set
  // earlier is still there.
  EXPECT_EQ(set(kHigh, ethernet, kDeviceFunctionGroup, kClassStateDfProperty, 7), STATUS_INVALID_ARG);
  EXPECT_EQ(defaultValue(kBalanced, ethernet, kDeviceFunctionGroup, kClassStateDfProperty), kClassOff);
  EXPECT_TRUE(switchLog() == (std::vector<std::string>{"on 0", "on 1"})) << "class states switch nothing";
}

TEST_F(VeldraModuleTest, DeviceFunctionsStayReservedUntilTearDown) {
  installMachine();
  ASSERT_TRUE(start());
  EXPECT_EQ(manager_.lockRange(calvane::RangeTable::ZEP, calvane::RangeResource(1, 1, kOtherOwner, 1)),
            calvane::kLockConflict);
  kymodtest::LogLines log;
  unload();
  EXPECT_TRUE(log.contains("32:1:Enter KYMUninitializeContainer")) << ::testing::PrintToString(log.lines());
  // Succeeds only if the module gave back the whole range; one function still held would make this
  // a conflict.
  EXPECT_EQ(manager_.lockRange(calvane::RangeTable::ZEP, calvane::RangeResource(0, 2, kOtherOwner, 1)),
            calvane::kLockDone);
}

TEST_F(VeldraModuleTest, StartUpFailsCleanlyWhenTheFunctionsAreTakenOrTheDriverUnreadable) {
  struct Case {
    const char* name;
    bool takeFunctions;
    std::vector<std::uint32_t> failing;
    bool loads;
    const char* reason;  // the group-32 line of a refused start
  };
  const Case cases[] = {
      {"functions reserved by another owner", true, {}, false,
       "32:4:[VeldraModule] not started: the reservation of the device functions was refused (status 3)"},
      {"driver information unreadable", false, {plat::hw::kIoctlDfInfo}, false,
       "32:4:[VeldraModule] not started: the device-function driver's information cannot be read"},
      {"driver table unreadable: no functions, the devices still offered", false, {plat::hw::kIoctlDfTableSize}, true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kymodtest::LogLines log;
    // A harness and root of its own for each case, so a refused start leaves nothing behind for
    // the next. The new root has no port or class list until prepareRoot writes them.
    kymodtest::EngineHarness harness{{"VeldraModule.so"}};
    prepareRoot(harness.root().path());
    installMachine();
    auto d = *plat::hw::simulatedDeviceFunctionDriver();
    d.failing = c.failing;
    ASSERT_EQ(plat::hw::setSimulatedDeviceFunctionDriver(d), 0u);
    if (c.takeFunctions) {
      // Taken before the start. Function 2 is not offered as a property, yet the module reserves
      // the table from 0 to 2 and so is refused.
      ASSERT_EQ(manager_.lockRange(calvane::RangeTable::ZEP, calvane::RangeResource(2, 2, kOtherOwner, 1)),
                calvane::kLockDone);
    }
    EXPECT_EQ(harness.start(), c.loads);
    EXPECT_EQ(harness.modules().containers().size(), c.loads ? 1u : 0u);
    if (c.reason) EXPECT_TRUE(log.contains(c.reason)) << ::testing::PrintToString(log.lines());
    else EXPECT_FALSE(log.contains("not started")) << ::testing::PrintToString(log.lines());
    if (c.loads) {
      std::uint32_t n = 0;
      ASSERT_EQ(harness.exportsOf(classStateModuleGuid(0)).GetModuleCount(&n), STATUS_OK);
      // Without the driver's table no function claims the onboard controller, which then appears
      // as a Plug and Play device, so the same four classes still exist.
      EXPECT_EQ(n, 13u + 4u) << "device functions are missing, every device is offered";
    }
    harness.stop();
    harness.modules().UninitializeModulesManager();
    if (c.takeFunctions) {
      ASSERT_EQ(manager_.unlockRange(calvane::RangeTable::ZEP, calvane::RangeResource(2, 2, kOtherOwner, 1)),
                calvane::kLockDone);
    }
    // A failed start holds no reservation afterwards.
    ASSERT_EQ(manager_.lockRange(calvane::RangeTable::ZEP, calvane::RangeResource(0, 2, kOtherOwner, 1)),
              calvane::kLockDone);
    ASSERT_EQ(manager_.unlockRange(calvane::RangeTable::ZEP, calvane::RangeResource(0, 2, kOtherOwner, 1)),
              calvane::kLockDone);
  }
}

// Its own process (each case is one): the reservation client of this
// process has never been initialised.
TEST_F(VeldraModuleTest, ReservationServiceDownIsLoggedAsTheReasonTheModuleIsMissing) {
  int closedPort = 0;
  {
    XmlRpc::XmlRpcServer probe;  // a port that nobody listens on once the probe is gone
    ASSERT_TRUE(probe.bindAndListen(0, 1));
    closedPort = probe.boundPort();
    probe.exit();
  }
  ASSERT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, calvane::kCalvaneKey, calvane::kPortValue,
                                   plat::toUtf16(std::to_string(closedPort))),
            0u);
  installMachine();
  kymodtest::LogLines log;
  harness_.start();
  started_ = true;
  EXPECT_TRUE(harness_.modules().containers().empty());
  EXPECT_TRUE(log.contains("32:4:[VeldraModule] not started: the reservation service does not answer CV.Init"))
      << ::testing::PrintToString(log.lines());
  // Once the service answers, the next start succeeds.
  unload();
  // The first harness is finished with. Clearing the flag keeps the destructor from uninitialising
  // its modules manager a second time.
  started_ = false;
  prepareRoot(harness_.root().path());
  // A second harness in the same process, with the port of the running service in its root. It
  // shows that the failed initialisation left the reservation client able to try again.
  kymodtest::EngineHarness second{{"VeldraModule.so"}};
  prepareRoot(second.root().path());
  installMachine();
  EXPECT_TRUE(second.start());
  EXPECT_EQ(second.modules().containers().size(), 1u);
  second.stop();
  second.modules().UninitializeModulesManager();
}

TEST_F(VeldraModuleTest, DescriptorQueriesFromManyThreadsAgreeWithOneAnother) {
  installMachine();
  ASSERT_TRUE(start());
  const GUID usb = deviceModule(0x0C03);
  _KYMModuleInfo expected{};
  ASSERT_EQ(fn().GetModuleInfo(&usb, &expected), STATUS_OK);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  // Eight threads make 200 rounds each, 1600 in total, over queries that take no lock in the
  // module. The threads just count mismatches, and the assertion waits until they are joined.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        _KYMModuleInfo m{};
        // Compares whole structures byte for byte, so a name half written by another thread would
        // show up, not just a wrong status.
        if (fn().GetModuleInfo(&usb, &m) != STATUS_OK || std::memcmp(&m, &expected, sizeof m) != 0) ++mismatches;
        _KYMPropertyInfo p{};
        if (fn().GetPropertyInfoByIndex(&usb, &kPnpGroup, 0, &p) != STATUS_OK) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(name(expected.info.moduleName), "Serial bus controllers") << "the category text";
}

}  // namespace
}  // namespace veldra

namespace veldra {
namespace {

TEST_F(VeldraModuleTest, PropertiesAreNumberedPerCategoryInDiscoveryOrder) {
  // No device-function driver: Plug and Play devices only.
  ASSERT_EQ(plat::hw::setSimulatedDevices({
                node(u"PCI\\A", u"", u"PCI", u"Wired A", u"", u"\\Device\\A", kNetClass, 0, 0x00030000),
                node(u"PCI\\B", u"", u"PCI", u"Radio", u"", u"\\Device\\B", kNetClass, 0, 0x00040000),
                node(u"PCI\\C", u"", u"PCI", u"Wired C", u"", u"\\Device\\C", kNetClass, 0, 0x00050000),
                node(u"PCI\\X", u"", u"PCI", u"Odd one", u"", u"\\Device\\X", kNetClass, 0, 0x00060000),
            }),
            0u);
  pciFunction(0, 3, 0, 0x02, 0x00);
  pciFunction(0, 4, 0, 0x02, 0x80);
  pciFunction(0, 5, 0, 0x02, 0x00);
  pciFunction(0, 6, 0, 0xFF, 0x00);
  ASSERT_TRUE(start());
  std::uint32_t n = 0;
  ASSERT_EQ(fn().GetModuleCount(&n), STATUS_OK);
  EXPECT_EQ(n, 16u);
  // The three network devices draw from one counter in the order they are listed: Wired A 0, Radio
  // 1, Wired C 2. The numbers inside module 0x0200 therefore have a gap, and a change in
  // enumeration order would change the ids. The odd device starts again at 0 in category 0x12.
  const struct {
    std::uint16_t classWord;
    std::size_t category;
    std::uint8_t number;
    const char* name;
  } expected[] = {{0x0200, 2, 0, "Wired A"}, {0x0280, 2, 1, "Radio"}, {0x0200, 2, 2, "Wired C"},
                  {0xFF00, 0x12, 0, "Odd one"}};
  for (const auto& e : expected) {
    const GUID module = deviceModule(e.classWord), property = propertyId(e.category, e.number);
    _KYMPropertyInfo p{};
    ASSERT_EQ(fn().GetPropertyInfo(&module, &kPnpGroup, &property, &p), STATUS_OK) << e.name;
    EXPECT_EQ(name(p.info.propertyName), e.name);
  }
  _KYMModuleInfo m{};
  const GUID odd = deviceModule(0xFF00);
  ASSERT_EQ(fn().GetModuleInfo(&odd, &m), STATUS_OK);
  EXPECT_EQ(name(m.info.moduleName), "Other devices") << "base class 0xFF counts as category 0x12";
}

}  // namespace
}  // namespace veldra
