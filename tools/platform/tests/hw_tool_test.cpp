// tamrel-platform hw: simulated devices and the device-function driver set
// from the command line, read back through the platform layer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/core/text.h"
#include "platform/hw/devices.h"
#include "platform/hw/pci_config.h"
#include "platform/service/process.h"
#include "tests/support/temp_root.h"

namespace {

// The code stays -1 when the program could not be started or its wait failed, which keeps such a
// case apart from the exit codes 0, 2 and 3 that the tests compare with.
struct Result {
  int code = -1;
  std::string out;
};

// Runs the tool as a child process with "hw" put before the given words, sends its output to a
// file under the root and reads that file back once the child has ended. The tests then look at
// the same devices through the library in their own process, which shows that a change outlives
// the child that made it.
Result run(const tamrel::test::TempRoot& root, const std::vector<std::string>& args) {
  static int n = 0;
  // The counter is static, so it keeps rising across calls and a run cannot pick up the output of
  // an earlier one by reading the same name.
  const auto outFile = root.path() / ("tool-out-" + std::to_string(n++));
  plat::SpawnOptions options;
  options.outputFile = outFile;
  pid_t pid = 0;
  Result r;
  std::vector<std::string> all = {"hw"};
  all.insert(all.end(), args.begin(), args.end());
  if (plat::spawnProcess(tamrel::test::binDir() / "tamrel-platform", all, options, &pid) != 0) return r;
  if (plat::waitProcess(pid, 30000, &r.code) != 0) return r;
  std::ifstream in(outFile);
  std::stringstream s;
  s << in.rdbuf();
  r.out = s.str();
  return r;
}

TEST(HwTool, DevicesAreAddedSwitchedListedAndRemoved) {
  tamrel::test::TempRoot root;
  // The two hwid words are both kept, in the order given, whereas a second value for one of the
  // other keys would replace the first.
  ASSERT_EQ(run(root, {"device", "add", "PCI\\NIC", "enumerator=PCI", "description=Gigabit NIC", "pdo=\\Device\\N",
                       "class={4D36E972-E325-11CE-BFC1-08002BE10318}", "bus=1", "address=0x20000", "hwid=a",
                       "hwid=b"})
                .code,
            0);
  // This lookup runs in the test process, so it passes only if the tool stored the node outside
  // its own memory.
  auto d = plat::hw::findDevice(u"PCI\\NIC");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->description, u"Gigabit NIC");
  EXPECT_EQ(d->busNumber, 1u);
  EXPECT_EQ(d->address, 0x20000u);
  EXPECT_EQ(d->hardwareIds, (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(guidToString(d->classGuid), "{4D36E972-E325-11CE-BFC1-08002BE10318}");

  // Enable and disable find the device by its physical device object name, while add and remove
  // take the instance id. That is why the argument here differs from the one used above.
  ASSERT_EQ(run(root, {"device", "disable", "\\Device\\N"}).code, 0);
  EXPECT_EQ(plat::hw::findDevice(u"PCI\\NIC")->configFlags, plat::hw::kConfigFlagDisabled);
  const Result list = run(root, {"devices", "list"});
  EXPECT_EQ(list.code, 0);
  // The second column is the parent, shown as "-" because the add command named none.
  EXPECT_NE(list.out.find("PCI\\NIC\t-\tpresent\tPCI\t\\Device\\N"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("flags=1"), std::string::npos) << list.out;

  // Bad input: a clear error, nothing changed.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"device", "add", "PCI\\NIC"},
                                              {"device", "add", "X", "class=nope"},
                                              {"device", "add", "X", "bus=-1"},
                                              {"device", "add", "X", "colour=red"},
                                              {"device", "enable", "\\Device\\Unknown"}})
    EXPECT_NE(run(root, bad).code, 0) << bad.back();
  // Still one device: the duplicate id, the malformed GUID, the negative bus and the unknown key
  // are each refused before the list is written, so no node X was stored by the earlier keys of a
  // bad command.
  EXPECT_EQ(plat::hw::listDevices(false).size(), 1u);

  ASSERT_EQ(run(root, {"device", "remove", "PCI\\NIC"}).code, 0);
  EXPECT_TRUE(plat::hw::listDevices(false).empty());
}

TEST(HwTool, FunctionDriverIsInstalledShownAndRemoved) {
  tamrel::test::TempRoot root;
  // With no driver installed, show ends with 3, which a script can tell from the 2 of a malformed
  // entry.
  EXPECT_EQ(run(root, {"functions", "show"}).code, 3);
  // The first entry gives state 1; the second has no third part, so its state starts at 0.
  ASSERT_EQ(run(root, {"functions", "install", "0x0200:0x10:1", "0x0C03:0xE8"}).code, 0);
  plat::ErrorCode e = 0;
  auto driver = plat::hw::DeviceFunctionDriver::open(&e);
  ASSERT_TRUE(driver);
  std::uint8_t word[4] = {};
  ASSERT_EQ(driver->control(plat::hw::kIoctlDfTableSize, {}, word), 0u);
  // The table is a two-byte total followed by 14 bytes per function, so two functions give 2 + 28
  // = 30. That fits in the low byte, which comes first.
  EXPECT_EQ(word[0], 2 + 2 * 14);
  // The function number as four bytes, lowest first: 1 picks the second function, the one whose
  // state is still 0.
  std::uint8_t index[4] = {1, 0, 0, 0};
  ASSERT_EQ(driver->control(plat::hw::kIoctlDfOn, index, word), 0u);
  const Result shown = run(root, {"functions", "show"});
  // Function 1 has gone from 0 to 1 and the request is in the log. The show command runs in
  // another process than the control call, so both must have been stored.
  EXPECT_NE(shown.out.find("function\t0\tstate=1\nfunction\t1\tstate=1\nrequest\ton 1\n"), std::string::npos)
      << shown.out;
  // 0x10000 is one more than a 16-bit class word can hold.
  EXPECT_NE(run(root, {"functions", "install", "0x10000:1"}).code, 0);
  ASSERT_EQ(run(root, {"functions", "remove"}).code, 0);
  EXPECT_FALSE(plat::hw::DeviceFunctionDriver::open(&e));
}

TEST(HwTool, FunctionsOfEveryKindAreInstalledAsTheDriverSendsThem) {
  tamrel::test::TempRoot root;
  // One function of each kind from 0 to 3. The first uses the short colon form, the others the key
  // form with their keys in differing orders, since order must not matter.
  ASSERT_EQ(run(root, {"functions", "install", "0x0200:0x10:1",
                       "class=0x0C03,kind=3,controller=0xE8,address1=4,state=0x81",
                       "kind=1,class=0x0106,location=0x18,controller=0x20,address1=2,address2=3",
                       "class=0x0403,kind=2,controller=0xF8"})
                .code,
            0);
  const auto d = plat::hw::simulatedDeviceFunctionDriver();
  ASSERT_TRUE(d);
  ASSERT_EQ(d->table.size(), 2u + 4 * 14);
  // Reads one 16-bit field, low byte first, after skipping the two-byte total. Record 1, field 4
  // is at 2 + 14 + 8 = 24, so its bytes are table[24] and table[25].
  const auto word = [&](std::size_t record, std::size_t field) {
    const std::size_t at = 2 + record * 14 + field * 2;
    return static_cast<unsigned>(d->table[at] | d->table[at + 1] << 8);
  };
  // The expected fields in the order they have inside a record. A zero stands where the entry left
  // the key out.
  struct Row {
    unsigned cls, kind, location, controller, address1, address2;
  } rows[] = {{0x0200, 0, 0x10, 0, 0, 0}, {0x0C03, 3, 0, 0xE8, 4, 0}, {0x0106, 1, 0x18, 0x20, 2, 3}, {0x0403, 2, 0, 0xF8, 0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Field 0 is the record's own length in bytes, this field included.
    EXPECT_EQ(word(i, 0), 14u);
    EXPECT_EQ(word(i, 1), rows[i].cls);
    EXPECT_EQ(word(i, 2), rows[i].kind);
    EXPECT_EQ(word(i, 3), rows[i].location);
    EXPECT_EQ(word(i, 4), rows[i].controller);
    EXPECT_EQ(word(i, 5), rows[i].address1);
    EXPECT_EQ(word(i, 6), rows[i].address2);
  }
  // States are kept beside the table, one byte per record in the same order; 0x81 must come
  // through whole, and an entry without a state gives 0.
  EXPECT_EQ(d->states, (std::vector<std::uint8_t>{1, 0x81, 0, 0}));
  // Bad entries change nothing.
  for (const char* bad : {"kind=1,location=2", "class=0x0200,kind=4", "class=0x0200,colour=1", "class=0x10000",
                          "class=0x0200,state=0x100", "class=0x0200,,kind=1"})
    EXPECT_EQ(run(root, {"functions", "install", bad}).code, 2) << bad;
  // The entries are refused for a missing class, a kind above 3, an unknown key, a class over 16
  // bits, a state over 8 bits and an empty item between commas. Parsing comes before the driver is
  // stored, so the four records remain.
  EXPECT_EQ(plat::hw::simulatedDeviceFunctionDriver()->table.size(), 2u + 4 * 14);
}

TEST(HwTool, PciConfigurationSpaceIsWrittenShownAndRemoved) {
  tamrel::test::TempRoot root;
  EXPECT_EQ(run(root, {"pci", "show", "0:3.1"}).code, 3);
  // Setting the class of a function that does not exist creates it, with its other bytes zero.
  ASSERT_EQ(run(root, {"pci", "class", "0:3.1", "0x020000"}).code, 0);
  ASSERT_EQ(run(root, {"pci", "write", "0:3.1", "0", "2210ab12"}).code, 0);
  std::uint8_t head[12] = {};
  ASSERT_EQ(plat::hw::readPciConfig(0, 3, 1, 0, head), 0u);
  // The write covered bytes 0 to 3 and left the 02 at offset 0x0B from the earlier class command,
  // because the tool reads the present space before changing it.
  EXPECT_EQ(std::vector<std::uint8_t>(head, head + 12),
            (std::vector<std::uint8_t>{0x22, 0x10, 0xAB, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x02}));
  std::uint8_t last = 0;
  EXPECT_EQ(plat::hw::readPciConfig(0, 3, 1, 255, std::span(&last, 1)), 0u) << "a new function has 256 bytes";
  EXPECT_NE(plat::hw::readPciConfig(0, 3, 1, 256, std::span(&last, 1)), 0u);
  // The extended space on request, up to its end.
  ASSERT_EQ(run(root, {"pci", "write", "0:3.1", "0xFFF", "7f"}).code, 0);
  // One byte at the last offset makes the space grow from 256 to 4096 bytes, so the read at 256
  // that failed above would now succeed.
  ASSERT_EQ(plat::hw::readPciConfig(0, 3, 1, 0xFFF, std::span(&last, 1)), 0u);
  EXPECT_EQ(last, 0x7F);
  ASSERT_EQ(plat::hw::readPciConfig(0, 3, 1, 0, head), 0u);
  EXPECT_EQ(head[0x0B], 0x02) << "earlier bytes stay";
  const Result shown = run(root, {"pci", "show", "0:3.1"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_NE(shown.out.find("000: 22 10 ab 12 00 00 00 00 00 00 00 02 00"), std::string::npos) << shown.out;
  // The last row starts at ff0, and its sixteenth byte is the one written at fff.
  EXPECT_NE(shown.out.find("ff0: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7f\n"), std::string::npos);
  // Each case is just outside a limit: an offset of 4096, two bytes at 4095 that would end at
  // 4097, an odd number of hex digits, device 32, function 8, and a class code of 25 bits.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"pci", "write", "0:3.1", "0x1000", "00"},
                                              {"pci", "write", "0:3.1", "0xFFF", "0000"},
                                              {"pci", "write", "0:3.1", "0", "abc"},
                                              {"pci", "write", "0:32.0", "0", "00"},
                                              {"pci", "class", "0:3.8", "0x020000"},
                                              {"pci", "class", "0:3.1", "0x1000000"}})
    EXPECT_EQ(run(root, bad).code, 2) << bad[2] << " " << bad[3];
  ASSERT_EQ(run(root, {"pci", "remove", "0:3.1"}).code, 0);
  EXPECT_NE(plat::hw::readPciConfig(0, 3, 1, 0, head), 0u);
  // Removing a function that is already gone is an error, not a silent success.
  EXPECT_NE(run(root, {"pci", "remove", "0:3.1"}).code, 0);
}

}  // namespace
