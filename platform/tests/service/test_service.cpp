// A small service for the tests: runs the dispatcher and writes what it sees
// (start arguments, controls, events) as lines to an events file.
//
//   test_service NAME --events FILE [--plain] [--hold-pending] [--no-power]
//                [--check-dep DEP] [--no-dispatcher] [extra args...]
//
// --hold-pending  stay start-pending (accepting session changes only) until
//                 a session change arrives
// --no-power      report running without accepting power events until the
//                 control 200 arrives
// --plain         use the plain control handler (stop and shutdown)
// --hold-stop     after a stop, stay stop-pending until the file
//                 EVENTS.release exists
// A power event of type 99 holds the handler until EVENTS.release exists.
// Control 200 adds power events to the accepted set; 202 queues a session
// change through the service's own queue.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/text.h"
#include "platform/service/service_control.h"

namespace svc = plat::svc;

namespace {

// The settings in this group are written by main while it parses the arguments and are just read
// once the dispatcher runs, so they need no lock.
std::string g_name;
std::string g_events;
std::string g_checkDep;
bool g_plain = false;
bool g_holdPending = false;
bool g_noPower = false;
bool g_holdStop = false;

std::mutex g_mu;  // guards the events file, g_status and the flags below
std::condition_variable g_cv;
// Both flags go from false to true and are not reset, so a control that arrives before serviceMain
// starts to wait is still seen.
bool g_stopRequested = false;
bool g_sessionSeen = false;
svc::StatusInfo g_status;
svc::StatusHandle g_handle = 0;

// Takes g_mu, which is not recursive, so a caller must not hold it. The stream is closed on
// return, so a test polling the file can read the line from then on.
void event(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::ofstream out(g_events, std::ios::app);
  out << line << "\n";
}

// Changes the shared status under the lock and sends a copy after releasing it, so g_mu is not
// held during the call into the service library. Must not be called with g_mu held.
void report(std::uint32_t state, std::uint32_t accepted, std::uint32_t waitHint = 0) {
  svc::StatusInfo s;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_status.currentState = state;
    g_status.controlsAccepted = accepted;
    g_status.waitHint = waitHint;
    // The checkpoint rises with each pending report and falls back to 0 in other states: after a
    // running report, a first stop-pending report carries 1 and a second one 2.
    if (state == svc::kStateStartPending || state == svc::kStateStopPending)
      ++g_status.checkPoint;
    else
      g_status.checkPoint = 0;
    s = g_status;
  }
  svc::setServiceStatus(g_handle, s);
}

constexpr std::uint32_t kRunningMask = svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptPowerEvent |
                                       svc::kAcceptSessionChange;

// Polls 6000 times with 10 ms between, so it gives up after about 60 s and the caller carries on
// as if released.
void waitForRelease() {
  auto release = g_events + ".release";
  for (int i = 0; i < 6000 && ::access(release.c_str(), F_OK) != 0; ++i) ::usleep(10000);
}

// Logs the control before acting on it, so the line is in the events file even while the handler
// is held or when it refuses the control.
std::uint32_t handlerEx(std::uint32_t control, std::uint32_t eventType, void* data, void*) {
  std::string line = "control=" + std::to_string(control) + " type=" + std::to_string(eventType);
  if (control == svc::kControlSessionChange && data) {
    svc::SessionChangeData d;
    // Copied out because an untyped pointer promises no alignment for SessionChangeData.
    std::memcpy(&d, data, sizeof d);
    line += " session=" + std::to_string(d.sessionId);
  } else if (control == svc::kControlPowerEvent && data) {
    // Takes exactly four bytes and looks for no terminator, so a power event with data must carry
    // at least four.
    line += " data=" + std::string(static_cast<const char*>(data), 4);
  }
  event(line);
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown:
      // Sent before the flag is set. Once serviceMain wakes it reports stopped, and a stop-pending
      // report arriving after that would replace the final state.
      report(svc::kStateStopPending, 0, 3000);
      {
        std::lock_guard<std::mutex> lock(g_mu);
        g_stopRequested = true;
      }
      g_cv.notify_all();
      return 0;
    case svc::kControlSessionChange: {
      std::lock_guard<std::mutex> lock(g_mu);
      // This is also what ends the wait of --hold-pending in serviceMain.
      g_sessionSeen = true;
      g_cv.notify_all();
      return 0;
    }
    case svc::kControlPowerEvent:
      if (eventType == 99) {
        event("holding power");
        waitForRelease();
      }
      return 0;
    case svc::kControlInterrogate:
      return 0;
    case 200:
      report(svc::kStateRunning, kRunningMask);
      return 0;
    case 202: {
      // As a session subscriber of the service's own would pass one on.
      svc::SessionChangeData d;
      d.sessionId = 42;
      // If the event comes back to handlerEx, its line ends in "type=8 session=42".
      return svc::queueOwnEvent(svc::kControlSessionChange, 8,
                                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&d), sizeof d));
    }
    default:
      return plat::kErrorCallNotImplemented;
  }
}

void plainHandler(std::uint32_t control) {
  event("control=" + std::to_string(control));
  if (control == svc::kControlStop || control == svc::kControlShutdown) {
    // Unlike handlerEx, this keeps stop and shutdown in the accepted set while stop-pending.
    report(svc::kStateStopPending, svc::kAcceptStop | svc::kAcceptShutdown, 3000);
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_stopRequested = true;
    }
    g_cv.notify_all();
  } else {
    // Sends the current status again unchanged. Going through report instead could move the
    // checkpoint.
    svc::StatusInfo s;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      s = g_status;
    }
    svc::setServiceStatus(g_handle, s);
  }
}

// Takes the service from start-pending through running to stopped, while the handlers just set
// flags that its waits look at.
void serviceMain(const std::vector<std::u16string>& args) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += '|';
    joined += plat::toUtf8(a);
  }
  event("main args=" + joined);
  std::u16string name = plat::toUtf16(g_name);
  // Registration has to come before the first report, which sends through g_handle.
  g_handle = g_plain ? svc::registerServiceCtrlHandler(name, plainHandler)
                     : svc::registerServiceCtrlHandlerEx(name, handlerEx, nullptr);
  if (!g_handle) {
    event("register failed " + std::to_string(plat::lastError()));
    return;
  }
  // Logged before this service's own first report, so the line shows the dependency's state at the
  // time this service was being started.
  if (!g_checkDep.empty()) {
    svc::StatusInfo dep;
    svc::queryServiceStatus(plat::toUtf16(g_checkDep), &dep);
    event("dep state=" + std::to_string(dep.currentState));
  }
  report(svc::kStateStartPending, g_holdPending ? svc::kAcceptSessionChange : 0, 3000);
  if (g_holdPending) {
    std::unique_lock<std::mutex> lock(g_mu);
    // The condition is tested before sleeping and again after each wake-up, so an early
    // notification is not lost and a spurious one does no harm. A stop request ends the wait too.
    g_cv.wait(lock, [] { return g_sessionSeen || g_stopRequested; });
  }
  // --plain takes precedence: given together with --no-power, it leaves session changes out as
  // well.
  std::uint32_t mask = g_plain ? (svc::kAcceptStop | svc::kAcceptShutdown)
                       : g_noPower ? (svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange)
                                   : kRunningMask;
  report(svc::kStateRunning, mask);
  // Written after the report, so a test that finds this line knows the running status was already
  // sent. The "stopped" line below follows the same order.
  event("running");
  {
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_stopRequested; });
  }
  if (g_holdStop) {
    event("holding stop");
    waitForRelease();
  }
  report(svc::kStateStopped, 0);
  event("stopped");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_name = argv[1];
  bool noDispatcher = false;
  std::string cmdline;
  // Arguments are joined with '|', for example "NAME|--events|FILE". Unknown ones have no other
  // effect but still show up in that line, which lets a test check what was passed.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i > 1) cmdline += '|';
    cmdline += a;
    // An option with a value consumes the next argument. As the last argument, without a value, it
    // is merely recorded.
    if (a == "--events" && i + 1 < argc) {
      g_events = argv[++i];
      cmdline += '|';
      cmdline += argv[i];
    } else if (a == "--check-dep" && i + 1 < argc) {
      g_checkDep = argv[++i];
      cmdline += '|';
      cmdline += argv[i];
    } else if (a == "--plain") {
      g_plain = true;
    } else if (a == "--hold-pending") {
      g_holdPending = true;
    } else if (a == "--no-power") {
      g_noPower = true;
    } else if (a == "--hold-stop") {
      g_holdStop = true;
    } else if (a == "--no-dispatcher") {
      noDispatcher = true;
    }
  }
  // Must precede the first event call, which needs the file name.
  if (g_events.empty()) return 2;
  event("pid=" + std::to_string(::getpid()));
  event("cmdline=" + cmdline);
  std::printf("test service %s starting\n", g_name.c_str());
  // Output to a file or pipe is buffered in blocks, so without the flush the line would not show
  // while the service runs.
  std::fflush(stdout);
  if (noDispatcher) {
    ::pause();
    // Reached when a signal was caught by a handler; a signal with the default fatal action ends
    // the process inside pause.
    return 0;
  }
  plat::ErrorCode e = svc::startServiceDispatcher(plat::toUtf16(g_name), serviceMain);
  event("dispatcher=" + std::to_string(e));
  return e == 0 ? 0 : 3;
}
