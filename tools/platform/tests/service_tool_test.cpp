/*
 * Takes a real test service through its life by running the tool's service commands one after
 * another, and compares the exit code and text of each. The service library in the test process
 * confirms what the tool did and waits for state changes, while the service writes to an events
 * file that shows which arguments reached it. The order of the steps matters, since each relies on
 * the state left by the one before. A second test covers wrong usage, which ends with 2, and
 * errors from the service layer, which end with 1 and an error number.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "platform/tests/service/service_test_support.h"

namespace svc = plat::svc;

namespace {

struct Result {
  int code = -1;
  std::string out;  // standard output and error together
};

class ServiceToolTest : public ::testing::Test {
 protected:
  // Gives each run a numbered file of its own, starting with tool-1.txt, and reads it after the
  // child has ended. If the start or the wait fails, the result comes back with empty text.
  Result run(const std::vector<std::string>& args) {
    auto out = root.path() / ("tool-" + std::to_string(++runs) + ".txt");
    plat::SpawnOptions opts;
    opts.outputFile = out;
    pid_t pid = 0;
    Result r;
    if (plat::spawnProcess(TAMREL_TOOL_PATH, args, opts, &pid) != 0) return r;
    if (plat::waitProcess(pid, 60000, &r.code) != 0) return r;
    r.out = svctest::readFile(out);
    return r;
  }

  // Stops the service if a failed assertion ended the test before its own stop step. The query
  // fails when the service is not installed, and then nothing is done. The wait comes before the
  // root is destroyed, since members outlive TearDown.
  void TearDown() override {
    svc::StatusInfo s;
    if (svc::queryServiceStatus(u"Tool Svc", &s) == 0 && s.currentState != svc::kStateStopped) {
      svc::controlService(u"Tool Svc", svc::kControlStop);
      svc::waitForServiceState(u"Tool Svc", svc::kStateStopped, 10000);
    }
  }

  tamrel::test::TempRoot root;
  int runs = 0;
};

TEST_F(ServiceToolTest, InstallStartStatusStopUninstall) {
  auto events = root.path() / "events.txt";
  // The install options stand before the service name. What follows the program path belongs to
  // the service's own command line, including --events, which is not an option of the tool.
  auto r = run({"service", "install", "--display", "Tool Service", "--description", "From the tool", "Tool Svc",
                TAMREL_TEST_SERVICE_PATH, "Tool Svc", "--events", events.string()});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Service installed.\n");
  svc::ServiceConfig c;
  ASSERT_EQ(svc::queryServiceConfig(u"Tool Svc", &c), 0u);
  EXPECT_EQ(c.displayName, u"Tool Service");
  EXPECT_EQ(c.description, u"From the tool");

  r = run({"service", "list"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Tool Svc\tSTOPPED\tTool Service\n");

  r = run({"service", "start", "Tool Svc", "one", "two words"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Service started.\n");
  // Waits for the running state before going on, as the status and control checks below depend on
  // it.
  ASSERT_EQ(svc::waitForServiceState(u"Tool Svc", svc::kStateRunning, 20000), 0u);
  // The bar separates the arguments the service received, so "two words" arrived as one.
  EXPECT_TRUE(svctest::waitForText(events, "main args=one|two words\n"));

  r = run({"service", "status", "Tool Svc"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("RUNNING accepted=0xc5 ", 0), 0u) << r.out;

  // 1056 is the Windows error code for a service that is already running.
  r = run({"service", "start", "Tool Svc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("error 1056"), std::string::npos) << r.out;

  // 1061 is the Windows code for a service that cannot accept the control now; the service itself
  // exists and keeps running.
  r = run({"service", "control", "Tool Svc", "2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("error 1061"), std::string::npos) << r.out;

  r = run({"service", "stop", "Tool Svc"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Service stopped.\n");
  r = run({"service", "status", "Tool Svc"});
  EXPECT_EQ(r.out.rfind("STOPPED ", 0), 0u) << r.out;

  r = run({"service", "uninstall", "Tool Svc"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Service uninstalled.\n");
  r = run({"service", "list"});
  EXPECT_EQ(r.out, "");
}

TEST_F(ServiceToolTest, BadUsageAndUnknownServicesAreReported) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  // 1060 is the Windows code for a service that does not exist, and 123 the one for an invalid
  // name, here because of the backslash. The last case names a missing service and a bad control;
  // its code of 2 shows that the control word is checked first.
  const Case cases[] = {
      {{"service"}, 2, "usage"},
      {{"service", "frobnicate"}, 2, "unknown service command"},
      {{"service", "install", "OnlyName"}, 2, "usage"},
      {{"service", "install", "--start-type", "sometimes", "N", "/bin/true"}, 2, "start type"},
      {{"service", "status", "Nope"}, 1, "error 1060"},
      {{"service", "stop", "Nope"}, 1, "error 1060"},
      {{"service", "start", "Nope"}, 1, "error 1060"},
      {{"service", "install", "a\\b", "/bin/true"}, 1, "error 123"},
      {{"service", "control", "Nope", "x"}, 2, "bad control"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

}  // namespace
