/*
 * Carries the engine through its whole life: start-up, recovery after a crash, serving clients and
 * orderly shutdown. ServiceMain builds the parts one after another, stays in StartRPCServer while
 * the engine serves, and then takes the parts down. HandlerEx runs on another thread and ends that
 * stay by stopping the RPC server. Both share the single Host object and announce states through
 * ReportStatusToSCMgr. CheckSingleInstance has to succeed before ServiceMain, and
 * CloseEngineReadyEvent follows it. The status kept in the registry links one run to the next,
 * since detectCrash judges the previous run by it.
 */
#include "engine/service/service_host.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/logging.h"
#include "common/service_status.h"
#include "common/timers.h"
#include "engine/channel/engine_channel.h"
#include "engine/core/engine_callbacks.h"
#include "engine/core/engine_log.h"
#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/power_events.h"
#include "engine/core/profiles_manager.h"
#include "engine/core/value_hooks.h"
#include "engine/rpc/engine_rpc.h"
#include "ky_module.h"
#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"

namespace engine::host {

namespace {

namespace svc = plat::svc;
namespace reg = plat::reg;

constexpr std::uint32_t kGroupStatus = 24;
// Fifteen attempts have fourteen pauses between them, so a channel that stays unavailable delays
// the failure by 14 * 200 = 2800 ms plus the time of the calls.
constexpr int kChannelAttempts = 15;
constexpr int kChannelRetryMs = 200;

// The standard set forwards to the engine's own functions. Every caller tests a hook before using
// it, so a replacement set may leave some empty.
EventHooks defaultEventHooks() {
  EventHooks e;
  e.subscribeToSessionNotifications = [](svc::StatusHandle h) { return SubscribeToSessionNotifications(h); };
  e.registerForPowerNotifications = [](svc::StatusHandle h) { return RegisterForPowerNotifications(h); };
  e.unregisterFromPowerNotifications = [](svc::StatusHandle h) { return UnregisterFromPowerNotifications(h); };
  e.sessionNotification = [](std::uint32_t type, std::uint32_t session) { SessionNotification(type, session); };
  e.powerEvent = [](std::uint32_t type, void* data) { OnPowerEvent(type, data); };
  return e;
}

// One instance serves the whole process. The flags are atomic because the control handler's thread
// and ServiceMain's thread both use them; the paths, version and hooks have no lock and must be in
// place before the engine starts.
struct Host {
  // Lock "Host::Status": guards record, handle, checkPoint and the cached
  // logon. Never held while reporting to the service layer's handlers of
  // other parts (session replay runs after it is released).
  std::mutex statusLock;
  // The last known status. It is kept up to date in console mode too, although nothing is sent
  // then.
  svc::StatusInfo record{};
  svc::StatusHandle handle = 0;
  // Raised before each use, so the first pending report carries 2, the next 3. Running and Stopped
  // send 0 but leave this counter alone, so a later pending phase goes on counting from where it
  // was.
  std::uint32_t checkPoint = 1;
  // True from a logon that arrives during start-up until the next Running report, which hands it
  // on and clears it.
  bool logonCached = false;
  std::uint32_t cachedEventType = kSessionLogon;
  std::uint32_t cachedSessionId = 0;

  std::atomic<bool> consoleMode{false};
  std::atomic<bool> recoveryMode{false};
  // Set by HandlerEx and not cleared again for the rest of the process. It must be set before
  // resumeEvent, because the woken thread reads it to tell a stop from a resume.
  std::atomic<bool> stopRequested{false};
  std::atomic<int> result{0};

  // Lock "Host::Resume": guards resumeEvent (HandlerEx sets it from its thread).
  std::mutex resumeLock;
  // Holds a value only around the crash-recovery wait; being empty tells HandlerEx that nobody is
  // waiting.
  std::optional<plat::Event> resumeEvent;

  std::optional<plat::Event> readyEvent;
  // Stays locked from CheckSingleInstance to CloseEngineReadyEvent, which is what marks this
  // process as the running engine.
  std::optional<plat::Mutex> instanceMutex;

  std::filesystem::path program;
  std::filesystem::path folder;
  std::array<std::int32_t, 4> version{};
  EventHooks hooks = defaultEventHooks();
  // What the routines and the profiles manager work on; they live until the
  // process ends, since the notification worker may still reach them.
  std::unique_ptr<EngineTexts> texts;
  std::unique_ptr<ModulesManager> modules;
  std::unique_ptr<ValueHooks> valueHooks;
};

// Built on first use; the language makes that first call thread-safe, whichever thread gets here
// first.
Host& host() {
  static Host h;
  return h;
}

void log(std::uint32_t group, int level, std::string_view text) { engineLog(group, level, text); }

// A failed write is only logged, so a shutdown or failure path that calls this always goes on to
// its remaining steps.
void writeStatusOrLog(std::uint32_t value, const char* failureText) {
  if (!SetServiceStatusRegistryCode(value)) log(kGroupHost, kError, failureText);
}

}  // namespace

// Takes no lock, while ServiceMain and HandlerEx read the hooks directly, so replace them before
// either can run.
void SetEventHooks(EventHooks hooks) { host().hooks = std::move(hooks); }
void SetConsoleMode(bool console) { host().consoleMode = console; }
bool IsConsoleMode() { return host().consoleMode; }

// The folder is worked out once, so /opt/engine/service gives /opt/engine. It becomes the working
// directory and is where ModulesManager is pointed.
void SetProgramLocation(const std::filesystem::path& program) {
  host().program = program;
  host().folder = program.parent_path();
}
const std::filesystem::path& ProgramPath() { return host().program; }
const std::filesystem::path& ProgramFolder() { return host().folder; }
std::array<std::int32_t, 4> EngineVersion() { return host().version; }
void SetEngineVersion(std::array<std::int32_t, 4> version) { host().version = version; }
// Meaningful once ServiceMain has returned: 0 after a run that ended in order, -1 after a failed
// start.
int ServiceMainResult() { return host().result; }

// The value outlives the process, and the next start reads it in detectCrash. A wrong value here
// can therefore send a later run into recovery or past it.
bool SetServiceStatusRegistryCode(std::uint32_t value) {
  return reg::writeDword(reg::Hive::Machine, kEngineRegistryKey, u"ServiceStatus", value) == 0;
}

// On failure *value keeps what it had, so callers must test the answer before using it.
bool ReadEngineDword(std::u16string_view name, std::uint32_t* value) {
  if (name.empty() || !value) return false;
  auto v = reg::readDword(reg::Hive::Machine, kEngineRegistryKey, name);
  if (!v) return false;
  *value = *v;
  return true;
}

bool WriteLastTuneStatus(std::uint32_t value) {
  return reg::writeDword(reg::Hive::Machine, kEngineRegistryKey, u"LastTuneStatus", value) == 0;
}

// Fails only for a null pointer. The ready and resume events are created with this access, whereas
// the instance mutex is Private.
bool CreateMyDACL(plat::ObjectAccess* access) {
  if (!access) return false;
  *access = plat::ObjectAccess::LocalUsers;
  return true;
}

// On 0 the locked mutex and the ready event have been moved into Host. On -1 Host is unchanged, so
// the caller has nothing to close.
int CheckSingleInstance() {
  Host& h = host();
  plat::ObjectAccess access;
  if (!CreateMyDACL(&access)) return -1;
  // Only a live engine owns the instance mutex: a crashed one leaves it
  // abandoned, and clients never hold it, so neither blocks a new engine.
  plat::ErrorCode r = 0;
  auto m = plat::Mutex::create(kInstanceMutexName, false, plat::ObjectAccess::Private, r);
  if (!m) return -1;
  // A wait of 0 answers at once: Timeout means another engine holds the mutex. Abandoned means its
  // last owner died, and the lock is now ours just as with Signaled.
  plat::WaitStatus w = m->lock(0);
  if (w == plat::WaitStatus::Timeout) {
    log(kGroupHost, kError, "Another instance of TamrelUtility2Service.exe is already running!");
    return -1;
  }
  if (w != plat::WaitStatus::Signaled && w != plat::WaitStatus::Abandoned) return -1;

  auto e = plat::Event::create(kEngineReadyEventName, true, false, access, r);
  if (!e) {
    // The mutex is already locked at this point and has to be given back before the failure is
    // reported.
    m->unlock();
    return -1;
  }
  // A client may have kept the previous engine's event, still set: this
  // engine is not ready yet.
  if (r == plat::kErrorAlreadyExists) e->reset();
  h.instanceMutex = std::move(m);
  h.readyEvent = std::move(e);
  return 0;
}

// The event is dropped before the mutex, because once the mutex is free a new engine may set up
// the same names. A second call finds both members empty and does nothing.
void CloseEngineReadyEvent() {
  Host& h = host();
  h.readyEvent.reset();
  if (h.instanceMutex) {
    h.instanceMutex->unlock();
    h.instanceMutex.reset();
  }
}

// Updates the record, sends a copy to the service manager and, on Running, delivers a logon that
// was put aside during start-up. The answer tells only whether the service manager took the
// status; console mode always answers true.
bool ReportStatusToSCMgr(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint) {
  Host& h = host();
  svc::StatusInfo copy;
  svc::StatusHandle handle;
  const char* text = nullptr;
  {
    std::lock_guard<std::mutex> g(h.statusLock);
    h.record.currentState = state;
    h.record.win32ExitCode = win32ExitCode;
    h.record.waitHint = waitHint;
    // Tested after the state has been stored, so the record is right in console mode as well.
    if (h.consoleMode) return true;
    switch (state) {
      case svc::kStateStartPending:
        text = "[Service Status] Start Pending";
        // While starting, the service accepts session changes only; they are needed so that
        // HandlerEx can put a logon aside.
        h.record.controlsAccepted = svc::kAcceptSessionChange;
        // The service manager takes a growing check point as a sign of progress, so every pending
        // report must carry a higher one than the last.
        h.record.checkPoint = ++h.checkPoint;
        break;
      case svc::kStateRunning:
        text = "[Service Status] Service Running";
        h.record.controlsAccepted = 0x1C5;
        h.record.checkPoint = 0;
        break;
      case svc::kStateStopPending:
        text = "[Service Status] Stop Pending";
        h.record.controlsAccepted = 0x105;
        h.record.checkPoint = ++h.checkPoint;
        break;
      case svc::kStateStopped:
        text = "[Service Status] Service Stopped";
        h.record.controlsAccepted = 0x105;
        h.record.checkPoint = 0;
        break;
      default:
        h.record.controlsAccepted = 0x1C5;
        h.record.checkPoint = ++h.checkPoint;
        break;
    }
    // A copy taken under the lock lets the logging and the call to the service layer run without
    // it, and still sends fields that belong together.
    copy = h.record;
    handle = h.handle;
  }
  if (text) log(kGroupStatus, kInfo, text);
  bool ok = svc::setServiceStatus(handle, copy) == 0;
  if (state == svc::kStateRunning) {
    bool replay = false;
    std::uint32_t session = 0;
    {
      std::lock_guard<std::mutex> g(h.statusLock);
      // Testing and clearing under one lock means that a logon is delivered once, even when
      // Running is reported twice in a run, first for the recovery wait and later for normal
      // service.
      if (h.logonCached) {
        h.logonCached = false;
        replay = true;
        session = h.cachedSessionId;
      }
    }
    if (replay) {
      log(kGroupStatus, kInfo, "[ReportStatusToSCMgr]: SessionNotification called using cached Login Info");
      if (h.hooks.sessionNotification) h.hooks.sessionNotification(kSessionLogon, session);
    }
  }
  return ok;
}

namespace {

void setResumeEventIfAny(bool warn) {
  Host& h = host();
  // detectCrash destroys the event under this same lock. Without it the event could vanish between
  // the test and the set.
  std::lock_guard<std::mutex> g(h.resumeLock);
  if (!h.resumeEvent) return;
  if (warn) log(kGroupStatus, kWarn, "[HandlerEx]: service operates in limited mode (error recovery)");
  h.resumeEvent->set();
}

void stopRpcFromHandler() {
  if (!rpc::StopRPCServer()) log(kGroupStatus, kError, "[HandlerEx]: Unable to stop RPC service!");
}

// Sends the record as it stands, without raising the check point. HandlerEx calls this after every
// control, so even one that changes nothing is followed by a status.
void resendStatus() {
  Host& h = host();
  if (h.consoleMode) return;
  svc::StatusInfo copy;
  svc::StatusHandle handle;
  {
    std::lock_guard<std::mutex> g(h.statusLock);
    copy = h.record;
    handle = h.handle;
  }
  svc::setServiceStatus(handle, copy);
}

}  // namespace

// Called by the service layer, or by the console signal thread with a stop. Stopping does not take
// the engine apart here: it ends the RPC server, and ServiceMain, coming back from StartRPCServer,
// does the rest. Unknown controls get kErrorCallNotImplemented, the others 0.
std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void*) {
  Host& h = host();
  std::uint32_t answer = 0;
  switch (control) {
    case svc::kControlStop:
      log(kGroupStatus, kInfo, "[HandlerEx]: Received SERVICE_CONTROL_STOP");
      // The pending state goes out first, so the service manager knows of the stop while the
      // clients are being told. The clients are told before the RPC server goes down.
      ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
      QueueEngineShutdownNotification();
      log(kGroupStatus, kDebug, "[HandlerEx]: Finishing notifying clients of stop");
      // The flag goes before the event: the thread woken in detectCrash reads it at once, and
      // would carry on with start-up if it still found false.
      h.stopRequested = true;
      setResumeEventIfAny(true);
      stopRpcFromHandler();
      log(kGroupStatus, kInfo, "[HandlerEx]: RPC service stopped.");
      break;
    case svc::kControlShutdown:
    case svc::kControlPreshutdown: {
      bool pre = control == svc::kControlPreshutdown;
      log(kGroupStatus, kInfo,
          pre ? "[HandlerEx]: Received SERVICE_CONTROL_PRESHUTDOWN" : "[HandlerEx]: Received SERVICE_CONTROL_SHUTDOWN");
      // A wait hint of 4000 ms covers the time for notifying clients. The reports that follow go
      // back to the usual hint, each with a higher check point.
      ReportStatusToSCMgr(svc::kStateStopPending, 0, 4000);
      QueueEngineShutdownNotification();
      log(kGroupStatus, kDebug,
          pre ? "[HandlerEx]: Finishing notifying clients of pre-shutdown"
              : "[HandlerEx]: Finishing notifying clients of shutdown");
      ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
      h.stopRequested = true;
      setResumeEventIfAny(false);
      stopRpcFromHandler();
      ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
      log(kGroupStatus, kInfo, pre ? "[HandlerEx]: RPC service stopped." : "[HandlerEx]: RPC service shutdown");
      break;
    }
    case svc::kControlContinue:
      log(kGroupStatus, kTrace, "[HandlerEx]: SERVICE_CONTROL_CONTINUE");
      break;
    case svc::kControlPowerEvent:
      // During crash recovery power events are dropped, because the profiles manager is not
      // initialised until the recovery wait is over.
      if (!h.recoveryMode && h.hooks.powerEvent) h.hooks.powerEvent(eventType, eventData);
      break;
    case svc::kControlSessionChange: {
      std::uint32_t session = 0;
      // A notification without data is treated as session 0.
      if (eventData) session = static_cast<const svc::SessionChangeData*>(eventData)->sessionId;
      bool cached = false;
      {
        // The state is tested and the logon stored under one lock. ReportStatusToSCMgr changes the
        // state under that lock and looks for a stored logon afterwards, so a logon is either
        // stored in time to be replayed or delivered directly.
        std::lock_guard<std::mutex> g(h.statusLock);
        if (h.record.currentState == svc::kStateStartPending && eventType == kSessionLogon) {
          h.logonCached = true;
          h.cachedEventType = kSessionLogon;
          h.cachedSessionId = session;
          cached = true;
        }
      }
      if (cached) {
        log(kGroupStatus, kInfo, "[HandlerEx]: Caching logon event during START_PENDING");
      } else if (h.hooks.sessionNotification) {
        h.hooks.sessionNotification(eventType, session);
      }
      break;
    }
    default:
      answer = kErrorCallNotImplemented;
      break;
  }
  resendStatus();
  return answer;
}

namespace {

// Seconds for each step, kept for the log. A step that did not run stays 0, as the recovery ones
// do on a normal start.
struct Timings {
  double registerHandler = 0, getStatus = 0, recoveryProfile = 0, dacl = 0, waitRecover = 0, texts = 0,
         notificationInit = 0, moduleNotifications = 0, profiles = 0, power = 0;
};

// GoOn continues start-up. With EndStartup the caller still has to report Stopped and set the
// result; with Stopped that report has been made and the result stays 0.
enum class CrashOutcome { GoOn, EndStartup, Stopped };

// Callers must undo their own set-up first, because this reports the service as Stopped. The
// status written to the registry is the one the next start will judge this run by.
void failStartup(const char* text, std::uint32_t status) {
  log(kGroupHost, kError, text);
  writeStatusOrLog(status, "ServiceMain: SetServiceStatusRegistryCode failed!");
  ReportStatusToSCMgr(svc::kStateStopped, kStartFailedExitCode, 0);
  host().result = -1;
}

// Steps 1 to 11 of crash detection.
CrashOutcome detectCrash(Timings& t) {
  Host& h = host();
  std::uint32_t status = 0;
  // With no status to read there is nothing to recover from, so start-up goes on.
  if (!GetServiceStatusRegisteryCode(&status)) return CrashOutcome::GoOn;
  std::uint32_t tune = 0, count = 0;
  // An orderly end replaces RUNNING, so finding it here means the last run was cut short. With
  // tune status 1 and a count of 3, tune status becomes 2 and the service status STOPPED, which
  // skips recovery below. With a count of 1, tune status becomes 0 and recovery follows.
  if (status == SERVICE_STATUS_RUNNING && ReadEngineDword(u"LastTuneStatus", &tune) && tune == 1 &&
      ReadEngineDword(u"CountOfOCValues", &count)) {
    if (count > 1) {
      WriteLastTuneStatus(2);
      SetServiceStatusRegistryCode(SERVICE_STATUS_STOPPED);
      status = SERVICE_STATUS_STOPPED;
    } else {
      WriteLastTuneStatus(0);
    }
  }
  // Applies whatever the service status is. A tune status of 5 becomes 2 for a count of 4 and 0
  // for a count of 1; if the count cannot be read it stays 5.
  if (ReadEngineDword(u"LastTuneStatus", &tune) && tune == 5 && ReadEngineDword(u"CountOfOCValues", &count))
    WriteLastTuneStatus(count > 1 ? 2 : 0);
  // RECOVERY counts as well, so a run that ended before recovery was finished enters it again at
  // the next start.
  if (status != SERVICE_STATUS_RUNNING && status != SERVICE_STATUS_RECOVERY) return CrashOutcome::GoOn;

  {
    h.recoveryMode = true;
    log(kGroupHost, kInfo, "ServiceMain: service unexpectedly terminated on previous run");
    // Written before recovery is tried: should the process die during it, the next start finds
    // RECOVERY and comes back here.
    if (!SetServiceStatusRegistryCode(SERVICE_STATUS_RECOVERY)) {
      log(kGroupHost, kError, "ServiceMain: SetServiceStatusRegistryCode failed!\n");
      return CrashOutcome::EndStartup;
    }
    WinTickCount timer;
    timer.Start();
    bool recovered = CreateRecoveryProfile() != 0;
    t.recoveryProfile = timer.Elapsed();
    if (!recovered) {
      log(kGroupHost, kInfo, "ServiceMain: Failed to activate ORV Recovery Profile!");
      writeStatusOrLog(SERVICE_STATUS_RECOVERY, "ServiceMain: SetServiceStatusRegistryCode failed!\n");
      return CrashOutcome::EndStartup;
    }
    log(kGroupHost, kInfo, "ServiceMain: Activated ORV Recovery Profile");
    timer.Start();
    plat::ObjectAccess access;
    bool dacl = CreateMyDACL(&access);
    t.dacl = timer.Elapsed();
    if (!dacl) {
      log(kGroupHost, kError, "ServiceMain: CreateMyDACL failed!");
      writeStatusOrLog(SERVICE_STATUS_RECOVERY, "ServiceMain: SetServiceStatusRegistryCode failed!");
      return CrashOutcome::EndStartup;
    }
    plat::Event* resume = nullptr;
    {
      // The control handler is already registered, so HandlerEx may look at resumeEvent while it
      // is being created.
      std::lock_guard<std::mutex> g(h.resumeLock);
      plat::ErrorCode r = 0;
      h.resumeEvent = plat::Event::create(kResumeEventName, true, false, access, r);
      // A set left over from an earlier run must not end this wait.
      if (h.resumeEvent && r == plat::kErrorAlreadyExists) h.resumeEvent->reset();
      // The pointer outlives the lock because only this function destroys the event. Waiting with
      // the lock held would block HandlerEx in setResumeEventIfAny, and a stop could then never
      // end the wait.
      if (h.resumeEvent) resume = &*h.resumeEvent;
    }
    if (!resume) {
      log(kGroupHost, kError, "ServiceMain: CreateEvent failed!");
      writeStatusOrLog(SERVICE_STATUS_RECOVERY, "ServiceMain: SetServiceStatusRegistryCode failed!");
      return CrashOutcome::EndStartup;
    }
    // The wait below has no time limit, so the service is reported as Running rather than left
    // pending. This also delivers a logon stored so far.
    ReportStatusToSCMgr(svc::kStateRunning, 0, kPendingWaitHint);
    timer.Start();
    // A stop that came before the event existed has already been taken.
    plat::WaitStatus w = h.stopRequested ? plat::WaitStatus::Signaled : resume->wait(plat::kInfinite);
    // The wait ends either through HandlerEx or through whoever sets the named resume event;
    // stopRequested tells the two apart below.
    t.waitRecover = timer.Elapsed();
    {
      std::lock_guard<std::mutex> g(h.resumeLock);
      h.resumeEvent.reset();
    }
    if (w != plat::WaitStatus::Signaled) {
      log(kGroupHost, kError, "ServiceMain: WaitForSingleObject failed in crash recovery mode!");
      writeStatusOrLog(SERVICE_STATUS_RECOVERY, "ServiceMain: SetServiceStatusRegistryCode failed!");
      h.recoveryMode = false;
      return CrashOutcome::EndStartup;
    }
    h.recoveryMode = false;
    // A resume without a stop leads into the normal start-up, and ServiceMain then reports the
    // pending state again.
    if (!h.stopRequested) return CrashOutcome::GoOn;

    log(kGroupHost, kInfo, "ServiceMain: Stopping engine.");
    // Stopping from limited mode does not count as recovered: RECOVERY stays in the registry, so
    // the next start waits here again.
    writeStatusOrLog(SERVICE_STATUS_RECOVERY, "ServiceMain: SetServiceStatusRegistryCode failed!");
    ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
    // Of the parts that ServiceMain brings up, only the notification channel exists so far, so it
    // is the only one to take down.
    if (!NotificationMechanismCleanup()) log(kGroupHost, kError, "ServiceMain: NotificationMechanismCleanup failed!");
    ReportStatusToSCMgr(svc::kStateStopped, 0, 0);
    return CrashOutcome::Stopped;
  }
}

}  // namespace

// Returns only when the engine has ended or could not start, and leaves the outcome for
// ServiceMainResult. Each early return must first undo the parts already set up. The two
// parameters are ignored.
void ServiceMain(int, char16_t**) {
  Host& h = host();
  {
    std::lock_guard<std::mutex> g(h.statusLock);
    // A logon left from an earlier run must not be replayed in this one.
    h.logonCached = false;
  }
  h.result = 0;
  Timings t;
  WinTickCount total;
  total.Start();
  WinTickCount timer;

  // The answer is ignored, since the engine also runs where these settings do not apply.
  WriteProcessorIdleThresholds();
  {
    std::lock_guard<std::mutex> g(h.statusLock);
    // Filled in before the handler is registered, because HandlerEx can be called from that moment
    // and sends this record back.
    h.record = svc::StatusInfo{};
    h.record.serviceType = svc::kTypeOwnProcess | svc::kTypeShareProcess;
    h.record.currentState = svc::kStateStartPending;
    h.record.controlsAccepted = 0x185;
  }
  log(kGroupHost, kInfo, "ServiceMain started.");

  // Every way out of here ends the session subscription made below.
  struct SessionsEnd {
    // Stays 0 in console mode and when registration fails, and the destructor then does nothing.
    svc::StatusHandle handle = 0;
    ~SessionsEnd() {
      if (handle && host().hooks.unregisterFromPowerNotifications) host().hooks.unregisterFromPowerNotifications(handle);
    }
  } sessionsEnd;
  if (!h.consoleMode) {
    timer.Start();
    svc::StatusHandle handle = svc::registerServiceCtrlHandlerEx(kServiceName, &HandlerEx, nullptr);
    t.registerHandler = timer.Elapsed();
    if (!handle) {
      log(kGroupHost, kError,
          "ServiceMain: RegisterServiceCtrlHandlerEx failed!  Error code " + std::to_string(plat::lastError()) + "\n");
      // Without a handle no status can be reported, so only the registry and the result tell of
      // this failure.
      SetServiceStatusRegistryCode(SERVICE_STATUS_INIT_FAILED);
      h.result = -1;
      return;
    }
    {
      std::lock_guard<std::mutex> g(h.statusLock);
      h.handle = handle;
    }
    // From now on a logon is cached during start-up and session changes
    // reach HandlerEx during the crash-recovery wait.
    if (h.hooks.subscribeToSessionNotifications && !h.hooks.subscribeToSessionNotifications(handle))
      log(kGroupHost, kError, "ServiceMain: Unable to subscribe to session notifications!");
    sessionsEnd.handle = handle;
  }
  ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint);

  log(kGroupHost, kInfo, "ServiceMain: Initializing client notifications engine...");
  timer.Start();
  // The kernel may let go of a crashed engine's objects a moment after the
  // process is gone; a start right after such a crash tries a while longer.
  bool channel = NotificationMechanismInit();
  for (int attempt = 1; !channel && attempt < kChannelAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kChannelRetryMs));
    channel = NotificationMechanismInit();
  }
  // Includes the pauses between attempts, so a slow figure here may simply mean that retries were
  // needed.
  t.notificationInit = timer.Elapsed();
  if (!channel) {
    failStartup("ServiceMain: Unable to initialize client notifications engine!", SERVICE_STATUS_INIT_FAILED);
    return;
  }
  log(kGroupHost, kInfo, "ServiceMain: client notifications initialized.");

  timer.Start();
  CrashOutcome crash = detectCrash(t);
  t.getStatus = timer.Elapsed();
  // detectCrash has already logged the reason and dealt with the registry, so failStartup, which
  // would write another status, is not used.
  if (crash == CrashOutcome::EndStartup) {
    ReportStatusToSCMgr(svc::kStateStopped, kStartFailedExitCode, 0);
    h.result = -1;
    return;
  }
  if (crash == CrashOutcome::Stopped) return;

  // After a recovery wait this takes the service from Running back to pending, so logons are
  // stored again until the next Running report.
  ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint);
  log(kGroupHost, kInfo, "ServiceMain: Service starting...");

  // What the routines and the profiles manager work on, for this run.
  h.texts = std::make_unique<EngineTexts>();
  h.modules = std::make_unique<ModulesManager>(h.folder, GetEngineCallbacks());
  h.valueHooks = std::make_unique<ValueHooks>();
  EngineTexts* texts = h.texts.get();
  ModulesManager* modules = h.modules.get();
  // The function holds a plain pointer to the modules, so shutdown replaces it with an empty one
  // once the channel is down.
  SetAllClientsInactiveFn([m = modules](bool all) { m->AllClientsInactiveFn(all ? 1 : 0); });

  log(kGroupHost, kInfo, "ServiceMain: Initializing localizations engine...");
  timer.Start();
  bool textsOk = texts->InitializeLocalizedStringsEngine();
  t.texts = timer.Elapsed();
  if (!textsOk) {
    failStartup("ServiceMain: Unable to initialize localizations engine!", SERVICE_STATUS_INIT_FAILED);
    return;
  }
  log(kGroupHost, kInfo, "ServiceMain: Localizations engine initialized.");

  ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint);
  timer.Start();
  log(kGroupHost, kInfo, "ServiceMain: Initializing module notifications engine...");
  log(kGroupHost, kInfo, "ServiceMain: module notifications initialized.");
  t.moduleNotifications = timer.Elapsed();

  ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint);
  log(kGroupHost, kInfo, "ServiceMain: Initializing profiles manager...");
  ProfilesManagerSetup setup;
  setup.modules = modules;
  setup.texts = texts;
  setup.hooks = h.valueHooks.get();
  // Modules may call the table from their initialisation on.
  EngineCallbackContext callbackContext;
  callbackContext.modules = modules;
  callbackContext.hooks = h.valueHooks.get();
  callbackContext.texts = texts;
  // Has to be taken back with ClearEngineCallbackContext on every later way out, as the failure
  // paths below do.
  SetEngineCallbackContext(callbackContext);
  timer.Start();
  bool profilesOk = InitializeProfilesManager(setup);
  t.profiles = timer.Elapsed();
  if (!profilesOk) {
    ClearEngineCallbackContext();
    failStartup("ServiceMain: Unable to initialize profiles manager!", SERVICE_STATUS_INIT_FAILED);
    return;
  }
  log(kGroupHost, kInfo, "ServiceMain: profiles manager initialized.");

  ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint);
  log(kGroupHost, kInfo, "ServiceMain: Registering for power notifications...");
  // In console mode this is 0. The same copy serves for unregistering at shutdown.
  svc::StatusHandle handle;
  {
    std::lock_guard<std::mutex> g(h.statusLock);
    handle = h.handle;
  }
  timer.Start();
  // A hook that was left empty counts as success.
  bool powerOk = !h.hooks.registerForPowerNotifications || h.hooks.registerForPowerNotifications(handle);
  t.power = timer.Elapsed();
  if (!powerOk) {
    // The profiles manager goes first, because modules may call the table until they are gone;
    // only then is the table's context cleared.
    UninitializeProfilesManager();
    ClearEngineCallbackContext();
    failStartup("ServiceMain: Unable to register for power notifications!", SERVICE_STATUS_INIT_FAILED);
    return;
  }
  log(kGroupHost, kInfo, "ServiceMain: registered for power notifications.");

  {
    std::ostringstream o;
    o << "ServiceMain() startup timing breakdown:\n"
      << "\tTotal Startup Time: " << total.Elapsed() << "s\n"
      << "\t\tRegisterServiceControlHandlerEx: " << t.registerHandler << "s\n"
      << "\t\tGetServiceStatusRegisteryCode: " << t.getStatus << "s\n"
      << "\t\t\tCreateRecoveryProfile: " << t.recoveryProfile << "s\n"
      << "\t\t\tCreateMyDACL: " << t.dacl << "s\n"
      << "\t\t\tWaitRecoverCrash: " << t.waitRecover << "s\n"
      << "\t\tInitializeLocalizedStringsEngine: " << t.texts << "s\n"
      << "\t\tNotificationMechanismInit: " << t.notificationInit << "s\n"
      << "\t\tInitializeModuleNotificationsEngine: " << t.moduleNotifications << "s\n"
      << "\t\tInitializeProfilesManager: " << t.profiles << "s\n"
      << "\t\tRegisterForPowerNotifications: " << t.power << "s\n";
    log(kGroupHost, kTrace, o.str());
  }

  log(kGroupHost, kInfo, "ServiceMain: Starting RPC service.");
  rpc::EngineRpcSetup rs;
  rs.modules = modules;
  rs.texts = texts;
  rs.version = h.version;
  rs.engineUid = ::geteuid();
  // On a normal start nothing in this function reports Running; the RPC side is given the means to
  // report states itself.
  rs.report = &ReportStatusToSCMgr;
  rs.serviceMode = !h.consoleMode;
  // A stop may arrive before the server is up, when HandlerEx has no running server to stop. This
  // lets the RPC side ask for it.
  rs.stopRequested = [] { return host().stopRequested.load(); };
  // RUNNING is written only at this late point, so a start-up that fails earlier is not taken for
  // a crash next time. The ready event follows the registry write, so whoever waits for it finds
  // the status in place.
  rs.onListening = [] {
    SetServiceStatusRegistryCode(SERVICE_STATUS_RUNNING);
    if (host().readyEvent) host().readyEvent->set();
  };
  rpc::ConfigureEngineRpc(std::move(rs));
  WinTickCount up;
  up.Start();
  // Does not return while the engine is serving, which is why the time around it is logged as up
  // time. False means that the server could not be started.
  bool rpcOk = rpc::StartRPCServer();
  double upTime = up.Elapsed();
  WinTickCount down;
  down.Start();
  // No early return here: a failed server start goes through the same shutdown as a normal end,
  // and rpcOk decides the final status.
  if (!rpcOk) {
    log(kGroupHost, kError, "ServiceMain: Unable to start RPC service!");
    writeStatusOrLog(SERVICE_STATUS_INIT_FAILED, "ServiceMain: SetServiceStatusRegistryCode failed!");
    h.result = -1;
  }
  // The engine is not ready any more.
  if (h.readyEvent) h.readyEvent->reset();

  double tProfiles = 0, tModuleNotifications = 0, tChannel = 0, tPower = 0, tTexts = 0, tStatus = 0;
  // Repeated between the steps below so that the check point keeps growing while the parts are
  // taken down.
  ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
  log(kGroupHost, kInfo, "ServiceMain: RPC service stopped.");
  auto unregisterPower = [&] {
    timer.Start();
    if (h.hooks.unregisterFromPowerNotifications && !h.hooks.unregisterFromPowerNotifications(handle))
      log(kGroupHost, kError, "ServiceMain: UnregisterFromPowerNotifications failed!");
    tPower = timer.Elapsed();
  };
  // End every event source before the modules it reaches are unloaded: in
  // console mode a thread of ours delivers them, as a service the control
  // handler does, and either would call into an unloaded library.
  unregisterPower();
  timer.Start();
  // A failure is only logged, here and in the steps after it, so that the remaining parts are
  // still released.
  if (!UninitializeProfilesManager()) log(kGroupHost, kError, "ServiceMain: UninitializeProfilesManager failed!");
  ClearEngineCallbackContext();
  tProfiles = timer.Elapsed();
  ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
  timer.Start();
  tModuleNotifications = timer.Elapsed();
  ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
  timer.Start();
  if (!NotificationMechanismCleanup()) log(kGroupHost, kError, "ServiceMain: NotificationMechanismCleanup failed!");
  tChannel = timer.Elapsed();
  // Done after the channel is closed; the function being dropped points into the modules of this
  // run.
  SetAllClientsInactiveFn({});
  ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
  ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
  timer.Start();
  tTexts = timer.Elapsed();
  ReportStatusToSCMgr(svc::kStateStopPending, 0, kPendingWaitHint);
  log(kGroupHost, kInfo, "ServiceMain completed.");
  timer.Start();
  // STOPPED tells the next start that this run ended in order. After a failed server start the
  // INIT_FAILED written above has to stay, so it is not overwritten.
  if (rpcOk) writeStatusOrLog(SERVICE_STATUS_STOPPED, "ServiceMain: SetServiceStatusRegistryCode failed!");
  tStatus = timer.Elapsed();
  double shutdownTime = down.Elapsed();
  // Comes after the registry write, since the service manager may treat the service as finished
  // once it hears Stopped.
  ReportStatusToSCMgr(svc::kStateStopped, rpcOk ? 0 : kStartFailedExitCode, 0);

  std::ostringstream o;
  o << "ServiceMain shutdown timing breakdown:\n"
    << "\tTotal Up time: " << upTime << "s\n"
    << "\tTotal Shutdown time: " << shutdownTime << "s\n"
    << "\tUninitializeProfilesManager: " << tProfiles << "s\n"
    << "\tUninitializeModuleNotificationsEngine: " << tModuleNotifications << "s\n"
    << "\tNotificationMechanismCleanup: " << tChannel << "s\n"
    << "\tUnregisterFromPowerNotifications: " << tPower << "s\n"
    << "\tUninitializeLocalizedStringsEngine: " << tTexts << "s\n"
    << "\tSetServiceStatusRegistryCode: " << tStatus << "s\n";
  log(kGroupHost, kTrace, o.str());
}

}  // namespace engine::host
