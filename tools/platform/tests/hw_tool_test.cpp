// tamrel-platform hw: simulated devices and the device-function driver set
// from the command line, read back through the platform layer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/core/text.h"
#include "platform/hw/devices.h"
#include "platform/service/process.h"
#include "tests/support/temp_root.h"

namespace {

struct Result {
  int code = -1;
  std::string out;
};

Result run(const tamrel::test::TempRoot& root, const std::vector<std::string>& args) {
  static int n = 0;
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
  ASSERT_EQ(run(root, {"device", "add", "PCI\\NIC", "enumerator=PCI", "description=Gigabit NIC", "pdo=\\Device\\N",
                       "class={4D36E972-E325-11CE-BFC1-08002BE10318}", "bus=1", "address=0x20000", "hwid=a",
                       "hwid=b"})
                .code,
            0);
  auto d = plat::hw::findDevice(u"PCI\\NIC");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->description, u"Gigabit NIC");
  EXPECT_EQ(d->busNumber, 1u);
  EXPECT_EQ(d->address, 0x20000u);
  EXPECT_EQ(d->hardwareIds, (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(guidToString(d->classGuid), "{4D36E972-E325-11CE-BFC1-08002BE10318}");

  ASSERT_EQ(run(root, {"device", "disable", "\\Device\\N"}).code, 0);
  EXPECT_EQ(plat::hw::findDevice(u"PCI\\NIC")->configFlags, plat::hw::kConfigFlagDisabled);
  const Result list = run(root, {"devices", "list"});
  EXPECT_EQ(list.code, 0);
  EXPECT_NE(list.out.find("PCI\\NIC\t-\tpresent\tPCI\t\\Device\\N"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("flags=1"), std::string::npos) << list.out;

  // Bad input: a clear error, nothing changed.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"device", "add", "PCI\\NIC"},
                                              {"device", "add", "X", "class=nope"},
                                              {"device", "add", "X", "bus=-1"},
                                              {"device", "add", "X", "colour=red"},
                                              {"device", "enable", "\\Device\\Unknown"}})
    EXPECT_NE(run(root, bad).code, 0) << bad.back();
  EXPECT_EQ(plat::hw::listDevices(false).size(), 1u);

  ASSERT_EQ(run(root, {"device", "remove", "PCI\\NIC"}).code, 0);
  EXPECT_TRUE(plat::hw::listDevices(false).empty());
}

TEST(HwTool, FunctionDriverIsInstalledShownAndRemoved) {
  tamrel::test::TempRoot root;
  EXPECT_EQ(run(root, {"functions", "show"}).code, 3);
  ASSERT_EQ(run(root, {"functions", "install", "0x0200:0x10:1", "0x0C03:0xE8"}).code, 0);
  plat::ErrorCode e = 0;
  auto driver = plat::hw::DeviceFunctionDriver::open(&e);
  ASSERT_TRUE(driver);
  std::uint8_t word[4] = {};
  ASSERT_EQ(driver->control(plat::hw::kIoctlDfTableSize, {}, word), 0u);
  EXPECT_EQ(word[0], 2 + 2 * 14);
  std::uint8_t index[4] = {1, 0, 0, 0};
  ASSERT_EQ(driver->control(plat::hw::kIoctlDfOn, index, word), 0u);
  const Result shown = run(root, {"functions", "show"});
  EXPECT_NE(shown.out.find("function\t0\tstate=1\nfunction\t1\tstate=1\nrequest\ton 1\n"), std::string::npos)
      << shown.out;
  EXPECT_NE(run(root, {"functions", "install", "0x10000:1"}).code, 0);
  ASSERT_EQ(run(root, {"functions", "remove"}).code, 0);
  EXPECT_FALSE(plat::hw::DeviceFunctionDriver::open(&e));
}

}  // namespace
