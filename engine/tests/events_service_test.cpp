// Service mode: power and session events reach the handlers through the
// service's control handler, in a real service process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/service_control.h"
#include "tests/support/temp_root.h"

// Installs and starts a real service process, then triggers each kind of event by running a
// separate helper program and waits for the matching line in the events file. The processes share
// no memory with the test, so that file and the service state are what it can observe. Steps run
// one after another, each waiting for its line before the next event is raised. Stopping the
// service comes last, and the complete file is then counted for duplicates.
extern char** environ;

namespace {

namespace power = plat::power;
namespace svc = plat::svc;

// Runs the helper program to its end and returns its exit code, or -1 if it could not be started
// or waited for or did not exit normally.
int helper(std::vector<std::string> args) {
  const std::string program = (tamrel::test::testBinDir() / "engine_events_helper").string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null pointer. The others point into program
  // and args, which live until the function returns.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServiceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(power::setSupplyMode(power::SupplyMode::Simulated), 0u);
    // Starts on mains power, so the DC line the test waits for later follows from a change it
    // makes itself.
    ASSERT_EQ(power::setSimulatedPowerSource(power::PowerSource::Ac), 0u);
    svc::ServiceConfig c;
    c.name = kName;
    c.program = tamrel::test::testBinDir() / "engine_events_service";
    c.arguments = {kName, plat::toUtf16(events.string())};
    ASSERT_EQ(svc::installService(c), 0u);
  }
  void TearDown() override {
    // Results are ignored because a test that ran to its end has already stopped the service; this
    // covers one that gave up early.
    svc::controlService(kName, svc::kControlStop);
    svc::waitForServiceState(kName, svc::kStateStopped, 20000);
  }

  std::vector<std::string> lines() {
    std::ifstream in(events);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool has(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // The file is written by the other process; poll it (generous deadline).
  bool waitForLine(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (has(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, for a line written during the final sleep before the deadline.
    return has(line);
  }

  static constexpr const char16_t* kName = u"Events Test Service";
  tamrel::test::TempRoot root;
  // Must stay declared after root: members are initialised in declaration order and this one uses
  // root.path().
  std::filesystem::path events = root.path() / "service-events.txt";
};

TEST_F(ServiceEventsTest, PowerAndSessionEventsReachTheHandlersThroughTheControlHandler) {
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_EQ(svc::waitForServiceState(kName, svc::kStateRunning, 20000), 0u);
  ASSERT_TRUE(waitForLine("registered"));
  const std::string balanced = guidToString(power::kSchemeBalanced);
  const std::string high = guidToString(power::kSchemeHighPerformance);
  ASSERT_TRUE(waitForLine("scheme " + balanced)) << "the first scheme event applies the current scheme";

  ASSERT_EQ(helper({"scheme", high}), 0);
  EXPECT_TRUE(waitForLine("scheme " + high));
  ASSERT_EQ(helper({"source", "dc"}), 0);
  EXPECT_TRUE(waitForLine("DC"));
  // As a service the engine also follows resumes, with the active profile.
  ASSERT_EQ(helper({"resume"}), 0);
  // The test never selects the power saver scheme. It is the fixed answer of the service's
  // activeProfile target, so the line shows that a resume asks that target.
  EXPECT_TRUE(waitForLine("scheme " + guidToString(power::kSchemePowerSaver) + " resume"));
  ASSERT_EQ(helper({"lock", "1"}), 0);
  EXPECT_TRUE(waitForLine("session 7/1"));

  ASSERT_EQ(svc::controlService(kName, svc::kControlStop), 0u);
  ASSERT_EQ(svc::waitForServiceState(kName, svc::kStateStopped, 20000), 0u);
  // No polling is needed, as the service writes this line before it reports the stopped state.
  EXPECT_TRUE(has("unregistered"));
  int schemes = 0;
  for (const auto& l : lines())
    if (l.rfind("scheme ", 0) == 0) ++schemes;
  // The three are balanced at registration, high performance from the helper and power saver from
  // the resume; a scheme applied twice would make it four.
  EXPECT_EQ(schemes, 3) << "each scheme once, and the resume";
}

}  // namespace
