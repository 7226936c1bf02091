// Power status: the simulated state and the reading of a supply folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/power/power.h"
#include "tests/support/temp_root.h"

using namespace plat;
using namespace plat::power;

namespace {

class PowerStatus : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(setSupplyMode(SupplyMode::Simulated), kErrorSuccess); }
  tamrel::test::TempRoot root;
};

TEST_F(PowerStatus, FreshSimulatedMachineIsADesktopOnMains) {
  SystemPowerStatus st{};
  ASSERT_EQ(getSystemPowerStatus(&st), kErrorSuccess);
  EXPECT_EQ(st.ACLineStatus, 1);
  // In the Windows status layout 128 means no system battery, 255 an unknown percentage and
  // 0xFFFFFFFF an unknown time.
  EXPECT_EQ(st.BatteryFlag, 128);
  EXPECT_EQ(st.BatteryLifePercent, 255);
  EXPECT_EQ(st.BatteryLifeTime, 0xFFFFFFFFu);
  EXPECT_EQ(determinePlatformRole(), PlatformRole::Desktop);
  EXPECT_TRUE(usingSimulatedSupply());
}

TEST_F(PowerStatus, BatteryPercentAndSourceShapeTheStatus) {
  // Flag bits are 1 for high, 2 for low, 4 for critical and 8 for charging. At 3 percent both low
  // and critical are set, giving 6; at 50 percent on mains the charging bit stands alone.
  struct Case {
    PowerSource source;
    std::uint32_t percent;
    std::uint8_t ac, flag;
    bool secondsKnown;
  } cases[] = {
      {PowerSource::Ac, 50, 1, 8, false},      // charging
      {PowerSource::Ac, 100, 1, 1, false},     // full: high, not charging
      {PowerSource::Dc, 80, 0, 1, true},
      {PowerSource::Dc, 20, 0, 2, true},
      {PowerSource::Dc, 3, 0, 2 | 4, true},
      {PowerSource::Hot, 70, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    // The simulated state carries over between cases, so both the percentage and the source are
    // set anew each time.
    ASSERT_EQ(setSimulatedBatteryPercent(c.percent), kErrorSuccess);
    ASSERT_EQ(setSimulatedPowerSource(c.source), kErrorSuccess);
    SystemPowerStatus st{};
    ASSERT_EQ(getSystemPowerStatus(&st), kErrorSuccess);
    EXPECT_EQ(st.ACLineStatus, c.ac);
    EXPECT_EQ(st.BatteryFlag, c.flag);
    EXPECT_EQ(st.BatteryLifePercent, c.percent);
    EXPECT_EQ(st.BatteryLifeTime != 0xFFFFFFFFu, c.secondsKnown);
    SystemBatteryState bs{};
    ASSERT_EQ(getSystemBatteryState(&bs), kErrorSuccess);
    EXPECT_EQ(bs.AcOnLine, c.ac);
    EXPECT_EQ(bs.BatteryPresent, 1);
    EXPECT_EQ(bs.Discharging, c.ac ? 0 : 1);
    EXPECT_EQ(currentPowerSource(), c.source);
  }
  // Giving the simulated machine a battery turns it from a desktop into a mobile one.
  EXPECT_EQ(determinePlatformRole(), PlatformRole::Mobile);
  EXPECT_EQ(setSimulatedBatteryPercent(101), kErrorInvalidParameter);
  EXPECT_EQ(getSystemPowerStatus(nullptr), kErrorInvalidParameter);
}

// Points the supply reader at a folder of the test's own, laid out with one directory per supply
// and one value per file. The folder does not exist until the first write().
class SupplyFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() / "supply";
    setenv("TAMREL_POWER_SUPPLY_DIR", dir.c_str(), 1);
    ASSERT_EQ(setSupplyMode(SupplyMode::Auto), kErrorSuccess);
  }
  // The variable belongs to the whole process, so it would otherwise steer later tests to this
  // test's folder.
  void TearDown() override { unsetenv("TAMREL_POWER_SUPPLY_DIR"); }
  void write(const std::string& supply, const std::string& file, const std::string& text) {
    std::filesystem::create_directories(dir / supply);
    std::ofstream(dir / supply / file) << text << "\n";
  }
  tamrel::test::TempRoot root;
  std::filesystem::path dir;
};

TEST_F(SupplyFolder, ALaptopOnBatteryIsReadFromTheFolder) {
  write("AC", "type", "Mains");
  write("AC", "online", "0");
  write("BAT0", "type", "Battery");
  write("BAT0", "status", "Discharging");
  write("BAT0", "capacity", "42");
  write("BAT0", "energy_full", "50000000");
  write("BAT0", "energy_now", "21000000");
  write("BAT0", "power_now", "10500000");
  // A battery in a peripheral, marked by the scope Device. Its 5 percent must not enter the
  // result, which stays at 42.
  write("hid-mouse", "type", "Battery");
  write("hid-mouse", "scope", "Device");
  write("hid-mouse", "capacity", "5");
  EXPECT_FALSE(usingSimulatedSupply());
  SystemPowerStatus st{};
  ASSERT_EQ(getSystemPowerStatus(&st), kErrorSuccess);
  EXPECT_EQ(st.ACLineStatus, 0);
  EXPECT_EQ(st.BatteryLifePercent, 42);
  EXPECT_EQ(st.BatteryLifeTime, 7200u);  // 21 Wh at 10.5 W
  SystemBatteryState bs{};
  ASSERT_EQ(getSystemBatteryState(&bs), kErrorSuccess);
  // The files hold millionths of a watt-hour and the result thousandths: 50000000 / 1000 = 50000.
  EXPECT_EQ(bs.MaxCapacity, 50000u);
  EXPECT_EQ(bs.RemainingCapacity, 21000u);
  // A negative rate stands for discharging.
  EXPECT_LT(bs.Rate, 0);
  EXPECT_EQ(determinePlatformRole(), PlatformRole::Mobile);
}

TEST_F(SupplyFolder, AFolderWithoutMainsOrBatteryFallsBackToTheSimulatedState) {
  write("usb", "type", "USB");
  EXPECT_TRUE(usingSimulatedSupply());
  ASSERT_EQ(setSupplyMode(SupplyMode::Auto), kErrorSuccess);
  write("AC", "type", "Mains");
  write("AC", "online", "1");
  EXPECT_FALSE(usingSimulatedSupply());
  // Simulating a change switches the root to the simulated state.
  ASSERT_EQ(setSimulatedPowerSource(PowerSource::Dc), kErrorSuccess);
  EXPECT_TRUE(usingSimulatedSupply());
  // The folder still says that mains is online; the simulated state wins.
  EXPECT_EQ(currentPowerSource(), PowerSource::Dc);
}

}  // namespace

namespace {

TEST_F(SupplyFolder, ARealSourceChangeReachesSubscribersWithTheOtherPowerTypesValues) {
  const GUID display = *parseGuid(std::string_view("{3C0BC021-C8A8-4E07-A973-6B14CBCB2B7E}"));
  write("AC", "type", "Mains");
  write("AC", "online", "1");
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<GUID, std::uint32_t>> got;
  // m, cv and got are declared before the subscriber so that they outlive the handler that refers
  // to them. The handler fills got while the test waits on cv, so both sides take m.
  PowerSubscriber sub([&](std::uint32_t type, const PowerBroadcastSetting* s) {
    if (type != kPbtPowerSettingChange || !s) return;
    std::uint32_t v = 0;
    std::memcpy(&v, s->Data, 4);
    std::lock_guard lk(m);
    got.emplace_back(s->PowerSetting, v);
    cv.notify_all();
  });
  ASSERT_EQ(sub.start(), kErrorSuccess);
  ASSERT_EQ(sub.registerSetting(kAcDcPowerSource), kErrorSuccess);
  ASSERT_EQ(sub.registerSetting(display), kErrorSuccess);
  std::unique_lock lk(m);
  // Both current values must be in before the file changes; then positions 2 and 3 can come from
  // the change alone.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() == 2; }));
  lk.unlock();
  // No library call follows this write: the subscriber has to notice the changed file by itself.
  write("AC", "online", "0");
  lk.lock();
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() >= 4; }));
  EXPECT_EQ(got[2].first, kAcDcPowerSource);
  EXPECT_EQ(got[2].second, 1u);
  EXPECT_EQ(got[3].first, display);
  EXPECT_EQ(got[3].second, 300u);  // Balanced on battery
}

}  // namespace
