// Power notifications across processes: active scheme, power source,
// setting values, suspend and resume, dead subscribers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/core/root.h"
#include "platform/power/event_channel.h"
#include "platform/power/power.h"
#include "platform/tests/power/power_test_util.h"
#include "tests/support/temp_root.h"

using namespace plat;
using namespace plat::power;
using powertest::Received;

namespace {

const GUID kDisplay = *parseGuid(std::string_view("{7516B95F-F776-4464-8C53-06167F40CC99}"));
const GUID kDisplayOff = *parseGuid(std::string_view("{3C0BC021-C8A8-4E07-A973-6B14CBCB2B7E}"));

class PowerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setSupplyMode(SupplyMode::Simulated), kErrorSuccess);
    ASSERT_EQ(sub.start(), kErrorSuccess);
  }
  // A suspend sent after a change marks the end of what that change sent:
  // events arrive in order, so once it is here the rest is too.
  void waitForMarker() {
    ASSERT_EQ(signalSuspend(), kErrorSuccess);
    ASSERT_TRUE(got.waitFor([](const std::vector<Received>& ev) {
      for (const auto& e : ev)
        if (e.type == kPbtApmSuspend) return true;
      return false;
    }));
  }
  // Copies what arrived before the first suspend. It does not wait, so waitForMarker() has to come
  // first, or the list may be cut short.
  std::vector<Received> beforeMarker() {
    std::vector<Received> out;
    for (const auto& e : got.events()) {
      if (e.type == kPbtApmSuspend) break;
      out.push_back(e);
    }
    return out;
  }
  // Declaration order matters: members are destroyed in reverse, so the subscriber goes before the
  // collector its handler comes from, and both go before the temporary root.
  tamrel::test::TempRoot root;
  powertest::Collector got;
  PowerSubscriber sub{got.handler()};
};

TEST_F(PowerEvents, RegistrationDeliversTheCurrentValueAtOnce) {
  ASSERT_EQ(sub.registerSetting(kActivePowerScheme), kErrorSuccess);
  ASSERT_EQ(sub.registerSetting(kAcDcPowerSource), kErrorSuccess);
  ASSERT_EQ(sub.registerSetting(kDisplayOff), kErrorSuccess);
  // Each registration answers with one event. Waiting for three is enough to check them by
  // position, because they come in the order of the registrations.
  ASSERT_TRUE(got.waitFor([](const auto& ev) { return ev.size() >= 3; }));
  auto ev = got.events();
  EXPECT_EQ(ev[0].setting, kActivePowerScheme);
  EXPECT_EQ(ev[0].length, 16u);
  EXPECT_EQ(ev[0].guid(), kSchemeBalanced);
  EXPECT_EQ(ev[1].setting, kAcDcPowerSource);
  EXPECT_EQ(ev[1].dword(), 0u);  // AC
  EXPECT_EQ(ev[2].setting, kDisplayOff);
  EXPECT_EQ(ev[2].dword(), 600u);  // Balanced on AC
}

TEST_F(PowerEvents, SchemeActivatedInAnotherProcessIsReportedOnceWithItsValues) {
  ASSERT_EQ(sub.registerSetting(kActivePowerScheme), kErrorSuccess);
  ASSERT_EQ(sub.registerSetting(kDisplayOff), kErrorSuccess);
  ASSERT_EQ(powertest::run(powertest::worker(), {"set-active", guidToString(kSchemeHighPerformance)}).exitCode, 0);
  waitForMarker();
  auto schemes = powertest::settingEvents(beforeMarker(), kActivePowerScheme);
  ASSERT_EQ(schemes.size(), 2u);  // the current value, then the change
  EXPECT_EQ(schemes[1].guid(), kSchemeHighPerformance);
  auto display = powertest::settingEvents(beforeMarker(), kDisplayOff);
  ASSERT_EQ(display.size(), 2u);
  // The switch also reports the registered setting's value in the new scheme: 600 from Balanced at
  // registration, then 900.
  EXPECT_EQ(display[1].dword(), 900u);
}

TEST_F(PowerEvents, SchemeSwitchesArriveInTheOrderTheyWereMade) {
  ASSERT_EQ(sub.registerSetting(kActivePowerScheme), kErrorSuccess);
  // Balanced is active at the start, so each of the four steps is a real change, the last one
  // going back to a scheme used before. One event from the registration plus four makes the five
  // below.
  const GUID order[] = {kSchemeHighPerformance, kSchemePowerSaver, kSchemeBalanced, kSchemeHighPerformance};
  for (const GUID& g : order)
    ASSERT_EQ(powertest::run(powertest::worker(), {"set-active", guidToString(g)}).exitCode, 0);
  waitForMarker();
  auto schemes = powertest::settingEvents(beforeMarker(), kActivePowerScheme);
  ASSERT_EQ(schemes.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(schemes[i + 1].guid(), order[i]) << i;
}

TEST_F(PowerEvents, PowerSourceChangeIsReportedOnce) {
  ASSERT_EQ(sub.registerSetting(kAcDcPowerSource), kErrorSuccess);
  ASSERT_EQ(powertest::run(powertest::worker(), {"source", "dc"}).exitCode, 0);
  ASSERT_EQ(powertest::run(powertest::worker(), {"source", "dc"}).exitCode, 0);  // no change
  waitForMarker();
  auto before = beforeMarker();
  auto src = powertest::settingEvents(before, kAcDcPowerSource);
  // One event comes from the registration and one from the first switch to DC; the second switch
  // finds DC already set.
  ASSERT_EQ(src.size(), 2u);
  EXPECT_EQ(src[0].dword(), 0u);
  EXPECT_EQ(src[1].dword(), 1u);  // DC
  int statusChanges = 0;
  // Adds 1 for each match. This event comes without a registration, so it is counted apart from
  // the setting's events.
  for (const auto& e : before) statusChanges += e.type == kPbtApmPowerStatusChange;
  EXPECT_EQ(statusChanges, 1);
  SystemPowerStatus st{};
  ASSERT_EQ(getSystemPowerStatus(&st), kErrorSuccess);
  EXPECT_EQ(st.ACLineStatus, 0);
}

TEST_F(PowerEvents, HotBatteryIsItsOwnSource) {
  ASSERT_EQ(sub.registerSetting(kAcDcPowerSource), kErrorSuccess);
  ASSERT_EQ(setSimulatedPowerSource(PowerSource::Hot), kErrorSuccess);
  waitForMarker();
  auto src = powertest::settingEvents(beforeMarker(), kAcDcPowerSource);
  ASSERT_EQ(src.size(), 2u);
  EXPECT_EQ(src[1].dword(), 2u);
  EXPECT_EQ(currentPowerSource(), PowerSource::Hot);
}

TEST_F(PowerEvents, UnregisteredSettingsAreNotDeliveredButPowerEventsAre) {
  ASSERT_EQ(setActiveScheme(kSchemePowerSaver), kErrorSuccess);
  ASSERT_EQ(signalResume(), kErrorSuccess);
  waitForMarker();
  auto before = beforeMarker();
  // The scheme switch leaves no trace here since nothing was registered. Both events come from the
  // one signalResume(), the automatic one first.
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].type, kPbtApmResumeAutomatic);
  EXPECT_EQ(before[1].type, kPbtApmResumeSuspend);
}

TEST_F(PowerEvents, AValueWrittenToTheActiveSchemeIsReportedWhenTheSchemeIsApplied) {
  ASSERT_EQ(sub.registerSetting(kDisplayOff), kErrorSuccess);
  ASSERT_EQ(writeACValueIndex(&kSchemeBalanced, &kDisplay, &kDisplayOff, 42), kErrorSuccess);
  // Balanced is already active, and activating it again must still report the new value. The write
  // and the activation together add exactly one event after the 600 from the registration.
  ASSERT_EQ(setActiveScheme(kSchemeBalanced), kErrorSuccess);
  waitForMarker();
  auto display = powertest::settingEvents(beforeMarker(), kDisplayOff);
  ASSERT_EQ(display.size(), 2u);
  EXPECT_EQ(display[0].dword(), 600u);
  EXPECT_EQ(display[1].dword(), 42u);
}

TEST_F(PowerEvents, ADeadSubscriberIsDroppedAndTheOthersStillHearEverything) {
  ASSERT_EQ(sub.registerSetting(kActivePowerScheme), kErrorSuccess);
  powertest::Child child(powertest::worker(), {"subscribe"});
  ASSERT_EQ(child.readLine(), "ready");
  // 32787 is 0x8013, the number of a power-setting change: the child's first value has come, so
  // its registration is complete before it is killed.
  ASSERT_EQ(child.readLine(), "event 32787");
  // Counts the entries in the run folder, where a subscriber has one for itself: this process and
  // the child make 2.
  auto markers = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(runDir() / "power-events")) ++n;
    return n;
  };
  EXPECT_EQ(markers(), 2u);
  child.kill();
  ASSERT_EQ(setActiveScheme(kSchemeHighPerformance), kErrorSuccess);
  waitForMarker();
  // The killed child could not remove its own entry. It must be gone once the scheme change and
  // the suspend have been sent.
  EXPECT_EQ(markers(), 1u);
  auto schemes = powertest::settingEvents(beforeMarker(), kActivePowerScheme);
  ASSERT_EQ(schemes.size(), 2u);
  EXPECT_EQ(schemes[1].guid(), kSchemeHighPerformance);
}

TEST_F(PowerEvents, ALiveSubscriberInAnotherProcessHearsChangesMadeHere) {
  powertest::Child child(powertest::worker(), {"subscribe"});
  ASSERT_EQ(child.readLine(), "ready");
  ASSERT_EQ(child.readLine(), "event 32787");  // the current scheme
  ASSERT_EQ(setActiveScheme(kSchemePowerSaver), kErrorSuccess);
  EXPECT_EQ(child.readLine(), "event 32787");
  ASSERT_EQ(signalSuspend(), kErrorSuccess);
  EXPECT_EQ(child.readLine(), "event 4");
}

}  // namespace

namespace {

TEST_F(PowerEvents, AnnouncementsFromAnotherUserAreIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  std::string marker;
  for (const auto& e : std::filesystem::directory_iterator(runDir() / "power-events"))
    marker = e.path().filename().string();
  ASSERT_FALSE(marker.empty());
  std::string name = "tamrel-" + rootTag() + "-power-events-" + marker;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The forked child leaves by _exit so that it runs neither the fixture's destructors nor the
    // rest of the tests. Codes 3 and 4 tell a failed setuid from a failed send.
    if (setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The first byte of sun_path stays 0, which puts the name in Linux's abstract namespace. The
    // name has no terminator there, so the length given to sendto must count that zero byte and
    // the name, nothing more.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    plat::power_detail::ChannelMessage m;
    m.magic = plat::power_detail::kChannelMagic;
    m.eventType = kPbtApmSuspend;
    ssize_t n = sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    _exit(n == static_cast<ssize_t>(sizeof m) ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the forged message was not even sent";
  // The resume is sent after the child has ended. Had the suspend been accepted, it would stand in
  // front of the two resume events.
  ASSERT_EQ(signalResume(), kErrorSuccess);
  ASSERT_TRUE(got.waitFor([](const std::vector<Received>& ev) { return ev.size() >= 2; }));
  auto ev = got.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, kPbtApmResumeAutomatic);
}

}  // namespace
