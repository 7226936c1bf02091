// The engine program end to end: started as a real process on a fresh
// system root, reached over its RPC endpoint and through the service layer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ky_rpc.h"
#include "ky_rpc_wire.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/ipc/event.h"
#include "platform/ipc/rpc.h"
#include "platform/ipc/rpc_socket.h"
#include "platform/power/power.h"
#include "platform/power/session.h"
#include "platform/service/process.h"
#include "platform/service/service_control.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
namespace svc = plat::svc;
using Op = KYRpcOperation;

constexpr char16_t kKey[] = u"SOFTWARE\\ORV\\TamrelUtility2";
constexpr char16_t kReady[] = u"Global\\TamrelUtility2GlobalSyncEvent";
// Exists while a start waits in crash recovery; setting it lets that start go on. Tests use its
// existence as the sign that the wait has been reached.
constexpr char16_t kResume[] = u"Global\\TamrelUtility2ResumeSyncEvent";
constexpr char16_t kEngineService[] = u"ORV TamrelUtility Service";
constexpr int kWaitMs = 30000;
// What the program's -1 looks like to its parent.
constexpr int kExitFailed = 255;

// The condition is tried before the clock is looked at, so it is tested at least once, and once
// more after the last sleep. A slow condition can make the wait run past its limit.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

using tamrel::test::freeLoopbackPort;

// A file that is missing or cannot be opened gives an empty string, so a search in it finds
// nothing instead of throwing.
std::string readText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own system root and keeps the ids of the processes it started, so that
// TearDown can end those a failed assertion left running.
class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this value the program stops at its processor check, which is what the last test
    // provokes by deleting it.
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"EnableNonOrvSystems", 1), 0u);
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"LogLevel", 0), 0u);
  }

  void TearDown() override {
    for (pid_t p : started_) {
      // A zero wait that returns 258 means the process is still running. Only those are killed;
      // the others have already ended.
      if (plat::waitProcess(p, 0) == 258) {
        ::kill(p, SIGKILL);
        plat::waitProcess(p, kWaitMs);
      }
    }
    for (const char16_t* name : {kEngineService, u"ORV Calvane"}) {
      // Many tests install neither service, so a name that cannot be opened is passed over.
      if (svc::openService(name) != 0) continue;
      svc::controlService(name, svc::kControlStop);
      svc::waitForServiceState(name, svc::kStateStopped, kWaitMs);
    }
  }

  fs::path program() const { return tamrel::test::binDir() / "TamrelUtility2Service"; }
  fs::path output(const std::string& name) const { return root_.path() / (name + ".out"); }

  pid_t start(const std::vector<std::string>& args, const std::string& name) {
    plat::SpawnOptions o;
    o.outputFile = output(name);
    pid_t pid = 0;
    EXPECT_EQ(plat::spawnProcess(program(), args, o, &pid), 0u);
    started_.push_back(pid);
    return pid;
  }

  // Runs the program to its end; its exit code, or -1000 on time-out.
  int run(const std::vector<std::string>& args, const std::string& name) {
    // Waits up to 60 seconds. The -1000 lies outside the range of exit codes, so a time-out cannot
    // be mistaken for a result.
    pid_t pid = start(args, name);
    int code = -1000;
    if (plat::waitProcess(pid, kWaitMs * 2, &code) != 0) return -1000;
    return code;
  }

  // For a process started earlier with start(). Death by a signal is reported as 128 plus the
  // signal number, so SIGKILL gives 137.
  int waitExit(pid_t pid) {
    int code = -1000;
    if (plat::waitProcess(pid, kWaitMs * 2, &code) != 0) return -1000;
    return code;
  }

  // The values the tests rely on: 0 while the engine serves and also after it was killed, 1 after
  // an orderly stop, 3 during the recovery wait, 4 when the processor check refuses and 5 when the
  // RPC service cannot start. A missing value is an empty optional and equals none of them.
  static std::optional<std::uint32_t> serviceStatus() {
    return reg::readDword(reg::Hive::Machine, kKey, u"ServiceStatus");
  }

  // The engine-ready event set (opened only for the wait).
  static bool waitReady() {
    // One deadline covers both steps, the event appearing and the event being set, so the second
    // step gets only the time the first one left.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::optional<plat::Event> e;
    waitUntil([&] {
      plat::ErrorCode r = 0;
      e = plat::Event::open(kReady, r);
      return e.has_value();
    });
    if (!e) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // At least 1 ms is passed on. If opening used up the time, `left` could be negative, and -5
    // cast to 32 bits unsigned would be a wait of 4294967291 ms.
    return e->wait(static_cast<std::uint32_t>(std::max<long long>(left.count(), 1))) == plat::WaitStatus::Signaled;
  }

  static plat::rpc::InterfaceId iface() {
    return {KY_RPC_INTERFACE_ID, KY_RPC_INTERFACE_VERSION_MAJOR, KY_RPC_INTERFACE_VERSION_MINOR};
  }

  // One call of operation O; the RPC result, with `out` filled on 0.
  template <Op O>
  plat::ErrorCode call(plat::rpc::Binding& b, const ky_wire::In<O>& in, ky_wire::Out<O>& out) {
    plat::rpc::Writer w;
    // Input that cannot be encoded fails here, before anything is sent.
    if (!in.write(w)) return plat::kRpcInvalidTag;
    std::vector<std::uint8_t> reply;
    // This result only tells whether the call got through; the engine's own verdict on the request
    // is the status field in `out`, so tests check both.
    plat::ErrorCode e = b.call(ky_wire::opnum(O), w, reply);
    if (e) return e;
    plat::rpc::Reader r(reply);
    out.read(r);
    // A reply the reader does not report as done becomes an error, so a mismatch between the two
    // encodings cannot pass as a good answer.
    return r.done() ? 0 : plat::kRpcBadStubData;
  }

  plat::ErrorCode ping(plat::rpc::Binding& b) {
    ky_wire::Out<Op::rpcfnPing> out;
    return call<Op::rpcfnPing>(b, {}, out);
  }

  tamrel::test::TempRoot root_;
  std::vector<pid_t> started_;
};

TEST_F(EngineE2E, LocalRunServesThenStopsInOrderOnSigterm) {
  // The switch is in upper case here and in lower case in the other tests, so both spellings are
  // covered.
  pid_t pid = start({"/LOCAL"}, "engine");
  ASSERT_TRUE(waitReady()) << readText(output("engine"));
  EXPECT_EQ(serviceStatus(), 0u);

  plat::rpc::Binding b(KY_RPC_ENDPOINT_W, iface());
  ASSERT_EQ(ping(b), 0u);

  ky_wire::Out<Op::rpcfnGetProfileCount> count;
  ASSERT_EQ(call<Op::rpcfnGetProfileCount>(b, {}, count), 0u);
  std::vector<GUID> schemes = plat::power::listSchemes();
  EXPECT_EQ(count.status, STATUS_OK);
  // The engine keeps one profile for each power scheme: the counts must agree, and each scheme
  // must have an XML file named after its GUID.
  EXPECT_EQ(count.count, static_cast<std::int32_t>(schemes.size()));
  fs::path profiles = root_.path() / "ProgramData" / "ORV" / "TamrelUtility2" / "Profiles";
  for (const GUID& s : schemes) EXPECT_TRUE(fs::exists(profiles / (guidToString(s) + ".xml"))) << guidToString(s);

  ky_wire::Out<Op::rpcfnGetActiveProfile> active;
  ASSERT_EQ(call<Op::rpcfnGetActiveProfile>(b, {}, active), 0u);
  GUID scheme{};
  ASSERT_EQ(plat::power::getActiveScheme(&scheme), 0u);
  // Profile and scheme share their GUID, so the active ones can be compared directly.
  EXPECT_EQ(active.id, scheme);

  ky_wire::Out<Op::rpcfnGetTamrelEngineVersion> version;
  ASSERT_EQ(call<Op::rpcfnGetTamrelEngineVersion>(b, {}, version), 0u);
  EXPECT_EQ(version.status, STATUS_OK);
  // The sum accepts any version as long as its parts are not all zero.
  EXPECT_GT(version.major + version.minor + version.build + version.revision, 0);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(serviceStatus(), 1u);
  // The same binding worked before the stop, so this shows that the endpoint went away with the
  // process.
  EXPECT_EQ(ping(b), plat::kRpcServerUnavailable);

  std::string log = readText(output("engine"));
  std::vector<std::string> order = {"[StartRPCServer]: RPC mechanism is running; Service is listening",
                                    "[HandlerEx]: Received SERVICE_CONTROL_STOP",
                                    "ServiceMain: RPC service stopped.",
                                    "NotificationMechanismCleanup",
                                    "ServiceMain completed.",
                                    "ServiceMain shutdown timing breakdown:"};
  std::size_t at = 0;
  for (const std::string& step : order) {
    // Each search starts where the previous step was found. A step logged only before its
    // predecessor is therefore reported as missing, which makes this a check of order as well as
    // presence.
    std::size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = found;
  }
}

TEST_F(EngineE2E, StopThroughRpcByTheEnginesOwnUser) {
  pid_t pid = start({"/local"}, "engine");
  ASSERT_TRUE(waitReady()) << readText(output("engine"));
  plat::rpc::Binding b(KY_RPC_ENDPOINT_W, iface());
  ky_wire::Out<Op::rpcfnLocalServiceShutdown> none;
  EXPECT_EQ(call<Op::rpcfnLocalServiceShutdown>(b, {}, none), 0u);
  EXPECT_EQ(waitExit(pid), 0);
  EXPECT_EQ(serviceStatus(), 1u);
  std::string log = readText(output("engine"));
  EXPECT_NE(log.find("rpcfnLocalServiceShutdown: Shutdown complete."), std::string::npos);
  // The stop control must not appear: it shows that the shutdown came through the RPC call and not
  // through the control handler that SIGTERM reaches in the test above.
  EXPECT_EQ(log.find("[HandlerEx]: Received SERVICE_CONTROL_STOP"), std::string::npos);
}

TEST_F(EngineE2E, InstalledServiceStartsStopsAndUninstalls) {
  fs::path calvane = tamrel::test::binDir() / "ORVCalvane";
  if (!fs::exists(calvane)) GTEST_SKIP() << "the reservation service is not built";
  // Its dependency, on a port of its own ("0" would mean the default port,
  // which another copy of the service may hold).
  const int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  ASSERT_EQ(reg::writeString(reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT",
                             plat::toUtf16(std::to_string(port))),
            0u);
  // Only installed, not started, so the engine's own /start has to cope with a dependency that is
  // down.
  svc::ServiceConfig dep;
  dep.name = u"ORV Calvane";
  dep.program = calvane;
  ASSERT_EQ(svc::installService(dep), 0u);

  ASSERT_EQ(run({"/install"}, "install"), 0) << readText(output("install"));
  EXPECT_NE(readText(output("install")).find("Service installed."), std::string::npos);
  svc::ServiceConfig config;
  ASSERT_EQ(svc::queryServiceConfig(kEngineService, &config), 0u);
  EXPECT_EQ(config.displayName, u"ORV Tamrel Utility 2.0 Service");
  EXPECT_EQ(config.description, u"Provides Tamrel Utility 2.0 Functionality");
  // The service is registered with a switch of its own, one that the usage text leaves out.
  EXPECT_EQ(config.arguments, std::vector<std::u16string>{u"/launchService"});
  EXPECT_EQ(config.dependencies, (std::vector<std::u16string>{u"ORV Calvane", u"RpcSs"}));
  EXPECT_EQ(config.startType, svc::StartType::Auto);

  ASSERT_EQ(run({"/start"}, "start"), 0) << readText(output("start"));
  // The command's exit code, the running state and the ready event are three separate facts. Only
  // after the event may the test expect an answer over RPC.
  ASSERT_EQ(svc::waitForServiceState(kEngineService, svc::kStateRunning, kWaitMs), 0u);
  ASSERT_TRUE(waitReady());
  EXPECT_EQ(serviceStatus(), 0u);
  plat::rpc::Binding b(KY_RPC_ENDPOINT_W, iface());
  EXPECT_EQ(ping(b), 0u);
  svc::StatusInfo st;
  ASSERT_EQ(svc::queryServiceStatus(kEngineService, &st), 0u);
  // The mask is compared whole, so accepting one control more or one fewer fails the test.
  EXPECT_EQ(st.controlsAccepted, 0x1C5u);

  ASSERT_EQ(run({"/stop"}, "stop"), 0) << readText(output("stop"));
  ASSERT_EQ(svc::waitForServiceState(kEngineService, svc::kStateStopped, kWaitMs), 0u);
  ASSERT_EQ(svc::queryServiceStatus(kEngineService, &st), 0u);
  EXPECT_EQ(st.win32ExitCode, 0u);
  // Polled, because the registry value need not be written yet when the service already reads as
  // stopped.
  EXPECT_TRUE(waitUntil([] { return serviceStatus() == 1u; }));

  ASSERT_EQ(run({"/uninstall"}, "uninstall"), 0) << readText(output("uninstall"));
  EXPECT_EQ(svc::openService(kEngineService), plat::kErrorServiceDoesNotExist);
}

// As a service: session changes reach the control handler from the
// registration of the handler on, so a lock during the crash-recovery wait is
// handled and a logon during a (held) start-up is cached and replayed.
TEST_F(EngineE2E, ServiceHearsOfSessionChangesDuringRecoveryAndStartUp) {
  const fs::path module = tamrel::test::testBinDir() / "modules" / "good" / "good.so";
  if (!fs::exists(module)) GTEST_SKIP() << "the test module is missing";
  // The engine with the one module beside it; the module holds the start-up
  // until the test writes to the FIFO.
  const fs::path folder = root_.path() / "engine";
  fs::create_directories(folder);
  fs::copy_file(program(), folder / "TamrelUtility2Service");
  fs::copy_file(module, folder / "good.so");
  const fs::path hold = root_.path() / "hold";
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  ::setenv("TEST_MODULE_HOLD", hold.c_str(), 1);
  // Clears the variable on every way out, including a failed ASSERT, so that programs started by
  // later tests do not inherit the hold.
  struct Unset {
    ~Unset() { ::unsetenv("TEST_MODULE_HOLD"); }
  } unset;
  // Does the work of run() for the copy in `folder`, because run() starts the program from the
  // build folder, where the module is not set up for this test. The output file is named after the
  // switch without its slash: "/install" writes install.out.
  const auto runCopy = [&](const std::string& sw) {
    plat::SpawnOptions o;
    o.outputFile = output(sw.substr(1));
    pid_t pid = 0;
    EXPECT_EQ(plat::spawnProcess(folder / "TamrelUtility2Service", {sw}, o, &pid), 0u);
    started_.push_back(pid);
    return waitExit(pid);
  };
  ASSERT_EQ(runCopy("/install"), 0) << readText(output("install"));
  // Without the reservation service: its start is not what this is about.
  svc::ServiceConfig config;
  // The configuration is read, changed in one field and written back, so the rest of what /install
  // set stays as it was.
  ASSERT_EQ(svc::queryServiceConfig(kEngineService, &config), 0u);
  config.dependencies = {u"RpcSs"};
  ASSERT_EQ(svc::changeServiceConfig(config), 0u);
  // The last run "crashed": the start waits for the resume event first.
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"ServiceStatus", 0), 0u);
  // The command returns while the service is still waiting for the resume event, which is what
  // lets the test act during that wait.
  ASSERT_EQ(runCopy("/start"), 0) << readText(output("start"));

  // The service's output does not go to a file of this test, so its log is read instead. The log
  // is looked for under the whole root, and the error_code keeps the walk from throwing if an
  // entry vanishes while the engine writes. No log yet gives an empty string.
  const auto engineLog = [&] {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_.path(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "TamrelServiceLog.txt") all += readText(it->path());
    return all;
  };
  // Searches the whole log each time, so a text from an earlier step would also match; each text
  // has to be specific to its step.
  const auto logged = [&](const std::string& text) {
    return waitUntil([&] { return engineLog().find(text) != std::string::npos; });
  };

  std::optional<plat::Event> resume;
  // The event appearing proves that the start has reached the recovery wait. The handle stays open
  // because the test sets the event further down.
  ASSERT_TRUE(waitUntil([&] {
    plat::ErrorCode r = 0;
    resume = plat::Event::open(kResume, r);
    return resume.has_value();
  })) << engineLog();
  const std::uint32_t session = plat::session::activeConsoleSessionId();
  ASSERT_EQ(plat::session::lockSession(session), 0u);
  // Checked before the event is set; afterwards the line could just as well come from the normal
  // start-up.
  EXPECT_TRUE(logged("SESSION EVENT - Session lock: " + std::to_string(session))) << engineLog();
  ASSERT_EQ(plat::session::unlockSession(session), 0u);
  ASSERT_EQ(resume->set(), 0u);

  // The module holds the start-up: the service is start-pending now.
  struct Release {
    int fd = -1;
    void now() {
      if (fd < 0) return;
      char c = 1;
      EXPECT_EQ(::write(fd, &c, 1), 1);
      ::close(fd);
      fd = -1;
    }
    ~Release() { now(); }
  } release;
  ASSERT_TRUE(waitUntil([&] {
    // Opening a FIFO for writing without blocking fails until some process has it open for
    // reading. Success therefore proves that the module has reached its hold, and no fixed delay
    // is needed.
    release.fd = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return release.fd >= 0;
  })) << engineLog();
  svc::StatusInfo st;
  ASSERT_EQ(svc::queryServiceStatus(kEngineService, &st), 0u);
  EXPECT_EQ(st.currentState, svc::kStateStartPending);
  std::vector<plat::session::SessionInfo> sessions;
  ASSERT_EQ(plat::session::enumerateSessions(sessions), 0u);
  std::uint32_t fresh = 1;
  // Picks an id above all existing ones so the logon is a new session: with sessions 0 and 1 it is
  // 2, and with none it stays 1.
  for (const auto& info : sessions) fresh = std::max(fresh, info.id + 1);
  ASSERT_EQ(plat::session::logonSession(fresh, u"someone"), 0u);
  // This line must be seen before the release. Otherwise the start-up could finish first and the
  // logon would be handled directly, without being cached.
  EXPECT_TRUE(logged("[HandlerEx]: Caching logon event during START_PENDING")) << engineLog();
  release.now();

  ASSERT_TRUE(waitReady()) << engineLog();
  EXPECT_TRUE(logged("[ReportStatusToSCMgr]: SessionNotification called using cached Login Info")) << engineLog();
  // The id ties the replayed event to the logon made during the hold.
  EXPECT_TRUE(logged("SESSION EVENT - Session Logon: " + std::to_string(fresh))) << engineLog();
  ASSERT_EQ(runCopy("/stop"), 0) << readText(output("stop"));
  ASSERT_EQ(svc::waitForServiceState(kEngineService, svc::kStateStopped, kWaitMs), 0u);
}

TEST_F(EngineE2E, KilledEngineRecoversOnNextStartUntilResumed) {
  pid_t first = start({"/local"}, "first");
  ASSERT_TRUE(waitReady()) << readText(output("first"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(waitExit(first), 128 + SIGKILL);
  // SIGKILL leaves the engine no chance to record a stop, so the value of the running engine
  // remains. The next start takes it for a crash.
  EXPECT_EQ(serviceStatus(), 0u);

  pid_t second = start({"/local"}, "second");
  std::optional<plat::Event> resume;
  ASSERT_TRUE(waitUntil([&] {
    plat::ErrorCode r = 0;
    resume = plat::Event::open(kResume, r);
    return resume.has_value();
  })) << readText(output("second"));
  // During the wait the status is 3, the recovery profile is the active scheme and the RPC
  // endpoint does not answer yet.
  EXPECT_EQ(serviceStatus(), 3u);
  GUID scheme{};
  ASSERT_EQ(plat::power::getActiveScheme(&scheme), 0u);
  EXPECT_EQ(plat::power::schemeName(scheme), u"ORV Recovery Profile");
  plat::rpc::Binding b(KY_RPC_ENDPOINT_W, iface());
  EXPECT_EQ(ping(b), plat::kRpcServerUnavailable);

  // Ends the wait; the same process then goes on to a normal start, and status and RPC change
  // without a restart.
  ASSERT_EQ(resume->set(), 0u);
  ASSERT_TRUE(waitReady()) << readText(output("second"));
  EXPECT_EQ(serviceStatus(), 0u);
  EXPECT_EQ(ping(b), 0u);
  ::kill(second, SIGTERM);
  EXPECT_EQ(waitExit(second), 0);
  EXPECT_EQ(serviceStatus(), 1u);
}

// The device-control module's defaults ask the engine for the class state
// while the start-up holds the profiles lock; a restart over the files the
// first run saved must still come up and stop.
TEST_F(EngineE2E, RestartWithADeviceOfferedRunsAndStopsOnSigterm) {
  fs::path calvane = tamrel::test::binDir() / "ORVCalvane";
  if (!fs::exists(calvane)) GTEST_SKIP() << "the reservation service is not built";
  svc::ServiceConfig dep;
  dep.name = u"ORV Calvane";
  dep.program = calvane;
  ASSERT_EQ(svc::installService(dep), 0u);
  // Another program may take the port between the look and the bind.
  bool up = false;
  for (int attempt = 0; attempt < 5 && !up; ++attempt) {
    ASSERT_EQ(reg::writeString(reg::Hive::Machine, u"SOFTWARE\\ORV\\CALVANE", u"PORT",
                               plat::toUtf16(std::to_string(freeLoopbackPort()))),
              0u);
    ASSERT_EQ(svc::startService(u"ORV Calvane"), 0u);
    // Ends on either final state. `up` becomes true only for a running service; if it stopped or
    // the query failed, the loop tries again with another port.
    waitUntil([&] {
      svc::StatusInfo st;
      if (svc::queryServiceStatus(u"ORV Calvane", &st) != 0) return true;
      up = st.currentState == svc::kStateRunning;
      return up || st.currentState == svc::kStateStopped;
    });
  }
  ASSERT_TRUE(up) << "the reservation service did not come up";

  pid_t tool = 0;
  // Adds the device before the first engine run, so both runs find it.
  ASSERT_EQ(plat::spawnProcess(tamrel::test::binDir() / "tamrel-platform",
                               {"hw", "functions", "install", "0x0200:0x0100"}, {}, &tool),
            0u);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(tool, kWaitMs, &code), 0u);
  ASSERT_EQ(code, 0);

  const fs::path balanced = root_.path() / "ProgramData" / "ORV" / "TamrelUtility2" / "Profiles" /
                            (guidToString(plat::power::kSchemeBalanced) + ".xml");
  // The first run creates the profile files and the second loads them; both must come up, stop and
  // leave the device in the saved profile.
  for (const char* run : {"first", "second"}) {
    SCOPED_TRACE(run);
    pid_t pid = start({"/local"}, run);
    ASSERT_TRUE(waitReady()) << readText(output(run));
    EXPECT_EQ(serviceStatus(), 0u);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0) << readText(output(run));
    EXPECT_EQ(serviceStatus(), 1u);
    // Read only after the process has ended, so the engine can no longer be writing the file.
    EXPECT_NE(readText(balanced).find("<propertyName>Network controllers</propertyName>"), std::string::npos)
        << "the device is offered as a setting";
  }
}

TEST_F(EngineE2E, StopDuringRecoveryWaitKeepsRecoveryStatus) {
  // Plants the state a crash would leave, without having to run and kill an engine first.
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"ServiceStatus", 0), 0u);
  pid_t pid = start({"/local"}, "engine");
  ASSERT_TRUE(waitUntil([] {
    plat::ErrorCode r = 0;
    // The handle is closed again at once and the event is never set, so the signal below reaches
    // the engine while it still waits.
    return plat::Event::open(kResume, r).has_value();
  })) << readText(output("engine"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
  // An orderly stop elsewhere leaves 1; here the 3 has to stay, because the recovery was never
  // resumed.
  EXPECT_EQ(serviceStatus(), 3u);
  EXPECT_NE(readText(output("engine")).find("ServiceMain: Stopping engine."), std::string::npos);
}

TEST_F(EngineE2E, SecondInstanceRefusedWhileFirstRunsAndStartsAfterItWasKilled) {
  pid_t first = start({"/local"}, "first");
  ASSERT_TRUE(waitReady()) << readText(output("first"));
  // A client keeps the engine-ready event open throughout.
  plat::ErrorCode r = 0;
  // The open handle can keep the event alive after its engine has died. An engine that took the
  // mere existence of the event for a running instance would then refuse the third start.
  auto held = plat::Event::open(kReady, r);
  ASSERT_TRUE(held.has_value());

  EXPECT_EQ(run({"/local"}, "second"), kExitFailed);
  EXPECT_NE(readText(output("second")).find("Another instance of TamrelUtility2Service.exe is already running!"),
            std::string::npos);
  plat::rpc::Binding b(KY_RPC_ENDPOINT_W, iface());
  // The refused start must not have disturbed the engine that was already serving.
  EXPECT_EQ(ping(b), 0u);

  ::kill(first, SIGKILL);
  ASSERT_EQ(waitExit(first), 128 + SIGKILL);
  pid_t third = start({"/local"}, "third");
  // It starts (in crash recovery, since the first one died).
  ASSERT_TRUE(waitUntil([] { return serviceStatus() == 3u; })) << readText(output("third"));
  // A zero wait returning 258 shows that it is still running and has not written its status and
  // then exited.
  EXPECT_EQ(plat::waitProcess(third, 0), 258u);
  ::kill(third, SIGTERM);
  EXPECT_EQ(waitExit(third), 0);
}

// Other runs of the program (a refused second engine, /stop) open the log
// too: the running engine's file is neither rolled away nor emptied, and its
// shutdown breakdown lands in it.
TEST_F(EngineE2E, OtherRunsOfTheProgramLeaveTheRunningEnginesLogAlone) {
  pid_t engine = start({"/local"}, "engine");
  ASSERT_TRUE(waitReady()) << readText(output("engine"));
  fs::path log;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_.path(), ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "TamrelServiceLog.txt") log = it->path();
  ASSERT_FALSE(log.empty());
  struct stat before {};
  // The inode identifies the file itself. A log that was renamed and created again would have the
  // same path but another inode.
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  // Several refused runs in a row, so that a log rolled on each start would show.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run({"/local"}, "refused" + std::to_string(i)), kExitFailed);
  run({"/stop"}, "stop");  // there is no service to stop; it only opens the log
  ::kill(engine, SIGTERM);
  EXPECT_EQ(waitExit(engine), 0);
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the running engine's file was replaced";
  EXPECT_FALSE(fs::exists(log.parent_path() / "TamrelServiceLog_1.txt"));
  const std::string text = readText(log);
  // A log emptied in place keeps its inode, so the first lines of the run are looked for too; the
  // shutdown lines show that the engine still wrote to this same file.
  EXPECT_NE(text.find("ServiceMain: Service starting..."), std::string::npos);
  EXPECT_NE(text.find("ServiceMain shutdown timing breakdown:"), std::string::npos);
}

TEST_F(EngineE2E, BadRequestsGetErrorsAndTheEngineKeepsServing) {
  pid_t pid = start({"/local"}, "engine");
  ASSERT_TRUE(waitReady()) << readText(output("engine"));
  plat::rpc::Binding b(KY_RPC_ENDPOINT_W, iface());

  {
    // A raw peer: an oversized frame after the greeting.
    plat::rpc_detail::EndpointPaths paths;
    ASSERT_TRUE(plat::rpc_detail::endpointPaths(KY_RPC_ENDPOINT_W, paths));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    plat::rpc_detail::UnixAddress addr(paths.socket);
    ASSERT_EQ(::connect(fd, addr.addr(), addr.length()), 0);
    plat::rpc_detail::FrameSocket s(fd);
    std::vector<std::uint8_t> frame;
    // The greeting has to be read first; otherwise the next read would return it in place of the
    // answer to the bad frame.
    ASSERT_EQ(s.read(frame, 64, 10000, 10000), plat::rpc_detail::FrameResult::Ok);
    // As a four-byte length the first bytes are over two billion in either byte order, yet only
    // three bytes follow.
    const std::uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
    ASSERT_EQ(::write(fd, huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
    auto res = s.read(frame, 64, 10000, 10000);
    // The engine may answer with an error or simply close the connection; both are accepted, and
    // only an answer of 0 fails.
    if (res == plat::rpc_detail::FrameResult::Ok) {
      plat::rpc::Reader rd(frame);
      EXPECT_NE(rd.u32(), 0u);
    }
  }

  std::vector<std::uint8_t> reply;
  EXPECT_EQ(b.call(99, std::span<const std::uint8_t>(), reply), plat::kRpcProcNumOutOfRange);
  // Three bytes cannot hold the 16 bytes of a GUID, so decoding the arguments has to fail.
  const std::uint8_t shortGuid[] = {1, 2, 3};
  EXPECT_EQ(b.call(ky_wire::opnum(Op::rpcfnGetModuleInfo), std::span<const std::uint8_t>(shortGuid), reply),
            plat::kRpcBadStubData);

  // A value tagged 5, written by hand.
  plat::rpc::Writer w;
  for (int i = 0; i < 4; ++i) w.guid(GUID{});
  w.u32(KY_AC);
  w.u32(5);
  w.u32(7);
  EXPECT_EQ(b.call(ky_wire::opnum(Op::rpcfnSetPropertyValue), w, reply), plat::kRpcBadStubData);

  // Caller-chosen sizes and process ids.
  for (std::int32_t size : {-1, ky_wire::kMaxConfigurationBytes + 1}) {
    ky_wire::In<Op::rpcfnGetModuleConfiguration> in;
    in.size = size;
    ky_wire::Out<Op::rpcfnGetModuleConfiguration> out;
    ASSERT_EQ(call<Op::rpcfnGetModuleConfiguration>(b, in, out), 0u);
    EXPECT_EQ(out.status, STATUS_INVALID_ARG) << size;
    EXPECT_TRUE(out.buffer.empty());
  }
  ky_wire::In<Op::rpcfnRegisterClient> other;
  // This is the engine's process id, not the caller's, so registering under it has to be refused.
  other.processId = static_cast<std::int32_t>(pid);
  ky_wire::Out<Op::rpcfnRegisterClient> refused;
  ASSERT_EQ(call<Op::rpcfnRegisterClient>(b, other, refused), 0u);
  EXPECT_EQ(refused.status, STATUS_FAILED);

  // The same binding still works after all the bad requests made through it.
  EXPECT_EQ(ping(b), 0u);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(EngineE2E, TuningValuesDecideWhetherARunningStatusIsACrash) {
  struct Case {
    std::uint32_t count;
    bool recovers;
    std::uint32_t tuneAfter;
  };
  // Both cases start from status 0 and LastTuneStatus 1. With a count of 2 the engine starts
  // normally and LastTuneStatus becomes 2; with a count of 1 it goes into recovery and
  // LastTuneStatus becomes 0.
  for (const Case& c : {Case{2, false, 2}, Case{1, true, 0}}) {
    // Written anew for each case, because the run before has changed these values.
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"ServiceStatus", 0), 0u);
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"LastTuneStatus", 1), 0u);
    ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"CountOfOCValues", c.count), 0u);
    std::string name = "count" + std::to_string(c.count);
    pid_t pid = start({"/local"}, name);
    if (c.recovers) {
      ASSERT_TRUE(waitUntil([] {
        plat::ErrorCode r = 0;
        return plat::Event::open(kResume, r).has_value();
      })) << readText(output(name));
      EXPECT_EQ(serviceStatus(), 3u);
    } else {
      ASSERT_TRUE(waitReady()) << readText(output(name));
    }
    EXPECT_EQ(reg::readDword(reg::Hive::Machine, kKey, u"LastTuneStatus"), c.tuneAfter) << c.count;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
  }
}

TEST_F(EngineE2E, FailedRpcStartEndsWithInitFailedAfterTheFullShutdown) {
  // Another server holds the engine's endpoint.
  plat::rpc::Server squatter(iface(), {});
  ASSERT_EQ(squatter.useEndpoint(KY_RPC_ENDPOINT_W), 0u);
  ASSERT_EQ(squatter.listen(), 0u);
  EXPECT_EQ(run({"/local"}, "engine"), kExitFailed);
  EXPECT_EQ(serviceStatus(), 5u);
  std::string log = readText(output("engine"));
  std::size_t failed = log.find("ServiceMain: Unable to start RPC service!");
  ASSERT_NE(failed, std::string::npos) << log;
  // The search starts at the failure line, so the completion message must come after it: the
  // engine went through its shutdown and did not just exit.
  EXPECT_NE(log.find("ServiceMain completed.", failed), std::string::npos) << log;
}

TEST_F(EngineE2E, CommandLineWithoutOneKnownSwitchPrintsUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
  };
  // No switch, two known switches and one unknown switch. All three print the usage text and exit
  // with 0, so a caller cannot tell a wrong command line by the exit code.
  for (const Case& c : {Case{{}, "none"}, Case{{"/local", "/start"}, "two"}, Case{{"/bogus"}, "unknown"}}) {
    EXPECT_EQ(run(c.args, c.name), 0) << c.name;
    std::string out = readText(output(c.name));
    EXPECT_NE(out.find("ORV Tamrel Utility 2.0 Service\nUsage: \n"), std::string::npos) << c.name;
    EXPECT_NE(out.find("  TamrelUtility2Service /local     - run the app as a local RPC server\n"),
              std::string::npos)
        << c.name;
    // The switch the service is registered with stays out of the help text.
    EXPECT_EQ(out.find("/launchService"), std::string::npos) << c.name;
  }
}

TEST_F(EngineE2E, ProcessorCheckRefusesEverySwitchWithoutTheOverride) {
  // Takes back the override that SetUp wrote, so the processor check applies.
  ASSERT_EQ(reg::deleteValue(reg::Hive::Machine, kKey, u"EnableNonOrvSystems"), 0u);
  for (const char* sw : {"/install", "/local"}) {
    EXPECT_EQ(run({sw}, "refused"), kExitFailed) << sw;
    EXPECT_EQ(serviceStatus(), 4u);
  }
  // The refused /install must have stopped before it created the service.
  EXPECT_EQ(svc::openService(kEngineService), plat::kErrorServiceDoesNotExist);
}

}  // namespace
