// A Plug and Play device switched through the client library: the real
// engine with the device-control module and the simulated machine's
// device-switch program beside it, the reservation service as a service of
// the platform layer, and the device set up with tamrel-platform.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "ky_client.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "tests/support/engine_process.h"
#include "tests/support/loopback.h"
#include "tests/support/notifications.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace svc = plat::svc;
using namespace std::chrono_literals;

constexpr char16_t kReservationService[] = u"ORV Calvane";
// The device module of class word 0x0200 (network controllers) and its Plug and Play group.
constexpr GUID kNetworkModule = guidLiteral("{93579BCE-E1C6-45D5-BCF3-D477F20B0002}");
constexpr GUID kPnpGroup = guidLiteral("{83DA9D96-2A63-4F2C-ABA3-76364C092A65}");

using tamrel::test::waitFor;

tamrel::test::ProgramRun tool(const fs::path& root, const std::vector<std::string>& args) {
  // The counter gives each call its own output file (tool-0.out, tool-1.out and so on), so
  // repeated polling never overwrites an earlier result.
  static int n = 0;
  return tamrel::test::runProgram(tamrel::test::binDir() / "tamrel-platform", args,
                                  root / ("tool-" + std::to_string(n++) + ".out"));
}

// The flags of one device as `hw devices list` shows them.
std::string listedFlags(const fs::path& root, const std::string& instance) {
  std::istringstream lines(tool(root, {"hw", "devices", "list"}).output);
  for (std::string line; std::getline(lines, line);) {
    // The tab after the name makes the match exact: a search for PCI\NIC does not stop at a device
    // called PCI\NIC2.
    if (line.rfind(instance + "\t", 0) != 0) continue;
    const auto at = line.find("\tflags=");
    if (at == std::string::npos) return "?";
    // The text "\tflags=" is 7 characters long, so the value starts at `at` + 7; the search for
    // its end starts at `at` + 1 to step over the field's own tab. In "PCI\NIC\tflags=17\t" `at`
    // is 7, the next tab is at 16, and 16 - 7 - 7 gives the 2 characters "17". When flags is the
    // last field, the huge count from npos is cut to the end of the line.
    return line.substr(at + 7, line.find('\t', at + 1) - at - 7);
  }
  return "missing";
}

// Brings up the reservation service first, then adds the device, and starts the engine last, so
// the engine finds both in place. The test talks to the engine through the client library and
// checks the device with the tool.
class DeviceSwitchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path calvane = tamrel::test::binDir() / "ORVCalvane";
    ASSERT_TRUE(fs::exists(calvane));
    svc::ServiceConfig config;
    config.name = kReservationService;
    config.program = calvane;
    ASSERT_EQ(svc::installService(config), 0u);
    // Another program may take the port between the look and the bind.
    bool up = false;
    // Each attempt writes a new free port before starting the service again. A service that
    // stopped because its port was taken therefore gets another chance with a different one.
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      ASSERT_EQ(plat::reg::writeString(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT",
                                       plat::toUtf16(std::to_string(tamrel::test::freeLoopbackPort()))),
                0u);
      ASSERT_EQ(svc::startService(kReservationService), 0u);
      svc::StatusInfo status;
      waitFor([&] {
        // A failed query ends the wait at once; the state is then not running, so the attempt
        // counts as failed.
        if (svc::queryServiceStatus(kReservationService, &status) != 0) return true;
        return status.currentState == svc::kStateRunning || status.currentState == svc::kStateStopped;
      });
      up = status.currentState == svc::kStateRunning;
    }
    ASSERT_TRUE(up) << "the reservation service did not come up";

    // A network controller at PCI 0:2.0, set up as a user would.
    const fs::path r = root.path();
    // The address holds the device number in its upper 16 bits and the function in the lower:
    // 0x20000 is device 2, function 0. The flags 0x10 are 16 in decimal, the value the test
    // expects again after switching back on.
    ASSERT_EQ(tool(r, {"hw", "device", "add", "PCI\\NIC", "enumerator=PCI", "description=Gigabit NIC",
                       "friendly=Onboard LAN", "pdo=\\Device\\NIC", "class={4D36E972-E325-11CE-BFC1-08002BE10318}",
                       "bus=0", "address=0x20000", "flags=0x10"})
                  .code,
              0);
    ASSERT_EQ(tool(r, {"hw", "pci", "class", "0:2.0", "0x020000"}).code, 0);

    const fs::path bin = tamrel::test::binDir();
    engine.emplace(r, bin / "TamrelUtility2Service",
                   std::vector<fs::path>{bin / "VeldraModule.so", bin / "Brisell", bin / "GuidToClassCodes.txt"});
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(engine->waitReady()) << "see " << (engine->folder() / "engine.out");
    ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  }
  void TearDown() override {
    KYUninitializeTamrelEngine();
    if (engine) engine->stop();
    // TearDown also runs when an ASSERT in SetUp failed, so the service may not exist and the
    // engine may never have been created.
    if (svc::openService(kReservationService) == 0) {
      svc::controlService(kReservationService, svc::kControlStop);
      svc::waitForServiceState(kReservationService, svc::kStateStopped, 30000);
    }
  }

  // Declared before the engine, so it is destroyed after it and the engine's folder outlives the
  // process.
  tamrel::test::TempRoot root;
  std::optional<tamrel::test::EngineProcess> engine;
};

TEST_F(DeviceSwitchE2E, APlugAndPlayDeviceSwitchedInTheActiveProfileChangesTheDevice) {
  std::int32_t count = 0;
  ASSERT_EQ(KYGetPropertiesCount(&kNetworkModule, &kPnpGroup, &count), STATUS_OK)
      << "the device-control module did not offer the network controller";
  ASSERT_EQ(count, 1);
  _KYPropertyInfo property{};
  ASSERT_EQ(KYGetPropertyInfoByIndex(&kNetworkModule, &kPnpGroup, 0, &property), STATUS_OK);
  EXPECT_EQ(plat::toUtf8(plat::fixedView(property.propertyName)), "Onboard LAN");
  GUID active{};
  ASSERT_EQ(KYGetActiveProfile(&active), STATUS_OK);
  _KYPowerType power{};
  ASSERT_EQ(KYGetCurrentPowerState(&power), STATUS_OK);
  // Reads the property afresh for the profile and power state captured above, so each call shows
  // what the engine reports now.
  const auto value = [&] {
    _KYPropertyValue v{};
    EXPECT_EQ(KYGetPropertyValue(&active, &kNetworkModule, &kPnpGroup, &property.propertyId, power, &v), STATUS_OK);
    return v.uint32Value;
  };
  EXPECT_EQ(value(), 1u);

  // Off: the switch program disables the device node (its other flags stay).
  _KYPropertyValue off{};
  off.type = KY_UINT32;
  off.uint32Value = 0;
  ASSERT_EQ(KYSetPropertyValue(&active, &kNetworkModule, &kPnpGroup, &property.propertyId, power, &off), STATUS_OK);
  // 17 is the original 16 with bit 0 added, so this also proves that the flag given at set-up
  // survived. It polls because the change may reach the device after the set call has returned.
  EXPECT_TRUE(waitFor([&] { return listedFlags(root.path(), "PCI\\NIC") == "17"; }))
      << listedFlags(root.path(), "PCI\\NIC");
  EXPECT_EQ(value(), 0u);

  // And back on.
  _KYPropertyValue on = off;
  // Copying keeps the type tag KY_UINT32; only the number differs.
  on.uint32Value = 1;
  ASSERT_EQ(KYSetPropertyValue(&active, &kNetworkModule, &kPnpGroup, &property.propertyId, power, &on), STATUS_OK);
  // Bit 0 is cleared again and 16 remains, exactly the flags the device was added with.
  EXPECT_TRUE(waitFor([&] { return listedFlags(root.path(), "PCI\\NIC") == "16"; }))
      << listedFlags(root.path(), "PCI\\NIC");
  EXPECT_EQ(value(), 1u);
}

}  // namespace
