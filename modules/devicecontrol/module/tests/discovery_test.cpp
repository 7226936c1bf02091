// Device discovery and switching on a simulated device tree and driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "modules/devicecontrol/module/discovery.h"
#include "modules/devicecontrol/module/switching.h"
#include "platform/core/text.h"
#include "platform/hw/devices.h"
#include "tests/support/temp_root.h"

namespace veldra {
namespace {

using plat::hw::DeviceNode;

// Only the identity of these GUIDs matters here: kNet is the class that the class lists name, kHid
// marks a device whose class is not listed, and kUsb goes with the naming tests, which pass an
// empty class list.
constexpr GUID kNet = guidLiteral("{4D36E972-E325-11CE-BFC1-08002BE10318}");
constexpr GUID kUsb = guidLiteral("{36FC9E60-C465-11CF-8056-444553540000}");
constexpr GUID kHid = guidLiteral("{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}");

// ---------------------------------------------------------------------------
// The class list.

TEST(ClassList, LinesAreReadAsTheFileFormatSays) {
  // `codes` holds the expected class codes in order, and its size is also the expected number of
  // entries, so an empty vector means the whole list is dropped. The checking loop compares each
  // GUID with kNet, so a row that yields entries has to use that GUID.
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::uint32_t> codes;
  };
  const Case cases[] = {
      {"blanks, tabs and 0x give equal entries",
       "{4D36E972-E325-11CE-BFC1-08002BE10318},020000\n { 4D36E972-E325-\t11CE-BFC1-08002BE10318 } , 0x020000\n",
       {0x020000, 0x020000}},
      {"a bad GUID on a later line empties the list",
       "{4D36E972-E325-11CE-BFC1-08002BE10318},020000\nnot-a-guid,030000\n", {}},
      {"comments, GUID-only and empty lines are skipped",
       "// heading\n/{4D36E972-E325-11CE-BFC1-08002BE10318},1\n{4D36E972-E325-11CE-BFC1-08002BE10318}\n\n"
       "{4D36E972-E325-11CE-BFC1-08002BE10318},0C0300/usb\r\n",
       {0x0C0300}},
      {"a class code that is not hexadecimal reads as 0",
       "{4D36E972-E325-11CE-BFC1-08002BE10318},zz,extra\n", {0}},
      {"lower-case GUIDs are read", "{4d36e972-e325-11ce-bfc1-08002be10318},020000\n", {0x020000}},
  };
  for (const auto& c : cases) {
    const auto list = parseClassList(c.text);
    // This has to be an ASSERT: the loop below indexes `codes` by the size of `list`, so unequal
    // sizes would read past its end.
    ASSERT_EQ(list.size(), c.codes.size()) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].classGuid, kNet) << c.name;
      EXPECT_EQ(list[i].classCode, c.codes[i]) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------
// The driver's table.

std::vector<std::uint8_t> record(std::uint16_t length, std::uint8_t subclass, std::uint8_t base) {
  // The buffer has at least 14 bytes even when the length field says less. record(0, 0, 3) thus
  // stores a length of 0 in a full 14-byte record, and only the length field can make the reader
  // stop there.
  std::vector<std::uint8_t> r(length < 14 ? 14 : length, 0);
  std::memcpy(r.data(), &length, 2);
  // The subclass comes before the base class, so the two bytes read as one little-endian word with
  // the base class on top: 0x03 then 0x0C gives class word 0x0C03.
  r[2] = subclass;
  r[3] = base;
  return r;
}

// Puts the records behind a 2-byte total length that counts itself. `totalAdjust` changes only the
// stored total, never the bytes, so a test can make the two disagree.
std::vector<std::uint8_t> table(const std::vector<std::vector<std::uint8_t>>& records, int totalAdjust = 0) {
  std::vector<std::uint8_t> t(2);
  for (const auto& r : records) t.insert(t.end(), r.begin(), r.end());
  const auto total = static_cast<std::uint16_t>(static_cast<int>(t.size()) + totalAdjust);
  std::memcpy(t.data(), &total, 2);
  return t;
}

// With the leading total, the records start at offsets 2, 16 and 36. A reader stepping by a fixed
// 14 bytes would look for the third at 30, inside the zero padding of the 20-byte record, and miss
// class word 0x0280.
TEST(DeviceFunctionTable, RecordsAdvanceByTheirOwnLength) {
  auto t = table({record(14, 0x00, 0x02), record(20, 0x03, 0x0C), record(14, 0x80, 0x02)});
  const auto entries = parseDeviceFunctionTable(t);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].classWord(), 0x0C03);
  EXPECT_EQ(entries[1].length, 20);
  EXPECT_EQ(entries[2].classWord(), 0x0280);
}

TEST(DeviceFunctionTable, BadLengthsEndTheReadingInsteadOfLooping) {
  // A record length of 0 (or below 14) would never move on.
  EXPECT_EQ(parseDeviceFunctionTable(table({record(14, 0, 2), record(0, 0, 3), record(14, 0, 1)})).size(), 1u);
  EXPECT_EQ(parseDeviceFunctionTable(table({record(14, 0, 2), record(6, 0, 3)})).size(), 1u);
  // The total length cuts the table; a total beyond the bytes is held to them.
  EXPECT_EQ(parseDeviceFunctionTable(table({record(14, 0, 2), record(14, 0, 3)}, -14)).size(), 1u);
  // The stored total is 16 + 400 = 416 while only 16 bytes exist, so the reader must take the
  // smaller of the two as its limit.
  EXPECT_EQ(parseDeviceFunctionTable(table({record(14, 0, 2)}, 400)).size(), 1u);
  // A record whose 14 bytes do not fit is not read.
  auto cut = table({record(14, 0, 2), record(14, 0, 3)});
  // 30 bytes become 27 while the stored total still says 30. The second record starts at offset 16
  // and has 11 bytes left, fewer than the 14 it needs.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(parseDeviceFunctionTable(cut).size(), 1u);
  // An empty span does not even hold the 2-byte total, so the size has to be checked before that
  // field is read.
  EXPECT_TRUE(parseDeviceFunctionTable({}).empty());
}

// ---------------------------------------------------------------------------
// Plug and Play devices on a simulated tree.

DeviceNode node(const char16_t* id, const char16_t* parent, const char16_t* enumerator, const char16_t* description,
                const char16_t* friendly, const char16_t* pdo, GUID cls, std::optional<std::uint32_t> bus,
                std::optional<std::uint32_t> address) {
  DeviceNode d;
  d.instanceId = id;
  d.parentId = parent;
  d.enumerator = enumerator;
  d.description = description;
  d.friendlyName = friendly;
  d.pdoName = pdo;
  d.classGuid = cls;
  d.busNumber = bus;
  // The address carries the device or port number in its high half and the function in its low
  // half: 0x00020001 is device 2, function 1. Bus and address are optional because some nodes,
  // such as the keyboard, have neither.
  d.address = address;
  // The comparison is case-sensitive, so a node with the enumerator "pci" does get a hardware
  // identifier, while "PCI" nodes have none.
  if (std::u16string_view(enumerator) != u"PCI") d.hardwareIds = {std::u16string(id) + u"-hw"};
  return d;
}

// GoogleTest builds a new fixture object for each test, so every test works under its own
// TempRoot. The switch program's call file is also looked for below that root.
class PnpTest : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
};

TEST_F(PnpTest, ClassFilterExclusionsAndPciClassFromConfigSpace) {
  ASSERT_EQ(plat::hw::setSimulatedDevices({
                // A display controller listed under a network class: its class comes from config space.
                node(u"PCI\\VGA", u"", u"PCI", u"Display", u"", u"\\Device\\P1", kNet, 1, 0x00020001),
                node(u"HID\\KBD", u"", u"HID", u"Keyboard", u"", u"\\Device\\P2", kNet, {}, {}),
                node(u"pci\\LOWER", u"", u"pci", u"Lower", u"", u"\\Device\\P3", kNet, 0, 0x00030000),
                node(u"PCI\\NODESC", u"", u"PCI", u"", u"", u"\\Device\\P4", kNet, 0, 0x00040000),
                node(u"PCI\\UNLISTED", u"", u"PCI", u"Other", u"", u"\\Device\\P5", kHid, 0, 0x00050000),
                node(u"USB\\STICK", u"", u"USB", u"Stick", u"My stick", u"\\Device\\P6", kNet, {}, 0x00030002),
            }),
            0u);
  // The listed code has three bytes, and the class word is its upper two: 0x020000 becomes 0x0200,
  // which the USB stick is expected to carry.
  const std::vector<ClassCodeEntry> classes = {{kNet, 0x020000}};
  std::vector<std::uint32_t> reads;
  const auto found = enumeratePnpDevices(classes, [&](std::uint32_t b, std::uint32_t d, std::uint32_t f,
                                                      std::uint32_t reg, std::uint32_t* v) {
    // Packs bus, device and function into one number so that the reads can be compared as a list:
    // bus 1, device 2, function 1 gives 0x010201.
    reads.push_back(b << 16 | d << 8 | f);
    EXPECT_EQ(reg, 8u);
    *v = 0x03000000;  // display controller
    return true;
  });
  // HID is never a record; every other present device is.
  ASSERT_EQ(found.records.size(), 5u);
  // Three of the five records fail the property filter: one has a lower-case enumerator, one has
  // no description and one has an unlisted class. They stay in `records` all the same, since
  // naming works from there.
  ASSERT_EQ(found.properties.size(), 2u);
  const auto& display = found.properties[0];
  // The class word is the upper half of the value read from register 8, so 0x03000000 gives
  // 0x0300. The listed network code only lets the device through the filter and does not decide
  // its class.
  EXPECT_EQ(display.entry.classWord(), 0x0300);
  // A location packs the bus from bit 8, the device from bit 3 and the function in the low three
  // bits: 256 + 16 + 1 = 273.
  EXPECT_EQ(display.entry.location, 1 << 8 | 2 << 3 | 1);
  EXPECT_EQ(display.entry.busKind, 0);
  EXPECT_EQ(display.name, u"Display") << "an empty friendly name falls back to the description";
  // Exactly one read is expected, for the display controller. Devices that the filter drops must
  // not cause access to configuration space, and the USB stick takes its class from the list.
  EXPECT_EQ(reads, (std::vector<std::uint32_t>{1 << 16 | 2 << 8 | 1}));
  const auto& stick = found.properties[1];
  EXPECT_EQ(stick.entry.classWord(), 0x0200);
  EXPECT_EQ(stick.entry.busKind, 3);
  // With no bus number only the address counts: 0x00030002 gives 3 * 8 + 2 = 26.
  EXPECT_EQ(stick.entry.location, 3 << 3 | 2);
  EXPECT_EQ(stick.name, u"My stick");
  EXPECT_EQ(stick.description, u"Stick");
  EXPECT_EQ(stick.deviceId, u"\\Device\\P6");
}

TEST_F(PnpTest, FailedConfigReadGivesClassWordZero) {
  ASSERT_EQ(plat::hw::setSimulatedDevices({node(u"PCI\\A", u"", u"PCI", u"A", u"", u"\\Device\\A", kNet, 0, 0)}), 0u);
  // A failed read does not fall back to the listed 0x0200. The device remains a property, but with
  // class word 0.
  const auto found = enumeratePnpDevices({{kNet, 0x020000}}, [](auto, auto, auto, auto, std::uint32_t*) { return false; });
  ASSERT_EQ(found.properties.size(), 1u);
  EXPECT_EQ(found.properties[0].entry.classWord(), 0);
}

// ---------------------------------------------------------------------------
// Naming device functions.

DeviceEntry functionEntry(std::uint16_t kind, std::uint16_t location, std::uint16_t controller = 0,
                          std::uint16_t a1 = 0, std::uint16_t a2 = 0) {
  // Builds just the fields that the naming tests vary; the class word keeps its default. For a USB
  // entry, `controller` is the location of the host controller and `a1` the port.
  DeviceEntry e;
  e.length = 14;
  e.busKind = kind;
  e.location = location;
  e.controller = controller;
  e.address1 = a1;
  e.address2 = a2;
  return e;
}

TEST_F(PnpTest, UsbPortNamingClaimsControllerAndDevice) {
  // 0x1D << 3 is 0xE8, the location that bus 0 and address 0x001D0000 give the host controller
  // below. The two must agree or the port finds no controller.
  const std::uint16_t ctl = 0 << 8 | 0x1D << 3 | 0;
  ASSERT_EQ(plat::hw::setSimulatedDevices({
                node(u"PCI\\EHCI", u"", u"PCI", u"USB host", u"", u"\\Device\\C", kUsb, 0, 0x001D0000),
                node(u"USB\\HUB", u"PCI\\EHCI", u"USB", u"Root hub", u"", u"\\Device\\H", kUsb, {}, 0),
                node(u"USB\\CAM", u"USB\\HUB", u"USB", u"Camera", u"Front camera", u"\\Device\\CAM", kUsb, {}, 4),
                node(u"USB\\OTHER", u"USB\\HUB", u"USB", u"Other", u"", u"\\Device\\O", kUsb, {}, 5),
            }),
            0u);
  // Naming uses only the records, and those are filled whatever the class filter says, so an empty
  // class list and no PCI reader are enough.
  const auto found = enumeratePnpDevices({}, {});
  std::set<std::u16string> claimed;
  const Naming n = nameDeviceFunction(functionEntry(3, 0, ctl, 4), found.records, claimed);
  EXPECT_TRUE(n.named);
  // The name comes from the device's description and the description from its friendly name. For a
  // PnpProperty it is the other way round: there the friendly name is preferred as the name.
  EXPECT_EQ(n.name, u"Camera");
  EXPECT_EQ(n.description, u"Front camera");
  // The root hub between controller and camera is not claimed, nor is the device on port 5.
  EXPECT_EQ(claimed, (std::set<std::u16string>{u"\\Device\\C", u"\\Device\\CAM"}));

  // A port without a device, or a zero key location, names nothing.
  std::set<std::u16string> none;
  EXPECT_FALSE(nameDeviceFunction(functionEntry(3, 0, ctl, 9), found.records, none).named);
  EXPECT_FALSE(nameDeviceFunction(functionEntry(0, 0), found.records, none).named);
}

TEST_F(PnpTest, NamingTakesTheFirstEqualTextAndNeverMatchesAnEmptyOne) {
  ASSERT_EQ(plat::hw::setSimulatedDevices({
                // Same location, other enumerator: not a PCI function.
                node(u"USB\\SAME", u"", u"USB", u"Impostor", u"", u"\\Device\\U", kUsb, {}, 0x00020001),
                node(u"PCI\\NIC1", u"", u"PCI", u"Gigabit", u"", u"\\Device\\N1", kNet, 0, 0x00020001),
                node(u"PCI\\NIC2", u"", u"PCI", u"Gigabit", u"", u"\\Device\\N2", kNet, 0, 0x00030000),
            }),
            0u);
  const auto found = enumeratePnpDevices({}, {});
  std::set<std::u16string> claimed;
  // 3 << 3 is bus 0, device 3, function 0, which is NIC2. Its text "Gigabit" is also carried by
  // NIC1, which comes earlier in the list.
  const Naming second = nameDeviceFunction(functionEntry(0, 3 << 3), found.records, claimed);
  EXPECT_TRUE(second.named);
  EXPECT_EQ(second.name, u"Gigabit");
  EXPECT_TRUE(second.description.empty()) << "no friendly name: the caller uses the name";
  // NIC2 itself and, through its description, the first device with that text;
  // no device with an empty friendly name is claimed.
  EXPECT_EQ(claimed, (std::set<std::u16string>{u"\\Device\\N1", u"\\Device\\N2"}));

  // nameDeviceFunction only adds to the set, so the claims of the first call have to go before the
  // second is checked.
  claimed.clear();
  // 2 << 3 | 1 is 17, the location of both the USB node and NIC1. The USB node is listed first, so
  // a match on location alone would pick it.
  const Naming first = nameDeviceFunction(functionEntry(0, 2 << 3 | 1), found.records, claimed);
  EXPECT_EQ(first.name, u"Gigabit");
  EXPECT_EQ(claimed.count(u"\\Device\\U"), 0u) << "a USB location is not a PCI location";
}

// ---------------------------------------------------------------------------
// Switching device functions.

class DriverTest : public ::testing::Test {
 protected:
  void install(const plat::hw::SimulatedDeviceFunctionDriver& d) {
    // The simulated driver has to be in place before open(), which otherwise finds none. Tests
    // that change the description call install() again to put the change into effect.
    ASSERT_EQ(plat::hw::setSimulatedDeviceFunctionDriver(d), 0u);
    plat::ErrorCode e = 0;
    driver = plat::hw::DeviceFunctionDriver::open(&e);
    ASSERT_TRUE(driver);
  }
  // Members are destroyed in reverse order, so the driver handle goes before the root it was
  // opened under.
  tamrel::test::TempRoot root;
  std::unique_ptr<plat::hw::DeviceFunctionDriver> driver;
  // An unconfirmed switch sleeps after each of its ten polls. At 1 ms that is about 10 ms, against
  // 5 s with the default wait of 500 ms.
  const PollPolicy quick{10, std::chrono::milliseconds(1)};
};

TEST_F(DriverTest, NoDriverOnAFreshRoot) {
  plat::ErrorCode e = 0;
  EXPECT_FALSE(plat::hw::DeviceFunctionDriver::open(&e));
  EXPECT_EQ(e, plat::kErrorNoMoreItems);
}

TEST_F(DriverTest, ConfirmedSwitchKeepsTheRequestAnswer) {
  plat::hw::SimulatedDeviceFunctionDriver d;
  // Function 0 starts off and function 1 on, so each of the two switches below is a real change of
  // state.
  d.states = {0x00, 0x01};
  install(d);
  std::uint8_t state = 0x00;
  EXPECT_EQ(switchDeviceFunction(*driver, 0, true, state, quick), 0u);
  EXPECT_EQ(state, 0x01);
  state = 0x01;
  EXPECT_EQ(switchDeviceFunction(*driver, 1, false, state, quick), 0u);
  EXPECT_EQ(state, 0x00);
  EXPECT_EQ(plat::hw::simulatedDeviceFunctionDriver()->switchLog, (std::vector<std::string>{"on 0", "off 1"}));
}

TEST_F(DriverTest, UnconfirmedOrFailedSwitchRestoresTheOldState) {
  plat::hw::SimulatedDeviceFunctionDriver d;
  d.states = {0x00, 0x00};
  // The request itself is still answered, but the polled state never becomes the wanted one. The
  // switch therefore runs through all its polls and then puts the old byte back.
  d.stuck = true;
  install(d);
  std::uint8_t state = 0x00;
  EXPECT_EQ(switchDeviceFunction(*driver, 0, true, state, quick), 1u);
  EXPECT_EQ(state, 0x00);

  d.stuck = false;
  // With the off request failing, driverRequest gives 0xFF and switchDeviceFunction returns before
  // its first poll.
  d.failing = {plat::hw::kIoctlDfOff};
  install(d);
  // The caller's byte deliberately differs from the driver's own state, 0x00 for function 1. This
  // shows that the restored value is the one passed in and not one read from the driver.
  state = 0x01;
  EXPECT_EQ(switchDeviceFunction(*driver, 1, false, state, quick), 1u);
  EXPECT_EQ(state, 0x01);

  // A failing state poll reads 0xFF, whose bit 0 must not confirm an "on".
  d.failing = {plat::hw::kIoctlDfState};
  install(d);
  state = 0x00;
  EXPECT_EQ(driverRequest(*driver, plat::hw::kIoctlDfState, 0), 0xFF);
  EXPECT_EQ(switchDeviceFunction(*driver, 0, true, state, quick), 1u);
  EXPECT_EQ(state, 0x00);
  // An index the driver does not have fails.
  EXPECT_EQ(driverRequest(*driver, plat::hw::kIoctlDfOn, 7), 0xFF);
}

TEST_F(DriverTest, PollingWaitsBetweenPolls) {
  plat::hw::SimulatedDeviceFunctionDriver d;
  d.states = {0x00};
  d.stuck = true;
  install(d);
  std::uint8_t state = 0;
  const auto start = std::chrono::steady_clock::now();
  // Three polls with a 100 ms sleep after each, the last included, take at least 300 ms. Only this
  // lower bound is checked, because a busy machine may take longer.
  EXPECT_EQ(switchDeviceFunction(*driver, 0, true, state, PollPolicy{3, std::chrono::milliseconds(100)}), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// ---------------------------------------------------------------------------
// The device-switch program and the live state of Plug and Play devices.

std::vector<std::string> waitForCalls(const std::filesystem::path& file, std::size_t count) {
  // startDeviceSwitch does not wait for the program, so its output may appear only after the call
  // has returned. The deadline turns a program that never writes into a failed size check in the
  // caller instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    // Every pass reads the file from the start, so lines of the previous pass would be counted
    // twice if they stayed.
    lines.clear();
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

TEST_F(PnpTest, SwitchProgramGetsTheIdentifierAsOneArgument) {
  // The spaces, quotes and semicolon would make a shell split this text and run `touch injected`.
  // Passed as an argument of its own, it must arrive unchanged.
  const std::u16string id = u"\\Device\\0000 \"x\"; touch injected";
  std::u16string logged;
  const auto program = tamrel::test::testBinDir() / "Brisell";
  EXPECT_EQ(startDeviceSwitch(program, id, false, [&](const std::u16string& t) { logged = t; }), 0u);
  const auto calls = waitForCalls(root.path() / "device-switch-calls", 1);
  ASSERT_EQ(calls.size(), 1u);
  // The call line holds the arguments joined by "|", so the whole identifier before "|OFF" shows
  // that it arrived as one argument.
  EXPECT_EQ(calls[0], plat::toUtf8(id) + "|OFF");
  // A shell command started from the test would have created the file in the current directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "injected"));
  // The log callback runs inside startDeviceSwitch, before it returns, so `logged` needs no
  // waiting, unlike the call file.
  const std::string text = plat::toUtf8(logged);
  EXPECT_NE(text.find("Brisell [ 0 ] "), std::string::npos) << text;
  EXPECT_NE(text.find("DriverShutdownTotal [ " + plat::toUtf8(id) + " OFF ] "), std::string::npos) << text;
}

TEST_F(PnpTest, MissingSwitchProgramFailsAfterThreeAttempts) {
  std::u16string logged;
  EXPECT_EQ(startDeviceSwitch(root.path() / "no-such-program", u"\\Device\\1", true,
                              [&](const std::u16string& t) { logged = t; }),
            1u);
  const std::string text = plat::toUtf8(logged);
  // Attempts count from 0 and each failed start adds its own line; the line with the total follows
  // once at the end.
  for (const char* line : {"Brisell [ 0 ] ", "Brisell [ 1 ] ", "Brisell [ 2 ] ", "DriverShutdownTotal [ \\Device\\1 ON ] "})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
  // An empty identifier names no device: nothing is started.
  EXPECT_EQ(startDeviceSwitch(tamrel::test::testBinDir() / "Brisell", u"", true, {}), 1u);
}

TEST_F(PnpTest, LiveStateMatchesTheWholeNameOnly) {
  // "0000001" is a prefix of this name, and the enabled device that carries it is listed earlier.
  // A prefix match would answer 1 for the longer name instead of the 0 expected for a disabled
  // device.
  auto disabled = node(u"PCI\\B", u"", u"PCI", u"B", u"", u"\\Device\\00000012", kNet, 0, 0);
  disabled.configFlags = plat::hw::kConfigFlagDisabled;
  auto gone = node(u"PCI\\C", u"", u"PCI", u"C", u"", u"\\Device\\C", kNet, 0, 0);
  gone.present = false;
  ASSERT_EQ(plat::hw::setSimulatedDevices({
                node(u"ROOT\\X", u"", u"ROOT", u"Root", u"", u"\\Device\\R", kNet, {}, {}),
                node(u"PCI\\E", u"", u"PCI", u"E", u"", u"", kNet, 0, 0),  // no name
                node(u"PCI\\A", u"", u"PCI", u"A", u"", u"\\Device\\0000001", kNet, 0, 0),
                disabled,
                gone,
            }),
            0u);
  EXPECT_EQ(pnpDeviceEnabled(u"\\Device\\0000001"), 1u);
  EXPECT_EQ(pnpDeviceEnabled(u"\\Device\\00000012"), 0u) << "a longer name is another device";
  // This device is enabled and its name matches exactly, so only the enumerator check makes the
  // answer 0.
  EXPECT_EQ(pnpDeviceEnabled(u"\\Device\\R"), 0u) << "ROOT devices are skipped";
  EXPECT_EQ(pnpDeviceEnabled(u"\\Device\\C"), 1u) << "devices not present count too";
  // The tree holds a device without a physical device object name, which plain equality would
  // match with an empty identifier.
  EXPECT_EQ(pnpDeviceEnabled(u""), 0u);
  // An unknown device reads 0 just like a disabled one, so callers cannot tell the two apart from
  // this answer.
  EXPECT_EQ(pnpDeviceEnabled(u"\\Device\\Removed"), 0u);
}

}  // namespace
}  // namespace veldra
