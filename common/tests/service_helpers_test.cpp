/*
 * Drives the start and stop helpers against a real installed test service. Both answer 0 when the
 * request is accepted, -1 when the manager cannot be opened, -2 when the service does not exist
 * and -3 when the call is refused, with lastError() giving the reason. Acceptance is not
 * completion, so the cases wait for the state they need before going on. The service writes to an
 * events file, and a ".release" file beside it lets a held stop finish.
 */
#include "common/service_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "platform/core/errors.h"
#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "platform/tests/service/service_test_support.h"

namespace svc = plat::svc;

namespace {

class EngineServiceHelpers : public ::testing::Test {
 protected:
  void TearDown() override {
    // The release comes first: an engine still holding its stop could not end, and the wait below
    // would run its full 20 seconds.
    std::ofstream(events.string() + ".release") << "";
    svc::StatusInfo s;
    if (svc::queryServiceStatus(kEngineServiceName, &s) == 0 && s.currentState != svc::kStateStopped) {
      svc::controlService(kEngineServiceName, svc::kControlStop);
      if (svc::waitForServiceState(kEngineServiceName, svc::kStateStopped, 20000) != 0) {
        auto text = svctest::readFile(events);
        auto at = text.find("pid=");
        // The last resort when the stop does not come through. The first "pid=" in the events is
        // used, and 4 skips those characters to reach the number.
        if (at != std::string::npos) ::kill(std::atoi(text.c_str() + at + 4), SIGKILL);
      }
    }
  }

  void installEngine(std::vector<std::u16string> extra = {}) {
    auto c = svctest::testConfig(std::u16string(kEngineServiceName), events, std::move(extra));
    c.dependencies = {u"RpcSs"};
    ASSERT_EQ(svc::installService(c), 0u);
  }

  tamrel::test::TempRoot root;
  // This must stay below root, since members are set up in order of declaration and the path is
  // built from it.
  std::filesystem::path events = root.path() / "engine-events.txt";
};

TEST_F(EngineServiceHelpers, StartPassesItsArgumentsAndStopIsAccepted) {
  installEngine();
  ASSERT_EQ(StartEngineService(), 0);
  ASSERT_EQ(svc::waitForServiceState(kEngineServiceName, svc::kStateRunning, 20000), 0u);
  EXPECT_TRUE(svctest::waitForText(events, "main args=ORV TamrelUtility Service|-start\n"));

  EXPECT_EQ(StartEngineService(), -3);
  EXPECT_EQ(plat::lastError(), plat::kErrorServiceAlreadyRunning);

  ASSERT_EQ(StopEngineService(), 0);
  ASSERT_EQ(svc::waitForServiceState(kEngineServiceName, svc::kStateStopped, 20000), 0u);
  EXPECT_EQ(StopEngineService(), -3);
  EXPECT_EQ(plat::lastError(), plat::kErrorServiceNotActive);
}

TEST_F(EngineServiceHelpers, StopOfAServiceThatIsAlreadyStoppingFails) {
  installEngine({u"--hold-stop"});
  ASSERT_EQ(StartEngineService(), 0);
  ASSERT_EQ(svc::waitForServiceState(kEngineServiceName, svc::kStateRunning, 20000), 0u);
  ASSERT_EQ(StopEngineService(), 0);
  // Waiting for this text makes sure that the engine is inside its stop, so the state read next is
  // stop pending and not still running.
  ASSERT_TRUE(svctest::waitForText(events, "holding stop"));
  svc::StatusInfo s;
  ASSERT_EQ(svc::queryServiceStatus(kEngineServiceName, &s), 0u);
  EXPECT_EQ(s.currentState, svc::kStateStopPending);
  EXPECT_EQ(StopEngineService(), -3);
  EXPECT_EQ(plat::lastError(), plat::kErrorServiceCannotAcceptCtrl);
  std::ofstream(events.string() + ".release") << "";
  EXPECT_EQ(svc::waitForServiceState(kEngineServiceName, svc::kStateStopped, 20000), 0u);
}

TEST_F(EngineServiceHelpers, MissingServiceAndManagerAreTold) {
  EXPECT_EQ(StartEngineService(), -2);
  EXPECT_EQ(plat::lastError(), plat::kErrorServiceDoesNotExist);
  EXPECT_EQ(StopEngineService(), -2);
  EXPECT_EQ(plat::lastError(), plat::kErrorServiceDoesNotExist);

  // A root that is not a folder: the manager cannot be opened.
  auto file = root.path() / "not-a-folder";
  // The root is put back at the end, so that TearDown works on the test's own folder again.
  std::ofstream(file) << "x";
  ::setenv("TAMREL_ROOT", file.c_str(), 1);
  EXPECT_EQ(StartEngineService(), -1);
  EXPECT_EQ(StopEngineService(), -1);
  ::setenv("TAMREL_ROOT", root.path().c_str(), 1);
}

TEST_F(EngineServiceHelpers, StartFailureOfTheProgramIsMinusThree) {
  auto c = svctest::testConfig(std::u16string(kEngineServiceName), events);
  c.program = root.path() / "missing-engine";
  // Installing does not look for the program, so the missing file shows only at the start. The
  // service itself exists, hence -3 and not -2.
  ASSERT_EQ(svc::installService(c), 0u);
  EXPECT_EQ(StartEngineService(), -3);
  EXPECT_EQ(plat::lastError(), plat::kErrorFileNotFound);
}

}  // namespace
