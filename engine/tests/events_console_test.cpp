// Console mode: the event thread receives power and session changes that
// another process makes and hands them to the handlers and subscribers.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/power_events.h"
#include "engine/tests/engine_test_support.h"
#include "platform/power/power.h"
#include "platform/power/session.h"

extern char** environ;

namespace {

namespace power = plat::power;

// Runs the helper program as another process; its exit code.
int helper(std::vector<std::string> args) {
  const std::string program = (tamrel::test::testBinDir() / "engine_events_helper").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lines recorded from any thread, with a wait for the n-th.
class Recorder {
 public:
  void add(std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  // Waits (generously) until at least n lines are there; answers them.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

void recordSession(std::uint32_t eventType, std::uint32_t sessionId, void* context) {
  static_cast<Recorder*>(context)->add(std::to_string(eventType) + "/" + std::to_string(sessionId));
}

void recordPercent(const KYPowerSettingChange* change, void* context) {
  std::uint32_t v = 0;
  std::memcpy(&v, powerSettingData(change), sizeof v);
  static_cast<Recorder*>(context)->add("percent " + std::to_string(v));
}

class ConsoleEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Ac), plat::kErrorSuccess);
    engine::ResetPowerEventsForTesting();
    engine::PowerEventTargets t;
    t.onActiveProfileChanged = [this](const GUID* scheme, std::uint32_t afterResume) {
      applied.add(name(*scheme) + (afterResume ? " resume" : ""));
      return STATUS_OK;
    };
    t.onPowerConditionChanged = [this](_KYPowerType type) {
      applied.add(type == KY_DC ? "DC" : "AC");
      return STATUS_OK;
    };
    t.activeProfile = [] { return power::kSchemeBalanced; };
    t.currentPowerType = [] { return KY_AC; };
    engine::SetPowerEventTargetsForTesting(t);
  }
  void TearDown() override {
    engine::UnregisterFromPowerNotifications();
    engine::ResetPowerEventsForTesting();
  }

  static std::string name(const GUID& g) {
    if (g == power::kSchemeBalanced) return "Balanced";
    if (g == power::kSchemeHighPerformance) return "High";
    if (g == power::kSchemePowerSaver) return "Saver";
    return guidToString(g);
  }

  tamrel::test::TempRoot root;
  Recorder applied;
};

TEST_F(ConsoleEventsTest, ChangesFromAnotherProcessAreHandledInOrder) {
  enginetest::LogCapture log;
  ASSERT_TRUE(engine::RegisterForPowerNotifications());
  EXPECT_TRUE(engine::PowerNotificationsRegistered());
  // The current values come at once: the first scheme event applies it, the
  // power source matches the battery state and is skipped.
  EXPECT_EQ(applied.waitFor(1), std::vector<std::string>{"Balanced"});
  EXPECT_TRUE(log.contains(engine::kGroupHost, engine::kTrace, "WTSRegisterSessionNotification succeeded!\n"));
  EXPECT_TRUE(log.contains(engine::kGroupClients, engine::kTrace, "RegisterForPowerNotifications timing breakdown:\n"
                                                                  "\tcreate and waitfor Worker thread: "));

  const std::string high = guidToString(power::kSchemeHighPerformance);
  const std::string balanced = guidToString(power::kSchemeBalanced);
  ASSERT_EQ(helper({"scheme", high}), 0);
  EXPECT_EQ(applied.waitFor(2).back(), "High");
  ASSERT_EQ(helper({"scheme", balanced}), 0);
  EXPECT_EQ(applied.waitFor(3).back(), "Balanced");
  ASSERT_EQ(helper({"source", "dc"}), 0);
  EXPECT_EQ(applied.waitFor(4).back(), "DC");
  // A hot battery is still battery; the console does not act on resumes.
  ASSERT_EQ(helper({"source", "hot", "resume", "scheme", guidToString(power::kSchemePowerSaver)}), 0);
  EXPECT_EQ(applied.waitFor(5), (std::vector<std::string>{"Balanced", "High", "Balanced", "DC", "Saver"}));
}

TEST_F(ConsoleEventsTest, SubscribersHearOfChangesUntilUnregistered) {
  Recorder sessions, percents;
  ASSERT_EQ(engine::AddSessionSubscription(recordSession, &sessions), STATUS_OK);
  ASSERT_TRUE(engine::RegisterForPowerNotifications());
  applied.waitFor(1);

  ASSERT_EQ(helper({"lock", "1"}), 0);
  EXPECT_EQ(sessions.waitFor(1), std::vector<std::string>{"7/1"});
  ASSERT_EQ(helper({"unlock", "1"}), 0);
  EXPECT_EQ(sessions.waitFor(2).back(), "8/1");

  // A module subscribing after the registration still hears of its setting,
  // starting with its current value.
  ASSERT_EQ(helper({"percent", "60"}), 0);
  ASSERT_EQ(engine::AddPowerSettingSubscription(&power::kBatteryPercentageRemaining, 1, recordPercent, &percents),
            STATUS_OK);
  EXPECT_EQ(percents.waitFor(1), std::vector<std::string>{"percent 60"});
  ASSERT_EQ(helper({"percent", "40"}), 0);
  EXPECT_EQ(percents.waitFor(2).back(), "percent 40");

  enginetest::LogCapture log;
  EXPECT_TRUE(engine::UnregisterFromPowerNotifications());
  EXPECT_FALSE(engine::PowerNotificationsRegistered());
  EXPECT_TRUE(log.contains(engine::kGroupHost, engine::kTrace, "WTSUnRegisterSessionNotification succeeded!\n"));
  // Nothing reaches a library that is about to be unloaded.
  EXPECT_EQ(engine::SessionNotification(plat::session::kSessionLock, 1), 0u);
  EXPECT_EQ(sessions.lines().size(), 2u);

  // And it can register again.
  ASSERT_TRUE(engine::RegisterForPowerNotifications());
  EXPECT_TRUE(engine::UnregisterFromPowerNotifications());
}

}  // namespace
