/*
 * Turns power and session events into profile switches, power condition changes and calls to the
 * modules' handlers. A zero status handle selects console mode, where events pass through the
 * queue of a NotificationThread; any other handle selects service mode, where they are queued to
 * the service's own dispatcher. Setting changes end in OnPowerSettingChange, which filters
 * repeats, lets the engine act and then walks the power subscriptions; session changes end in
 * SessionNotification. Registration, subscription lists, de-duplication state and test targets
 * each have their own mutex, and the engine targets and module handlers are called with none of
 * these held. Where two nest, gRegistrationMutex is taken before gSubscriptionsMutex.
 */
#include "engine/core/power_events.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/core/engine_log.h"
#include "engine/core/profiles_manager.h"
#include "platform/core/text.h"
#include "platform/power/session.h"

namespace engine {
namespace {

namespace power = plat::power;
namespace session = plat::session;
namespace svc = plat::svc;

constexpr std::uint32_t kGroupEvents = 33;
// NotificationThread::start gives up after this long: 10000 ms is ten seconds.
constexpr int kReadyWaitMs = 10000;

// Entries are shared as pointers to const, so a copied list keeps them alive even if the global
// list is cleared during a walk. Settings, handler and context are fixed before the entry is
// published and are read without a lock; the mutable members are what delivery still changes.
struct PowerSettingSubscription {
  std::vector<GUID> settings;
  KYMPowerSettingHandler handler = nullptr;
  void* context = nullptr;
  // The last value of each setting this subscriber was given: the current
  // value given at subscription and a late report of the same change must
  // not reach it twice.
  mutable std::mutex givenMutex;
  mutable std::map<GUID, std::vector<std::uint8_t>, GuidBytesLess> given;
};

struct SessionSubscriber {
  KYMSessionEventHandler handler = nullptr;
  void* context = nullptr;
};

// "PowerEvents::Subscriptions": both lists. Walks copy them first, so a
// module may subscribe while events are delivered.
std::mutex gSubscriptionsMutex;
std::vector<std::shared_ptr<const PowerSettingSubscription>> gPowerSubscriptions;
std::vector<SessionSubscriber> gSessionSubscribers;

// "PowerEvents::Handler": the de-duplication state of the setting handler.
std::mutex gHandlerMutex;
// While this is true the next scheme or power source report counts as a change, even if it equals
// the initial values below. Either kind of report clears it.
bool gFirstEvent = true;
GUID gLastScheme{};
std::uint32_t gLastPowerType = KY_AC;

// "PowerEvents::Targets": the test replacements.
std::mutex gTargetsMutex;
PowerEventTargets gTargets;

// Returns a copy, so a replacement runs without gTargetsMutex held and may itself set new targets.
PowerEventTargets targets() {
  std::lock_guard<std::mutex> lock(gTargetsMutex);
  return gTargets;
}

// An empty replacement falls through to ProfilesManager. afterResume is 1 when the profile is
// applied again after sleep and 0 for a reported scheme change.
_KYStatus callActiveProfileChanged(const GUID& scheme, std::uint32_t afterResume) {
  auto t = targets();
  if (t.onActiveProfileChanged) return t.onActiveProfileChanged(&scheme, afterResume);
  return ProfilesManager::OnActiveProfileChanged(&scheme, afterResume);
}

void callActiveSchemeReportedAgain(const GUID& scheme) {
  auto t = targets();
  if (t.onActiveSchemeReportedAgain) return t.onActiveSchemeReportedAgain(&scheme);
  ProfilesManager::OnActiveSchemeReportedAgain(&scheme);
}

_KYStatus callPowerConditionChanged(_KYPowerType type) {
  auto t = targets();
  if (t.onPowerConditionChanged) return t.onPowerConditionChanged(type);
  return OnPowerConditionChanged(type);
}

GUID activeProfile() {
  auto t = targets();
  if (t.activeProfile) return t.activeProfile();
  // Zeroed first, because the status of the call is not looked at: if nothing is written, the zero
  // GUID is what callers get.
  GUID g{};
  ProfilesManager::GetActiveProfile(&g);
  return g;
}

_KYPowerType currentPowerType() {
  auto t = targets();
  if (t.currentPowerType) return t.currentPowerType();
  return ProfilesManager::CurrentPowerType();
}

// Every session of this machine is served by its session layer: both tests
// pass unless a test says otherwise.
bool terminalServicesInstalled() {
  auto t = targets();
  return t.terminalServices ? t.terminalServices() : true;
}

bool singleUserTerminalServicesInstalled() {
  auto t = targets();
  return t.singleUserTerminalServices ? t.singleUserTerminalServices() : true;
}

void log(std::uint32_t group, int level, const std::string& text) { engineLog(group, level, std::string_view(text)); }

// ---- The console-mode event thread ("PowerNotificationsWindow") ----

// One message of the thread's queue, as a window would receive it.
struct Message {
  // Quit is the default kind, so a plain Message{} is the quit message that stop posts.
  enum Kind { Power, Session, Quit } kind = Quit;
  std::uint32_t eventType = 0;
  std::uint32_t sessionId = 0;
  bool hasSetting = false;
  // Held by value, so the setting outlives the callback that delivered it.
  power::PowerBroadcastSetting setting{};
};

// Runs handlers one at a time, in the order their messages were posted, on a thread of its own.
// The owner calls start once, then posts from whatever thread receives an event, and stop or the
// destructor ends it.
class NotificationThread {
 public:
  ~NotificationThread() { stop(); }

  // Starts the thread and waits until it reports whether it can receive.
  bool start() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a thread that reported before this wait began, whose notification would
    // otherwise be missed. False means either a timeout or a failed subscriber; in both cases the
    // owner destroys the object, which joins the thread.
    if (!readyCv_.wait_for(lock, std::chrono::milliseconds(kReadyWaitMs), [this] { return ready_; })) return false;
    return created_;
  }

  void post(Message m) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Once quit is queued nothing may follow it, since the loop would leave such messages
      // unread.
      if (quitPosted_) return;
      if (m.kind == Message::Quit) quitPosted_ = true;
      queue_.push_back(m);
    }
    queueCv_.notify_one();
  }

  // Ends the loop after the message in progress and waits for the thread:
  // no handler may run once the modules go.
  void stop() {
    // Makes stop repeatable: the destructor calls it again after an explicit stop, and a thread
    // that was never started has nothing to join.
    if (!thread_.joinable()) return;
    // Quit joins the back of the queue, so earlier messages are still dispatched: with two
    // waiting, both run before the loop ends.
    post(Message{});
    thread_.join();
  }

  // Read without mutex_: the pointer is set before setReady, whose lock start also takes, and the
  // thread clears it only after the quit message. It must not be used once stop has been called.
  power::PowerSubscriber* subscriber() { return subscriber_.get(); }

 private:
  void setReady(bool created) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
      created_ = created;
    }
    readyCv_.notify_all();
  }

  // The subscriber is started before readiness is reported, so events that arrive in between wait
  // in the queue until the loop begins. Its callback captures this, which is why it is destroyed
  // before the function returns.
  void run() {
    auto sub = std::make_unique<power::PowerSubscriber>(
        [this](std::uint32_t eventType, const power::PowerBroadcastSetting* setting) {
          Message m;
          m.kind = Message::Power;
          m.eventType = eventType;
          if (setting) {
            m.hasSetting = true;
            m.setting = *setting;
          }
          post(m);
        });
    // A nonzero code is a failure. Readiness is still reported, with created false, so start
    // returns at once instead of waiting out its time limit.
    if (plat::ErrorCode rc = sub->start()) {
      log(kGroupHost, kError, "Could not create the power notifications window, error " + std::to_string(rc));
      setReady(false);
      return;
    }
    subscriber_ = std::move(sub);
    setReady(true);
    for (;;) {
      Message m;
      {
        // The lock covers only taking the message, not handling it, so posting never waits for a
        // handler.
        std::unique_lock<std::mutex> lock(mutex_);
        queueCv_.wait(lock, [this] { return !queue_.empty(); });
        m = queue_.front();
        queue_.pop_front();
      }
      if (m.kind == Message::Quit) break;
      dispatch(m);
    }
    subscriber_.reset();  // its delivery thread ends before ours
  }

  // The window procedure: setting changes and session changes only.
  static void dispatch(const Message& m) {
    // An exception leaving the thread's function would end the process through std::terminate. One
    // derived from std::exception is logged here instead, and the loop goes on with the next
    // message.
    try {
      if (m.kind == Message::Power && m.eventType == power::kPbtPowerSettingChange && m.hasSetting)
        OnPowerSettingChange(&m.setting);
      else if (m.kind == Message::Session)
        SessionNotification(m.eventType, m.sessionId);
    } catch (const std::exception& e) {
      log(kGroupHost, kError, std::string("Power notification handling failed: ") + e.what());
    }
  }

  std::thread thread_;
  std::mutex mutex_;  // guards the queue and the ready flags
  std::condition_variable readyCv_, queueCv_;
  std::deque<Message> queue_;
  bool ready_ = false, created_ = false, quitPosted_ = false;
  std::unique_ptr<power::PowerSubscriber> subscriber_;  // set before ready, reset by the thread
};

// ---- Registration state ----

// "PowerEvents::Registration": everything below.
std::mutex gRegistrationMutex;
bool gRegistered = false;
svc::StatusHandle gStatusHandle = 0;
// Every setting asked for so far, with the result of registering it. A setting wanted by several
// modules is registered once, and later requests get the stored result.
std::map<GUID, plat::ErrorCode, GuidBytesLess> gRegisteredSettings;
std::unique_ptr<NotificationThread> gThread;                 // console mode
std::unique_ptr<power::PowerSubscriber> gServiceSubscriber;  // service mode
std::unique_ptr<session::SessionSubscriber> gSessionSubscriber;

// Caller holds gRegistrationMutex. The result is null when neither mode has a subscriber, and
// registerSettingLocked then records kErrorInvalidHandle for the setting.
power::PowerSubscriber* activeSubscriber() {
  if (gServiceSubscriber) return gServiceSubscriber.get();
  return gThread ? gThread->subscriber() : nullptr;
}

// Caller holds gRegistrationMutex. Failed registrations are entered too, so
// they are not tried again.
plat::ErrorCode registerSettingLocked(const GUID& setting) {
  auto it = gRegisteredSettings.find(setting);
  if (it != gRegisteredSettings.end()) return it->second;
  power::PowerSubscriber* sub = activeSubscriber();
  plat::ErrorCode rc = sub ? sub->registerSetting(setting) : plat::kErrorInvalidHandle;
  gRegisteredSettings.emplace(setting, rc);
  return rc;
}

// Caller holds gRegistrationMutex. Results are ignored here, so a setting that cannot be
// registered does not keep the module from its other settings.
bool RegisterCallbacks(const PowerSettingSubscription& subscription) {
  for (const GUID& g : subscription.settings) registerSettingLocked(g);
  return true;
}

// Hands a setting to one subscriber if it is on that subscriber's list and, the active scheme
// aside, if its value differs from the last one given. The handler's record is a local buffer,
// valid only during the call.
void NotifyPowerSettingSubscribers(const PowerSettingSubscription& subscription,
                                   const power::PowerBroadcastSetting* setting) {
  bool wanted = false;
  for (const GUID& g : subscription.settings)
    if (g == setting->PowerSetting) wanted = true;
  if (!wanted || !subscription.handler) return;
  // The module sees the setting, the length, then exactly that many bytes.
  alignas(8) unsigned char record[sizeof(power::PowerBroadcastSetting)] = {};
  // Cut to the size of Data, so the copies below stay inside both buffers whatever length was
  // reported. The module is given the cut length, not the reported one.
  const std::uint32_t length =
      setting->DataLength > sizeof setting->Data ? static_cast<std::uint32_t>(sizeof setting->Data) : setting->DataLength;
  std::memcpy(record, &setting->PowerSetting, sizeof(GUID));
  std::memcpy(record + offsetof(KYPowerSettingChange, dataLength), &length, sizeof length);
  std::memcpy(record + offsetof(KYPowerSettingChange, data), setting->Data, length);
  // The active scheme announced again is news by itself (the scheme was
  // applied again, with the values written to it since), so it always goes.
  if (setting->PowerSetting != GUID_ACTIVE_POWERSCHEME) {
    // Comparing and storing happen under one lock, so two threads bringing the same value cannot
    // both pass. For values 0, 0, 1 the handler is called for the first and the third. The lock
    // ends with this block, before the handler runs.
    std::lock_guard<std::mutex> lock(subscription.givenMutex);
    std::vector<std::uint8_t> value(setting->Data, setting->Data + length);
    auto it = subscription.given.find(setting->PowerSetting);
    if (it != subscription.given.end() && it->second == value) return;
    subscription.given[setting->PowerSetting] = std::move(value);
  }
  subscription.handler(reinterpret_cast<const KYPowerSettingChange*>(record), subscription.context);
}

std::vector<std::shared_ptr<const PowerSettingSubscription>> powerSubscriptionsCopy() {
  std::lock_guard<std::mutex> lock(gSubscriptionsMutex);
  return gPowerSubscriptions;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string u8(const std::u16string& s) { return plat::toUtf8(s); }

}  // namespace

namespace {

// Service mode: session changes go to the service's own dispatcher, so
// HandlerEx sees them in order with the controls.
std::unique_ptr<session::SessionSubscriber> makeServiceSessionSubscriber() {
  return std::make_unique<session::SessionSubscriber>([](std::uint32_t eventType, std::uint32_t sessionId) {
    svc::SessionChangeData data;
    data.sessionId = sessionId;
    svc::queueOwnEvent(svc::kControlSessionChange, eventType,
                       std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&data), sizeof data));
  });
}

// Caller holds gRegistrationMutex.
bool subscribeServiceSessionsLocked() {
  // Both SubscribeToSessionNotifications and registerLocked come here, in either order, so a
  // second call must do nothing. Only a started subscriber is stored, which lets a later call try
  // again after a failure.
  if (gSessionSubscriber) return true;
  auto sub = makeServiceSessionSubscriber();
  if (plat::ErrorCode rc = sub->start()) {
    log(kGroupHost, kError, "Could not subscribe to session notifications, error " + std::to_string(rc));
    return false;
  }
  gSessionSubscriber = std::move(sub);
  return true;
}

// Failed means no power subscriber was kept. FailedAfterStart means subscribers are running and
// settings are recorded, so the caller has to unregister them.
enum class Registration { Done, Failed, FailedAfterStart };

// Caller holds gRegistrationMutex.
Registration registerLocked(svc::StatusHandle statusHandle) {
  // A repeated call succeeds without comparing handles; the mode chosen first stays until
  // UnregisterFromPowerNotifications.
  if (gRegistered) return Registration::Done;
  const auto t0 = std::chrono::steady_clock::now();

  NotificationThread* thread = nullptr;
  if (!statusHandle) {
    gThread = std::make_unique<NotificationThread>();
    if (!gThread->start()) {
      gThread.reset();  // waits for the thread, which ends on its own or at the quit message
      return Registration::Failed;
    }
    thread = gThread.get();
  }
  // Console mode. The session subscriber goes before the thread, so the raw
  // pointer holds.
  auto sessionHandler = [thread](std::uint32_t eventType, std::uint32_t sessionId) {
    Message m;
    m.kind = Message::Session;
    m.eventType = eventType;
    m.sessionId = sessionId;
    thread->post(m);
  };

  if (statusHandle) {
    // The dispatcher hands every event to HandlerEx in order with the controls.
    auto sub = std::make_unique<power::PowerSubscriber>(
        [](std::uint32_t eventType, const power::PowerBroadcastSetting* setting) {
          std::span<const std::uint8_t> data;
          if (setting)
            data = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(setting), sizeof *setting);
          svc::queueOwnEvent(svc::kControlPowerEvent, eventType, data);
        });
    if (plat::ErrorCode rc = sub->start()) {
      log(kGroupHost, kError, "Could not subscribe to power notifications, error " + std::to_string(rc));
      return Registration::Failed;
    }
    gServiceSubscriber = std::move(sub);
    // Usually made already when the control handler was registered.
    subscribeServiceSessionsLocked();
  } else {
    gSessionSubscriber = std::make_unique<session::SessionSubscriber>(sessionHandler);
    // Losing session events does not fail the registration; power events go on without them. The
    // pointer is cleared so that unregistering does not log the end of a subscription that never
    // started.
    if (plat::ErrorCode rc = gSessionSubscriber->start()) {
      char text[96];
      std::snprintf(text, sizeof text, "WTSRegisterSessionNotification failed with error %d!\n", static_cast<int>(rc));
      log(kGroupHost, kError, text);
      gSessionSubscriber.reset();
    } else {
      log(kGroupHost, kTrace, "WTSRegisterSessionNotification succeeded!\n");
    }
  }
  gStatusHandle = statusHandle;
  const auto t1 = std::chrono::steady_clock::now();

  // These are the two settings the engine itself acts on in OnPowerSettingChange, so unlike a
  // module's setting, a failure here fails the whole registration.
  for (const GUID& g : {power::kActivePowerScheme, power::kAcDcPowerSource}) {
    if (plat::ErrorCode rc = registerSettingLocked(g)) {
      log(kGroupHost, kError,
          "RegisterPowerSettingNotification failed for " + guidToString(g) + " with error " + std::to_string(rc));
      return Registration::FailedAfterStart;
    }
  }
  const auto t2 = std::chrono::steady_clock::now();

  // Picks up modules that subscribed before registration. Their handlers are not called from here;
  // this only registers the settings they want.
  for (const auto& s : powerSubscriptionsCopy()) RegisterCallbacks(*s);
  gRegistered = true;

  std::ostringstream os;
  os << "RegisterForPowerNotifications timing breakdown:\n"
     << "\tcreate and waitfor Worker thread: " << std::chrono::duration<double>(t1 - t0).count() << "s\n"
     << "\tRegisterPowerSettingNotification: " << std::chrono::duration<double>(t2 - t1).count() << "s\n"
     << "\tRegisterCallbacks: " << secondsSince(t2) << "s\n";
  log(kGroupClients, kTrace, os.str());
  return Registration::Done;
}

}  // namespace

bool RegisterForPowerNotifications(svc::StatusHandle statusHandle) {
  Registration r;
  {
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    r = registerLocked(statusHandle);
  }
  // Undone outside the block above, because UnregisterFromPowerNotifications locks the same
  // non-recursive mutex. It also empties both subscription lists, so modules must subscribe again
  // after such a failure.
  if (r == Registration::FailedAfterStart) UnregisterFromPowerNotifications(statusHandle);
  return r == Registration::Done;
}

// Lets a service hear of session changes before it registers for power events. Zero is refused
// because console mode makes its session subscriber in registerLocked, where the events can be
// posted to the thread.
bool SubscribeToSessionNotifications(svc::StatusHandle statusHandle) {
  if (!statusHandle) return false;
  std::lock_guard<std::mutex> lock(gRegistrationMutex);
  return subscribeServiceSessionsLocked();
}

// Takes everything out of the globals under the lock, then destroys it outside. It returns true
// even if nothing was registered. The last scheme and power type are kept, so after a new
// registration a report of the same scheme still counts as a repeat.
bool UnregisterFromPowerNotifications(svc::StatusHandle statusHandle) {
  std::unique_ptr<NotificationThread> thread;
  std::unique_ptr<power::PowerSubscriber> serviceSubscriber;
  std::unique_ptr<session::SessionSubscriber> sessionSubscriber;
  {
    std::lock_guard<std::mutex> lock(gRegistrationMutex);
    // Must run before the subscribers are moved out, since activeSubscriber looks them up in the
    // globals. Entries holding an error were never registered and are skipped.
    for (auto& [setting, rc] : gRegisteredSettings) {
      power::PowerSubscriber* sub = activeSubscriber();
      if (rc == plat::kErrorSuccess && sub) sub->unregisterSetting(setting);
    }
    gRegisteredSettings.clear();
    thread = std::move(gThread);
    serviceSubscriber = std::move(gServiceSubscriber);
    sessionSubscriber = std::move(gSessionSubscriber);
    gRegistered = false;
    gStatusHandle = 0;
  }
  {
    // Session subscribers go too: their libraries are unloaded next.
    std::lock_guard<std::mutex> lock(gSubscriptionsMutex);
    gPowerSubscriptions.clear();
    gSessionSubscribers.clear();
  }
  // In console mode the session subscriber has to end first: its handler posts through a raw
  // pointer to this thread object.
  if (!statusHandle && thread) {
    if (sessionSubscriber) {
      sessionSubscriber.reset();
      log(kGroupHost, kTrace, "WTSUnRegisterSessionNotification succeeded!\n");
    }
    thread->stop();
  }
  // Joins the delivery threads outside the lock: their handlers take it.
  sessionSubscriber.reset();
  serviceSubscriber.reset();
  thread.reset();
  return true;
}

bool PowerNotificationsRegistered() {
  std::lock_guard<std::mutex> lock(gRegistrationMutex);
  return gRegistered;
}

// Handles a power event by its type and gathers the log text on the way. Branches that log before
// acting return early, so the text is not logged a second time at the end.
void OnPowerEvent(std::uint32_t eventType, const void* eventData) {
  static const char* const kNames[] = {
      "PBT_APMQUERYSUSPEND",   "PBT_APMQUERYSTANDBY",   "PBT_APMQUERYSUSPENDFAILED", "PBT_APMQUERYSTANDBYFAILED",
      "PBT_APMSUSPEND",        "PBT_APMSTANDBY",        "PBT_APMRESUMECRITICAL",     "PBT_APMRESUMESUSPEND",
      "PBT_APMRESUMESTANDBY",  "PBT_APMBATTERYLOW",     "PBT_APMPOWERSTATUSCHANGE",  "PBT_APMOEMEVENT",
  };
  std::ostringstream os;
  // There are 12 names, so types 0 to 11 are looked up directly; 4, for example, gives
  // PBT_APMSUSPEND.
  if (eventType < sizeof kNames / sizeof kNames[0]) {
    os << "POWER EVENT - " << kNames[eventType] << "\n";
    if (eventType == power::kPbtApmPowerStatusChange) {
      power::SystemPowerStatus status{};
      if (power::getSystemPowerStatus(&status) == plat::kErrorSuccess) {
        // Any nonzero line status counts as AC. This path neither reads nor updates
        // gLastPowerType, so each status change event reaches the power condition target.
        if (status.ACLineStatus != 0) {
          os << "POWER SOURCE - AC\n";
          log(kGroupEvents, kDebug, os.str());
          callPowerConditionChanged(KY_AC);
        } else {
          os << "POWER SOURCE - DC\n";
          log(kGroupEvents, kDebug, os.str());
          callPowerConditionChanged(KY_DC);
        }
        return;
      }
      os << "GetSystemPowerStatus failed\n";
    }
  } else if (eventType == power::kPbtApmResumeAutomatic) {
    os << "POWER EVENT - PBT_APMRESUMEAUTOMATIC\nResume from Sleep/Hibernate event detected\n"
       << "About to apply profile for Sleep/Hibernate\n";
    // The profile is applied again although the scheme has not changed, so this goes straight to
    // the target and not through the repeat check against gLastScheme.
    const GUID active = activeProfile();
    callActiveProfileChanged(active, 1);
    os << "Finished applying profile for Sleep/Hibernate\n";
  } else if (eventType == power::kPbtPowerSettingChange) {
    os << "POWER EVENT - PBT_POWERSETTINGCHANGE\n";
    log(kGroupEvents, kDebug, os.str());
    // Event data must be null or point to a whole PowerBroadcastSetting; null is ignored by the
    // callee.
    OnPowerSettingChange(static_cast<const power::PowerBroadcastSetting*>(eventData));
    return;
  } else {
    os << "POWER EVENT - unknown event\n";
  }
  log(kGroupEvents, kDebug, os.str());
}

// The engine acts first and modules are told afterwards, so their handlers run once the engine's
// call has returned. A scheme or power source report of an unexpected length skips the engine's
// part but is still passed to subscribers.
void OnPowerSettingChange(const power::PowerBroadcastSetting* setting) {
  if (!setting) return;
  if (setting->PowerSetting == power::kActivePowerScheme && setting->DataLength == sizeof(GUID)) {
    GUID scheme;
    std::memcpy(&scheme, setting->Data, sizeof scheme);
    bool handle = false;
    {
      std::lock_guard<std::mutex> lock(gHandlerMutex);
      // The decision is made under the lock and acted on after it, because applying a profile may
      // take long or lead back here. For reports A, A, B the first and third are applied and the
      // second is announced as reported again.
      if (gFirstEvent || scheme != gLastScheme) {
        handle = true;
        gLastScheme = scheme;
      }
    }
    if (handle) {
      // The power type is noted along with the scheme, so a following source report of the same
      // type is not handled as a change. On battery this stores KY_DC, and a Dc report right after
      // it is skipped.
      power::SystemBatteryState battery{};
      std::uint32_t type = power::getSystemBatteryState(&battery) == plat::kErrorSuccess
                               ? (battery.AcOnLine ? KY_AC : KY_DC)
                               : currentPowerType();
      {
        std::lock_guard<std::mutex> lock(gHandlerMutex);
        gLastPowerType = type;
        gFirstEvent = false;
      }
      callActiveProfileChanged(scheme, 0);
    } else {
      // Activated again before its earlier switch was handled: that apply
      // stands, and the activation waiting for it must hear so.
      callActiveSchemeReportedAgain(scheme);
    }
  } else if (setting->PowerSetting == power::kAcDcPowerSource && setting->DataLength == sizeof(std::uint32_t)) {
    std::uint32_t source;
    std::memcpy(&source, setting->Data, sizeof source);
    // Dc and Hot both count as battery power; every other value is taken as AC.
    const std::uint32_t type =
        (source == static_cast<std::uint32_t>(power::PowerSource::Dc) ||
         source == static_cast<std::uint32_t>(power::PowerSource::Hot))
            ? KY_DC
            : KY_AC;
    bool handle = false;
    {
      std::lock_guard<std::mutex> lock(gHandlerMutex);
      if (gFirstEvent || type != gLastPowerType) {
        handle = true;
        gLastPowerType = type;
        gFirstEvent = false;
      }
    }
    if (handle) {
      const GUID active = activeProfile();
      {
        std::lock_guard<std::mutex> lock(gHandlerMutex);
        // Records the profile in force before the target is called, so a later report of that same
        // scheme counts as a repeat.
        gLastScheme = active;
      }
      callPowerConditionChanged(static_cast<_KYPowerType>(type));
    }
  }
  // Runs for repeats too: the engine's filter above does not decide for modules, as each
  // subscription compares with what it was given itself.
  for (const auto& s : powerSubscriptionsCopy()) NotifyPowerSettingSubscribers(*s, setting);
}

// Logs the session layout, then calls each session subscriber. Failed queries only add a line to
// the text and do not stop delivery. The result is 0, or 1 if both service tests fail, in which
// case nothing is logged and no handler is called.
std::uint32_t SessionNotification(std::uint32_t eventType, std::uint32_t sessionId) {
  static const char* const kEvents[] = {
      "SESSION EVENT - Console connect event: ",
      "SESSION EVENT - Console disconnect event: ",
      "SESSION EVENT - Remote connect event: ",
      "SESSION EVENT - Remote disconnect event: ",
      "SESSION EVENT - Session Logon: ",
      "SESSION EVENT - Session Logoff: ",
      "SESSION EVENT - Session lock: ",
      "SESSION EVENT - Session Unlock: ",
      "SESSION EVENT - Session remote control status change: ",
  };
  std::ostringstream os;
  // Types start at 1 and the table at 0, so type 7 reads entry 6, the session lock text. Anything
  // outside 1 to 9 is logged as unknown.
  os << (eventType >= 1 && eventType <= 9 ? kEvents[eventType - 1] : "SESSION EVENT - Unknown: ") << sessionId
     << "\n";

  const bool terminal = terminalServicesInstalled();
  const bool singleUser = singleUserTerminalServicesInstalled();
  if (!terminal) os << "Not running terminal services\n";
  if (!singleUser) os << "Not running single user terminal services\n";
  if (!terminal && !singleUser) return 1;

  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  os << "Current process id: " << pid << "\n";
  std::uint32_t own = 0;
  if (plat::ErrorCode rc = session::processIdToSessionId(pid, &own))
    os << "ProcessIdToSessionId failed with error " << rc << "\n";
  else
    os << "Current session id: " << own << "\n";
  os << "Active console session id: " << session::activeConsoleSessionId() << "\n";
  std::vector<session::SessionInfo> sessions;
  if (plat::ErrorCode rc = session::enumerateSessions(sessions)) {
    os << "WTSEnumerateSessions failed with error " << rc << "\n";
  } else {
    os << "Sessions: (" << sessions.size() << ")\n";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const auto& s = sessions[i];
      os << i << " id = " << s.id << " name = <" << u8(s.name) << "> class = ";
      // States above Init are printed as numbers instead of being passed to stateName.
      if (static_cast<std::uint32_t>(s.state) <= static_cast<std::uint32_t>(session::State::Init))
        os << u8(session::stateName(s.state));
      else
        os << "Unknown: " << static_cast<std::uint32_t>(s.state);
      os << "\n";
    }
  }
  log(kGroupEvents, kInfo, os.str());

  // Handlers run on a copy, without the lock, so one may call AddSessionSubscription; what it adds
  // is first called for the next event.
  std::vector<SessionSubscriber> subscribers;
  {
    std::lock_guard<std::mutex> lock(gSubscriptionsMutex);
    subscribers = gSessionSubscribers;
  }
  for (const auto& s : subscribers) s.handler(eventType, sessionId, s.context);
  return 0;
}

// A null settings pointer is accepted with a count of 0, but such a subscription matches no
// setting. Duplicates are not detected: adding the same handler twice gives two entries, each
// called with its own context.
_KYStatus AddPowerSettingSubscription(const GUID* settings, std::uint32_t count, KYMPowerSettingHandler handler,
                                      void* context) {
  if (!handler || (count && !settings)) return STATUS_FAILED;
  std::shared_ptr<PowerSettingSubscription> s;
  try {
    s = std::make_shared<PowerSettingSubscription>();
    // Copies the GUIDs, so the caller's array need not outlive this call.
    s->settings.assign(settings, settings + count);
  } catch (const std::bad_alloc&) {
    return STATUS_FAILED;
  }
  s->handler = handler;
  s->context = context;
  {
    std::lock_guard<std::mutex> lock(gSubscriptionsMutex);
    // Added only when completely filled in, since walks read the handler and settings without a
    // lock.
    gPowerSubscriptions.push_back(s);
  }
  // A subscription made after the registration would otherwise never hear
  // of its settings.
  std::lock_guard<std::mutex> lock(gRegistrationMutex);
  // Adding to the list before testing this flag closes the gap with a registration in progress.
  // Either registerLocked finds the entry in its copy, or this thread waits for its mutex and then
  // sees the flag set. If both happen, the second pass finds the settings already recorded.
  if (gRegistered) RegisterCallbacks(*s);
  return STATUS_OK;
}

_KYStatus AddSessionSubscription(KYMSessionEventHandler handler, void* context) {
  if (!handler) return STATUS_FAILED;
  std::lock_guard<std::mutex> lock(gSubscriptionsMutex);
  gSessionSubscribers.push_back({handler, context});
  return STATUS_OK;
}

// Replaces all targets at once; members left empty go back to the real functions.
void SetPowerEventTargetsForTesting(PowerEventTargets t) {
  std::lock_guard<std::mutex> lock(gTargetsMutex);
  gTargets = std::move(t);
}

// Restores the de-duplication state, subscriptions and targets, one lock after another.
// Registration is left alone: running subscribers and recorded settings stay until
// UnregisterFromPowerNotifications.
void ResetPowerEventsForTesting() {
  {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    gFirstEvent = true;
    gLastScheme = GUID{};
    gLastPowerType = KY_AC;
  }
  {
    std::lock_guard<std::mutex> lock(gSubscriptionsMutex);
    gPowerSubscriptions.clear();
    gSessionSubscribers.clear();
  }
  SetPowerEventTargetsForTesting({});
}

}  // namespace engine
