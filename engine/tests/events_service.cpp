// A service that follows power and session events as the engine does in
// service mode: the handlers run from its control handler, and every call
// they would make into the profiles manager is written to an events file.
//   engine_events_service NAME EVENTS_FILE
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "engine/core/power_events.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/service_control.h"

namespace svc = plat::svc;

namespace {

// Runs as a service process that turns handler activity into lines of a text file which another
// process can poll. main passes serviceMain to the dispatcher; serviceMain registers handlerEx,
// installs the recording targets, reports running, registers for power notices and then sleeps. A
// stop or shutdown control sets gStop under gMutex and wakes it, after which it unregisters and
// reports stopped.
std::string gEvents;
std::mutex gMutex;  // guards the file and gStop
std::condition_variable gCv;
bool gStop = false;
svc::StatusHandle gHandle = 0;

// Opens, appends and closes the file for each line, so the text has left this process's buffer
// before the call returns. It takes gMutex, so a caller must not hold that lock.
void event(const std::string& line) {
  std::lock_guard<std::mutex> lock(gMutex);
  std::ofstream(gEvents, std::ios::app) << line << "\n";
}

void report(std::uint32_t state, std::uint32_t accepted) {
  svc::StatusInfo s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  svc::setServiceStatus(gHandle, s);
}

void onSession(std::uint32_t eventType, std::uint32_t sessionId, void*) {
  event("session " + std::to_string(eventType) + "/" + std::to_string(sessionId));
}

std::uint32_t handlerEx(std::uint32_t control, std::uint32_t eventType, void* data, void*) {
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown: {
      report(svc::kStateStopPending, 0);
      std::lock_guard<std::mutex> lock(gMutex);
      // Set under the mutex the wait uses, so the notification cannot fall between the waiter's
      // check of gStop and its going to sleep.
      gStop = true;
      gCv.notify_all();
      return 0;
    }
    case svc::kControlPowerEvent:
      engine::OnPowerEvent(eventType, data);
      return 0;
    case svc::kControlSessionChange: {
      svc::SessionChangeData d;
      if (data) std::memcpy(&d, data, sizeof d);
      engine::SessionNotification(eventType, d.sessionId);
      return 0;
    }
    case svc::kControlInterrogate:
      return 0;
    default:
      return plat::kErrorCallNotImplemented;
  }
}

void serviceMain(const std::vector<std::u16string>& args) {
  gHandle = svc::registerServiceCtrlHandlerEx(args.empty() ? u"" : args[0], handlerEx, nullptr);
  if (!gHandle) return;
  engine::PowerEventTargets t;
  t.onActiveProfileChanged = [](const GUID* scheme, std::uint32_t afterResume) {
    event("scheme " + guidToString(*scheme) + (afterResume ? " resume" : ""));
    return STATUS_OK;
  };
  t.onPowerConditionChanged = [](_KYPowerType type) {
    event(type == KY_DC ? "DC" : "AC");
    return STATUS_OK;
  };
  t.activeProfile = [] { return plat::power::kSchemePowerSaver; };
  t.currentPowerType = [] { return KY_AC; };
  // Targets and the session subscription are in place before the service reports running and
  // registers, so the first notice already finds them.
  engine::SetPowerEventTargetsForTesting(t);
  engine::AddSessionSubscription(onSession, nullptr);

  report(svc::kStateRunning,
         svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptPowerEvent | svc::kAcceptSessionChange);
  event(engine::RegisterForPowerNotifications(gHandle) ? "registered" : "registration failed");
  {
    // The inner scope releases gMutex before event takes it again below; holding it longer would
    // deadlock. The predicate also covers a stop that came before the wait.
    std::unique_lock<std::mutex> lock(gMutex);
    gCv.wait(lock, [] { return gStop; });
  }
  engine::UnregisterFromPowerNotifications(gHandle);
  // Written before the stopped state is reported, so whoever has waited for that state finds the
  // line in the file.
  event("unregistered");
  report(svc::kStateStopped, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gEvents = argv[2];
  return svc::startServiceDispatcher(plat::toUtf16(argv[1]), serviceMain) == 0 ? 0 : 3;
}
