/*
 * Drives the service functions end to end: a test installs an entry that runs a helper program,
 * starts it, sends it controls and reads what it did. The helper's answers come back by two paths,
 * the status queries and a text file per service in which it records its pid, its arguments and
 * the controls its handler saw. Because the service runs in another process, tests poll for a
 * state or a line before they check it. To show that something was not delivered they first send
 * an interrogate and wait for its line, then look for the unwanted one. Each test has its own
 * temporary root, and the fixture stops what is left running.
 */
#include "platform/service/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/core/registry.h"
#include "platform/service/process.h"
#include "platform/service/service_internal.h"
#include "platform/tests/service/service_test_support.h"

namespace svc = plat::svc;
using svctest::readFile;
using svctest::testConfig;
using svctest::waitForText;

namespace {

// Gives each test a root of its own, plus helpers that install, start and inspect services in it.
// The services are detached processes that would outlive the test, so cleaning up is the fixture's
// work.
class ServiceTest : public ::testing::Test {
 protected:
  // Runs before the root member is destroyed, while the service table and the events files can
  // still be read.
  void TearDown() override {
    // Leave no service process behind, whatever the test did.
    std::vector<std::u16string> names;
    svc::enumServices(names);
    for (const auto& n : names) {
      svc::StatusInfo s;
      if (svc::queryServiceStatus(n, &s) == 0 && s.currentState != svc::kStateStopped) {
        svc::controlService(n, svc::kControlStop);
        // A service may refuse the stop, for instance while it is still starting, or never act on
        // it. The result of the stop is therefore ignored and only the state after ten seconds
        // decides whether to kill.
        if (svc::waitForServiceState(n, svc::kStateStopped, 10000) != 0) killFromEvents(n);
      }
    }
  }

  void killFromEvents(const std::u16string& name) {
    auto text = readFile(events(name));
    auto at = text.find("pid=");
    // Takes the first pid in the file, skipping the four characters of "pid="; atoi stops at the
    // first character that is not a digit.
    if (at != std::string::npos) ::kill(std::atoi(text.c_str() + at + 4), SIGKILL);
  }

  // install passes this path to the service program, and the tests read the same path, so both
  // sides must build it from the same name.
  std::filesystem::path events(const std::u16string& name) {
    return root.path() / ("events-" + plat::toUtf8(name) + ".txt");
  }

  // The service writes its pid after it has started, so the wait comes first.
  pid_t pidOf(const std::u16string& name) {
    EXPECT_TRUE(waitForText(events(name), "pid="));
    auto text = readFile(events(name));
    return static_cast<pid_t>(std::atoi(text.c_str() + text.find("pid=") + 4));
  }

  void install(const std::u16string& name, std::vector<std::u16string> extra = {},
               std::vector<std::u16string> deps = {}) {
    // The extra arguments become part of the configuration and so reach the program's command line
    // at each start, unlike the arguments given to startService.
    auto c = testConfig(name, events(name), std::move(extra));
    c.dependencies = std::move(deps);
    ASSERT_EQ(svc::installService(c), 0u);
  }

  // A successful start does not yet mean running, so the helper waits for that state as well. A
  // failed ASSERT leaves only this function; the test that called it goes on.
  void startRunning(const std::u16string& name, const std::vector<std::u16string>& args = {}) {
    ASSERT_EQ(svc::startService(name, args), 0u);
    ASSERT_EQ(svc::waitForServiceState(name, svc::kStateRunning, 20000), 0u);
  }

  tamrel::test::TempRoot root;
};

TEST_F(ServiceTest, TableKeepsTheConfigurationAndRefusesBadOrDuplicateEntries) {
  ASSERT_EQ(svc::openServiceManager(), 0u);
  auto c = testConfig(u"ORV Example Service", events(u"x"));
  c.dependencies = {u"ORV Calvane", u"RpcSs"};
  c.startType = svc::StartType::Auto;
  ASSERT_EQ(svc::installService(c), 0u);
  EXPECT_EQ(svc::installService(c), plat::kErrorServiceExists);
  auto other = c;
  other.name = u"orv example SERVICE";  // names compare without case
  EXPECT_EQ(svc::installService(other), plat::kErrorServiceExists);

  svc::ServiceConfig read;
  ASSERT_EQ(svc::queryServiceConfig(u"orv EXAMPLE service", &read), 0u);
  // The lookup ignores case, but the name comes back as it was spelled at installation.
  EXPECT_EQ(read.name, u"ORV Example Service");
  EXPECT_EQ(read.displayName, c.displayName);
  EXPECT_EQ(read.description, c.description);
  EXPECT_EQ(read.program, c.program);
  EXPECT_EQ(read.arguments, c.arguments);
  EXPECT_EQ(read.dependencies, c.dependencies);
  EXPECT_EQ(read.startType, svc::StartType::Auto);
  // Where a services-text lookup finds them.
  EXPECT_EQ(plat::reg::readString(plat::reg::Hive::Machine,
                                  u"SYSTEM\\CurrentControlSet\\Services\\ORV Example Service", u"DisplayName"),
            c.displayName);

  ASSERT_EQ(svc::setServiceDescription(c.name, u"Changed"), 0u);
  ASSERT_EQ(svc::queryServiceConfig(c.name, &read), 0u);
  EXPECT_EQ(read.description, u"Changed");

  std::vector<std::u16string> names;
  ASSERT_EQ(svc::enumServices(names), 0u);
  // The refused duplicates left no second entry behind.
  EXPECT_EQ(names, std::vector<std::u16string>{u"ORV Example Service"});

  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(c.name, &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateStopped);

  struct Bad {
    const char* what;
    svc::ServiceConfig config;
    plat::ErrorCode expected;
  };
  // Starts from a complete configuration and changes one thing, so a refusal can only be due to
  // that change.
  auto with = [&](auto change) {
    auto b = testConfig(u"Bad", events(u"b"));
    change(b);
    return b;
  };
  std::vector<Bad> bad = {
      {"empty name", with([](auto& b) { b.name = u""; }), plat::kErrorInvalidName},
      {"backslash", with([](auto& b) { b.name = u"a\\b"; }), plat::kErrorInvalidName},
      {"slash", with([](auto& b) { b.name = u"../x"; }), plat::kErrorInvalidName},
      {"control char", with([](auto& b) { b.name = u"a\nb"; }), plat::kErrorInvalidName},
      {"too long", with([](auto& b) { b.name = std::u16string(257, u'a'); }), plat::kErrorInvalidName},
      {"relative program", with([](auto& b) { b.program = "test_service"; }), plat::kErrorInvalidParameter},
      {"empty argument", with([](auto& b) { b.arguments.push_back(u""); }), plat::kErrorInvalidParameter},
      {"depends on itself", with([](auto& b) { b.dependencies = {u"bad"}; }), plat::kErrorInvalidParameter},
  };
  // The self-dependency is written "bad" while the service is called "Bad", so that check must
  // ignore case too.
  for (const auto& b : bad) EXPECT_EQ(svc::installService(b.config), b.expected) << b.what;
  // Three of the cases keep the name Bad, so a refused installation that had already written part
  // of its entry would show here.
  EXPECT_FALSE(plat::reg::keyExists(plat::reg::Hive::Machine, u"SYSTEM\\CurrentControlSet\\Services\\Bad"));

  ASSERT_EQ(svc::uninstallService(c.name), 0u);
  EXPECT_EQ(svc::uninstallService(c.name), plat::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::openService(c.name), plat::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::queryServiceStatus(c.name, &s), plat::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::startService(c.name), plat::kErrorServiceDoesNotExist);
  // Once the entry is gone, each operation reports the same code, and not, for example, that the
  // service is inactive.
  EXPECT_EQ(svc::controlService(c.name, svc::kControlStop), plat::kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, StartsReportsRunningTakesStopAndReportsStopped) {
  install(u"Life");
  ASSERT_EQ(svc::startService(u"Life", {u"Life", u"-start"}), 0u);
  ASSERT_EQ(svc::waitForServiceState(u"Life", svc::kStateRunning, 20000), 0u);
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Life", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateRunning);
  // The whole mask is compared, so a control accepted by mistake fails as well as a missing one.
  EXPECT_EQ(s.controlsAccepted, svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptPowerEvent |
                                    svc::kAcceptSessionChange);

  // The main sees the start arguments; the command line keeps only the
  // configured ones (a program that takes exactly one switch still starts).
  ASSERT_TRUE(waitForText(events(u"Life"), "main args=Life|-start\n"));
  EXPECT_NE(readFile(events(u"Life")).find("cmdline=Life|--events|" + events(u"Life").string() + "\n"),
            std::string::npos);
  // Output goes to the service's log file under the root.
  auto log = svc::serviceLogPath(u"Life");
  // rfind with position 0 can match only at the start, so this checks that the path begins with
  // the root.
  EXPECT_EQ(log.string().rfind(root.path().string(), 0), 0u);
  EXPECT_TRUE(waitForText(log, "test service Life starting"));
  // Detached: not our child.
  pid_t pid = pidOf(u"Life");
  auto snap = plat::snapshotProcesses();
  for (const auto& e : snap) {
    if (e.pid == pid) {
      EXPECT_NE(e.parentPid, ::getpid());
    }
  }

  EXPECT_EQ(svc::startService(u"Life"), plat::kErrorServiceAlreadyRunning);

  ASSERT_EQ(svc::controlService(u"Life", svc::kControlStop, &s), 0u);
  // The service may finish stopping before the reply is made, so either state is right.
  EXPECT_EQ(s.currentState == svc::kStateStopPending || s.currentState == svc::kStateStopped, true);
  ASSERT_EQ(svc::waitForServiceState(u"Life", svc::kStateStopped, 20000), 0u);
  ASSERT_EQ(svc::queryServiceStatus(u"Life", &s), 0u);
  EXPECT_EQ(s.win32ExitCode, 0u);
  EXPECT_TRUE(waitForText(events(u"Life"), "dispatcher=0"));
  // After the stop the refusal is about the service's state, not its existence: the entry is still
  // installed.
  EXPECT_EQ(svc::controlService(u"Life", svc::kControlStop), plat::kErrorServiceNotActive);

  // Without start arguments the main gets the service name; it starts again.
  startRunning(u"Life");
  // The newline right after the name tells this line from the one of the first start, which
  // continues with "|-start".
  EXPECT_TRUE(waitForText(events(u"Life"), "main args=Life\n"));
}

TEST_F(ServiceTest, ControlsOutsideTheAcceptedSetAreRefused) {
  install(u"Picky");
  startRunning(u"Picky");
  struct Case {
    std::uint32_t control;
    std::size_t dataSize;
    plat::ErrorCode expected;
  };
  const Case cases[] = {
      {svc::kControlPause, 0, plat::kErrorServiceCannotAcceptCtrl},     // pause not accepted
      {svc::kControlContinue, 0, plat::kErrorServiceCannotAcceptCtrl},  // nor continue
      {svc::kControlPreshutdown, 0, plat::kErrorServiceCannotAcceptCtrl},
      {0, 0, plat::kErrorInvalidServiceControl},
      {99, 0, plat::kErrorInvalidServiceControl},
      {201, 0, plat::kErrorInvalidServiceControl},  // handler answers "not handled"
      {svc::kControlInterrogate, 0, 0},
      {svc::kControlPowerEvent, svc::kMaxEventData + 1, plat::kErrorInvalidParameter},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.dataSize, 'x');
    svc::StatusInfo s;
    // The status is filled in even when the control is refused, which the next check relies on: s
    // starts fresh in each round.
    EXPECT_EQ(svc::controlServiceEx(u"Picky", c.control, 0, data, &s), c.expected) << c.control;
    EXPECT_EQ(s.currentState, svc::kStateRunning) << c.control;
  }
  // The refused ones never reached the handler.
  ASSERT_TRUE(waitForText(events(u"Picky"), "control=4 "));
  // The interrogate was sent after the pause and preshutdown requests, so once its line is there,
  // theirs would be there too if they had been delivered.
  auto text = readFile(events(u"Picky"));
  // The blank after the number matters: without it "control=2" would also match the line for
  // control 201, which does reach the handler.
  EXPECT_EQ(text.find("control=2 "), std::string::npos);
  EXPECT_EQ(text.find("control=15 "), std::string::npos);
}

TEST_F(ServiceTest, EventsWaitUntilAcceptedAndArriveOnce) {
  // Start-pending, accepting session changes only: the power event waits,
  // the session change goes through, and the running report releases the
  // power event.
  install(u"Events", {u"--hold-pending"});
  ASSERT_EQ(svc::startService(u"Events"), 0u);
  ASSERT_EQ(svc::waitForServiceState(u"Events", svc::kStateStartPending, 20000), 0u);
  // The state alone does not show that the service's main was entered, so its own line is awaited
  // before anything is sent.
  ASSERT_TRUE(waitForText(events(u"Events"), "main args="));
  svc::StatusInfo s;
  // A stop is refused outright when it is not accepted. Only events are kept for later, as the
  // next call shows.
  ASSERT_EQ(svc::controlService(u"Events", svc::kControlStop, &s), plat::kErrorServiceCannotAcceptCtrl);

  const std::uint8_t data[4] = {'p', 'w', 'r', '1'};
  // Success here means that the event was taken, not that it was handled. The type 0x8013 is 32787
  // in decimal, the form in which the events file shows it below.
  ASSERT_EQ(svc::controlServiceEx(u"Events", svc::kControlPowerEvent, 0x8013, data), 0u);
  EXPECT_EQ(readFile(events(u"Events")).find("control=13"), std::string::npos);

  ASSERT_EQ(svc::sendSessionChange(u"Events", 5, 7), 0u);
  ASSERT_EQ(svc::waitForServiceState(u"Events", svc::kStateRunning, 20000), 0u);
  ASSERT_TRUE(waitForText(events(u"Events"), "control=13 type=32787 data=pwr1"));
  auto text = readFile(events(u"Events"));
  auto session = text.find("control=14 type=5 session=7");
  ASSERT_NE(session, std::string::npos);
  // The session change was sent second but handled first, so a waiting event does not hold up one
  // that is already accepted.
  EXPECT_LT(session, text.find("control=13"));
  // Exactly once, even after further controls.
  ASSERT_EQ(svc::controlService(u"Events", svc::kControlInterrogate), 0u);
  ASSERT_TRUE(waitForText(events(u"Events"), "control=4 "));
  text = readFile(events(u"Events"));
  // The second search starts one character after the first hit, so it finds only a further
  // delivery.
  EXPECT_EQ(text.find("control=13", text.find("control=13") + 1), std::string::npos);
}

TEST_F(ServiceTest, PowerEventQueuedWhileNotAcceptedIsDeliveredOnceAccepted) {
  install(u"Late", {u"--no-power"});
  startRunning(u"Late");
  const std::uint8_t data[4] = {'a', 'b', 'c', 'd'};
  ASSERT_EQ(svc::controlServiceEx(u"Late", svc::kControlPowerEvent, 0x12, data), 0u);
  // This service is running, so the power event waits because of the accepted set and not because
  // of the state. The interrogate passing it shows that the dispatcher had its chance to deliver
  // the event.
  ASSERT_EQ(svc::controlService(u"Late", svc::kControlInterrogate), 0u);
  ASSERT_TRUE(waitForText(events(u"Late"), "control=4 "));
  EXPECT_EQ(readFile(events(u"Late")).find("control=13"), std::string::npos);
  // Control 200 makes the service accept power events.
  ASSERT_EQ(svc::controlService(u"Late", 200), 0u);
  EXPECT_TRUE(waitForText(events(u"Late"), "control=13 type=18 data=abcd"));
  // The result is the number of services reached, here the only one running. Type 0xA appears as
  // 10 in the file.
  EXPECT_EQ(svc::broadcastPowerEvent(0xA, data), 1u);
  EXPECT_TRUE(waitForText(events(u"Late"), "control=13 type=10 data=abcd"));
}

TEST_F(ServiceTest, KilledServiceReadsAsStoppedAndStartsAgain) {
  install(u"Victim");
  startRunning(u"Victim");
  pid_t pid = pidOf(u"Victim");
  auto id = plat::processIdentity(pid);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The stopped state below is derived from the process being gone, so its end must be certain
  // before the query; the identity keeps the wait tied to this very process.
  ASSERT_EQ(plat::waitForExit(*id, 20000), 0u);
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Victim", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateStopped);
  // The service had no chance to report a stop, so this code marks an end it did not announce.
  EXPECT_EQ(s.win32ExitCode, plat::kErrorProcessAborted);
  EXPECT_EQ(svc::controlService(u"Victim", svc::kControlStop), plat::kErrorServiceNotActive);
  // With the old record removed, the first "pid=" is that of the new process, which killFromEvents
  // depends on if the teardown needs it.
  std::filesystem::remove(events(u"Victim"));
  startRunning(u"Victim");
}

TEST_F(ServiceTest, DependenciesStartFirstAndRpcSsAlwaysRuns) {
  install(u"Base");
  install(u"Top", {u"--check-dep", u"Base"}, {u"Base", u"RpcSs"});
  // Only Top is started by the test. RpcSs is named as a dependency although nothing installed it,
  // and the start must still succeed.
  startRunning(u"Top");
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Base", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateRunning);
  // Top's main saw Base running already.
  EXPECT_TRUE(waitForText(events(u"Top"), "dep state=4"));

  install(u"Orphan", {}, {u"Nowhere"});
  // Installing with an unknown dependency is allowed; it is the start that looks the name up and
  // fails.
  EXPECT_EQ(svc::startService(u"Orphan"), plat::kErrorServiceDependencyDeleted);
  install(u"LoopA", {}, {u"LoopB"});
  install(u"LoopB", {}, {u"LoopA"});
  // LoopA needs LoopB, which needs LoopA again. The cycle must be found before either is launched,
  // which the state of LoopB confirms.
  EXPECT_EQ(svc::startService(u"LoopA"), plat::kErrorServiceCircularDependency);
  ASSERT_EQ(svc::queryServiceStatus(u"LoopB", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateStopped);
}

TEST_F(ServiceTest, DisabledAndUnstartableServicesFail) {
  auto c = testConfig(u"Off", events(u"Off"));
  c.startType = svc::StartType::Disabled;
  ASSERT_EQ(svc::installService(c), 0u);
  EXPECT_EQ(svc::startService(u"Off"), plat::kErrorServiceDisabled);

  auto missing = testConfig(u"Gone", events(u"Gone"));
  missing.program = root.path() / "no-such-program";
  ASSERT_EQ(svc::installService(missing), 0u);
  // The program is not looked up at installation, so the missing file is reported by the start,
  // with the code the spawn gives.
  EXPECT_EQ(svc::startService(u"Gone"), plat::kErrorFileNotFound);
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Gone", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateStopped);

  auto nobody = testConfig(u"Nobody", events(u"Nobody"));
  nobody.account = u"no-such-user-here";
  ASSERT_EQ(svc::installService(nobody), 0u);
  // The account is likewise checked only at the start, when the program is to be run under it.
  EXPECT_EQ(svc::startService(u"Nobody"), plat::kErrorServiceLogonFailed);
}

TEST_F(ServiceTest, ProgramThatNeverConnectsIsEndedAfterTheTimeout) {
  ::setenv("TAMREL_SERVICE_TIMEOUT_MS", "1500", 1);
  install(u"Mute", {u"--no-dispatcher"});
  EXPECT_EQ(svc::startService(u"Mute"), plat::kErrorServiceRequestTimeout);
  ::unsetenv("TAMREL_SERVICE_TIMEOUT_MS");
  // The program writes its pid although it never connects, which lets the test follow the process
  // that the failed start left behind.
  pid_t pid = pidOf(u"Mute");
  auto id = plat::processIdentity(pid);
  // No identity means that the process has already ended, which is the wanted result, so there is
  // nothing to wait for.
  if (id) {
    EXPECT_EQ(plat::waitForExit(*id, 20000), 0u);
  }
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Mute", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateStopped);
  // The reason stays in the status, so a later query can still tell a timeout from an ordinary
  // stop.
  EXPECT_EQ(s.win32ExitCode, plat::kErrorServiceRequestTimeout);
}

TEST_F(ServiceTest, DispatcherRefusesAProcessNotStartedAsTheService) {
  install(u"Real");
  plat::SpawnOptions opts;
  opts.environment = {"TAMREL_SERVICE_NAME=Real"};  // claims the name, but was not started
  pid_t pid = 0;
  auto ev = events(u"Real");
  // Started directly by the test and attached, so its exit code can be collected below.
  ASSERT_EQ(plat::spawnProcess(svctest::testService(), {"Real", "--events", ev.string()}, opts, &pid), 0u);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(pid, 20000, &code), 0u);
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(waitForText(ev, "dispatcher=1063"));
  // The refusal must come before the service's main runs, not merely end in an error code.
  EXPECT_EQ(readFile(ev).find("main args"), std::string::npos);
}

TEST_F(ServiceTest, UninstallingARunningServiceRemovesItOnceStopped) {
  install(u"Leaving");
  startRunning(u"Leaving");
  // Removal is accepted while the service runs but only marks the entry. From then on opening,
  // installing and starting are refused, while queries and controls still work, as the service
  // could not be stopped otherwise.
  ASSERT_EQ(svc::uninstallService(u"Leaving"), 0u);
  EXPECT_EQ(svc::openService(u"Leaving"), plat::kErrorServiceMarkedForDelete);
  EXPECT_EQ(svc::installService(testConfig(u"Leaving", events(u"Leaving"))), plat::kErrorServiceMarkedForDelete);
  EXPECT_EQ(svc::startService(u"Leaving"), plat::kErrorServiceMarkedForDelete);
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Leaving", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateRunning);
  ASSERT_EQ(svc::controlService(u"Leaving", svc::kControlStop), 0u);
  ASSERT_TRUE(waitForText(events(u"Leaving"), "dispatcher=0"));
  pid_t pid = pidOf(u"Leaving");
  // The line above is written while the process is still alive, and the entry is expected to
  // vanish only once it has ended. If no identity is found, it has ended already.
  if (auto id = plat::processIdentity(pid)) plat::waitForExit(*id, 20000);
  EXPECT_EQ(svc::openService(u"Leaving"), plat::kErrorServiceDoesNotExist);
  // The name is free again, so no mark is left from the removed entry.
  EXPECT_EQ(svc::installService(testConfig(u"Leaving", events(u"Leaving"))), 0u);
}

TEST_F(ServiceTest, PlainHandlerServiceAnswersInterrogateAndStops) {
  install(u"Plain", {u"--plain"});
  startRunning(u"Plain");
  svc::StatusInfo s;
  ASSERT_EQ(svc::controlService(u"Plain", svc::kControlInterrogate, &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateRunning);
  // With the plain handler the mask lacks power events and session changes, in contrast to the
  // default service in the first start test.
  EXPECT_EQ(s.controlsAccepted, svc::kAcceptStop | svc::kAcceptShutdown);
  // Not accepted by this service: queued, never delivered while it runs.
  EXPECT_EQ(svc::sendSessionChange(u"Plain", 5, 1), 0u);
  ASSERT_EQ(svc::controlService(u"Plain", svc::kControlShutdown), 0u);
  ASSERT_EQ(svc::waitForServiceState(u"Plain", svc::kStateStopped, 20000), 0u);
  auto text = readFile(events(u"Plain"));
  // A plain handler gets the control alone, so its lines end right after the number, where the
  // other tests look for a blank.
  EXPECT_NE(text.find("control=4\n"), std::string::npos);
  EXPECT_NE(text.find("control=5\n"), std::string::npos);
  // Checked after the stop, so the queued session change was not handed over at the very end
  // either.
  EXPECT_EQ(text.find("control=14"), std::string::npos);
}

TEST_F(ServiceTest, ConcurrentStartsRunOneInstance) {
  install(u"Once");
  std::vector<plat::ErrorCode> results(4);
  std::vector<std::thread> threads;
  // The vector has its final size before the threads start, so the references stay valid, and each
  // thread writes only its own element.
  for (auto& r : results) threads.emplace_back([&r] { r = svc::startService(u"Once"); });
  for (auto& t : threads) t.join();
  int started = 0;
  for (auto r : results) {
    if (r == 0) {
      ++started;
    } else {
      EXPECT_EQ(r, plat::kErrorServiceAlreadyRunning);
    }
  }
  // Exactly one caller may win; the others must be told that the service is running, even if it is
  // still on its way there.
  EXPECT_EQ(started, 1);
  ASSERT_EQ(svc::waitForServiceState(u"Once", svc::kStateRunning, 20000), 0u);
  auto text = readFile(events(u"Once"));
  // A second pid line would mean that a losing caller had launched a program before noticing the
  // other one.
  EXPECT_EQ(text.find("pid=", text.find("pid=") + 1), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ServiceTest, RunsUnderItsConfiguredAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  // The service user must reach the events file.
  std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
  // The file is made beforehand and opened to writing by others, because the service's user may
  // enter the root but not create files in it.
  std::ofstream(events(u"AsNobody")) << "";
  std::filesystem::permissions(events(u"AsNobody"), std::filesystem::perms(0666));
  auto c = testConfig(u"AsNobody", events(u"AsNobody"));
  c.account = u"nobody";
  ASSERT_EQ(svc::installService(c), 0u);
  startRunning(u"AsNobody");
  pid_t pid = pidOf(u"AsNobody");
  auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  // The tab after the number keeps a longer id with the same first digits from matching.
  EXPECT_NE(status.find("\nUid:\t65534\t"), std::string::npos) << status;
  ASSERT_EQ(svc::controlService(u"AsNobody", svc::kControlStop), 0u);
  EXPECT_EQ(svc::waitForServiceState(u"AsNobody", svc::kStateStopped, 20000), 0u);
}

}  // namespace

namespace {

TEST_F(ServiceTest, BroadcastReachesRunningServicesWithoutWaitingForHandlers) {
  install(u"Listener");
  install(u"Deaf", {u"--plain"});
  install(u"Idle");
  startRunning(u"Listener");
  startRunning(u"Deaf");
  // Idle is installed but stopped: not counted.
  EXPECT_EQ(svc::broadcastSessionChange(2, 3), 2u);
  EXPECT_TRUE(waitForText(events(u"Listener"), "control=14 type=2 session=3"));

  // The handler holds the event until released; the broadcast returns anyway.
  const std::uint8_t data[4] = {'h', 'o', 'l', 'd'};
  // Deaf accepts neither kind of event and is still counted, so the result tells how many running
  // services were addressed, not how many handlers saw the event.
  EXPECT_EQ(svc::broadcastPowerEvent(99, data), 2u);
  ASSERT_TRUE(waitForText(events(u"Listener"), "holding power"));
  // Creating this file is the signal that lets the handler return. It is made only after "holding
  // power" was seen, so the broadcast had demonstrably come back while the handler was busy.
  std::ofstream(events(u"Listener").string() + ".release") << "";
  // An answered interrogate shows that the service works normally again after the release.
  ASSERT_EQ(svc::controlService(u"Listener", svc::kControlInterrogate), 0u);
  EXPECT_EQ(readFile(events(u"Deaf")).find("control=14"), std::string::npos);
  EXPECT_EQ(readFile(events(u"Deaf")).find("control=13"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ServiceTest, OtherUsersCannotControlAService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  install(u"Guarded");
  startRunning(u"Guarded");
  // Worked out before the fork, so the child only has to copy the bytes.
  std::string name = plat::svc::detail::socketName(u"Guarded");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child drops its group before its user, since after setuid it would no longer be allowed to
  // change the group. It leaves through _exit so that neither the fixture's teardown nor the test
  // framework runs twice.
  if (child == 0) {
    // A local user that is neither root nor the service's own.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // The length counts just the bytes of the name, without a terminator. For a name that begins
    // with a null byte Linux takes each counted byte as part of it, so a longer length would
    // address another socket.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(11);
    plat::svc::detail::RequestHeader h;
    h.control = svc::kControlStop;
    plat::svc::detail::sendAll(fd, &h, sizeof h);  // may fail: the refusal can come first
    plat::svc::detail::Reply reply;
    if (!plat::svc::detail::recvAll(fd, &reply, sizeof reply, 20000)) _exit(13);
    // Each step has its own exit code, so the parent's failure message tells where the child
    // stopped: 10 for the identity, 11 for the connection, 13 for a missing reply and 14 for a
    // different answer.
    _exit(reply.result == plat::kErrorAccessDenied ? 0 : 14);
  }
  int code = -1;
  ASSERT_EQ(plat::waitProcess(child, 20000, &code), 0u);
  EXPECT_EQ(code, 0);
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(u"Guarded", &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateRunning);
  // With the blank, the search for control 1 does not match 13 or 14.
  EXPECT_EQ(readFile(events(u"Guarded")).find("control=1 "), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ServiceTest, EventsTheServiceQueuesItselfReachItsHandler) {
  install(u"Self", {u"--no-power"});
  startRunning(u"Self");
  // Control 202 makes the test service queue a session change to itself, so the event starts
  // inside the service process and still passes through its dispatcher.
  ASSERT_EQ(svc::controlService(u"Self", 202), 0u);
  EXPECT_TRUE(waitForText(events(u"Self"), "control=14 type=8 session=42"));
  // Outside a service process there is no dispatcher to queue to.
  const std::uint8_t data[8] = {};
  EXPECT_EQ(svc::queueOwnEvent(svc::kControlSessionChange, 1, data), plat::kErrorInvalidHandle);
  // Only events can be queued. The stop is turned down as a bad parameter even though there is no
  // dispatcher here either, so the kind of control is checked first.
  EXPECT_EQ(svc::queueOwnEvent(svc::kControlStop, 0, {}), plat::kErrorInvalidParameter);
}

}  // namespace
