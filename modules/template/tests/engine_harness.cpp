/*
 * Runs the engine inside the test process on a simulated power supply, with copies of the module
 * libraries in a folder of its own. Starting wires modules, hooks, texts and the notification
 * queue into the engine's callback context, then brings up the profiles manager and power events;
 * stopping takes them down in reverse. Tests observe the result through recorded notifications and
 * log lines, and can spawn a process under a chosen name.
 */
#include "modules/template/tests/engine_harness.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "engine/core/engine_callbacks.h"
#include "engine/core/engine_log.h"
#include "engine/core/power_events.h"
#include "engine/core/profiles_manager.h"
#include "modules/template/module_template.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/process.h"

namespace kymodtest {

namespace fs = std::filesystem;

// The lock ends before the notify, so a woken waiter does not run straight into a held mutex. All
// waiters are woken because each may look for a different record.
void NotificationQueue::add(const _KYNotificationInfo& r) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(r);
  }
  cv_.notify_all();
}

std::vector<_KYNotificationInfo> NotificationQueue::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

void NotificationQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

// Records already in the queue count too, so call clear() before the action under test if older
// ones must not match. The match function runs with the mutex held and must not call back into the
// queue.
bool NotificationQueue::waitFor(const std::function<bool(const _KYNotificationInfo&)>& match,
                                std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] {
    for (const auto& r : records_)
      if (match(r)) return true;
    return false;
  });
}

bool NotificationQueue::waitForActive(const GUID& profile) {
  return waitFor([&](const _KYNotificationInfo& r) {
    return r.notificationType == ActiveProfileChanged && r.profileGuid == profile;
  });
}

// Owned jointly by LogLines and the observer, so an observer call that outlasts the LogLines
// object still writes to live memory.
struct LogLines::Shared {
  std::mutex mutex;
  std::vector<std::string> lines;
};

LogLines::LogLines() : shared_(std::make_shared<Shared>()) {
  auto shared = shared_;
  engine::setLogObserver([shared](std::uint32_t group, int level, const std::u16string& text) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // An entry of group 31, level 2 and text "ready" is stored as "31:2:ready", so a search can
    // include the group and level.
    shared->lines.push_back(std::to_string(group) + ":" + std::to_string(level) + ":" + plat::toUtf8(text));
  });
}

LogLines::~LogLines() { engine::setLogObserver(nullptr); }

bool LogLines::contains(const std::string& needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->lines;
}

EngineHarness::EngineHarness(std::vector<std::string> libraries)
    : libraries_(std::move(libraries)), folder_(root_.path() / "engine-modules") {}

EngineHarness::~EngineHarness() { stop(); }

// A failed step returns false and leaves the earlier ones in place; stop(), called by the
// destructor at the latest, undoes them.
bool EngineHarness::start() {
  namespace power = plat::power;
  if (power::setSupplyMode(power::SupplyMode::Simulated) != 0) return false;
  if (power::setSimulatedPowerSource(power::PowerSource::Ac) != 0) return false;
  engine::ResetPowerEventsForTesting();
  fs::create_directories(folder_);
  for (const auto& name : libraries_) {
    const fs::path target = folder_ / name;
    fs::copy_file(tamrel::test::binDir() / name, target, fs::copy_options::overwrite_existing);
    // Replaces the copied mode with 0755, whatever the source file had.
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  texts_.InitializeLocalizedStringsEngine();
  modules_ = std::make_unique<engine::ModulesManager>(folder_, engine::GetEngineCallbacks());
  engine::EngineCallbackContext context;
  context.modules = modules_.get();
  context.hooks = &hooks_;
  context.texts = &texts_;
  context.notify = [this](const _KYNotificationInfo& r) { queue_.add(r); };
  // Set before the profiles manager starts, so callbacks made during its start-up find a filled
  // context. It holds raw pointers into this harness and must be cleared before they die.
  engine::SetEngineCallbackContext(context);

  engine::ProfilesManagerSetup setup;
  setup.modules = modules_.get();
  setup.hooks = &hooks_;
  setup.texts = &texts_;
  setup.profilesFolder = root_.path() / "profiles";
  setup.notify = context.notify;
  setup.applyWaitMs = 20000;
  if (!engine::InitializeProfilesManager(setup)) return false;
  profiles_ = true;
  // Fails here if the number of loaded containers differs from the number of libraries asked for.
  if (modules_->containers().size() != libraries_.size()) return false;
  if (!engine::RegisterForPowerNotifications()) return false;
  events_ = true;
  // Waits until the Balanced profile is reported active, then drops the start-up records so that
  // tests begin with an emptied queue.
  if (!queue_.waitForActive(plat::power::kSchemeBalanced)) return false;
  queue_.clear();
  return true;
}

void EngineHarness::stop() {
  if (events_) engine::UnregisterFromPowerNotifications();
  events_ = false;
  if (profiles_) engine::UninitializeProfilesManager();
  // Testing modules_ as well covers a start that set the context but failed to initialize the
  // profiles manager, when profiles_ is still false.
  if (profiles_ || modules_) engine::ClearEngineCallbackContext();
  profiles_ = false;
  engine::ResetPowerEventsForTesting();
}

const KYEngineCallbacks* EngineHarness::table() const { return engine::GetEngineCallbacks(); }

const engine::ModuleExports& EngineHarness::exportsOf(const GUID& module) const {
  const engine::ContainerRecord* c = modules_->FindContainerByModule(&module);
  if (!c) throw std::runtime_error("module not loaded");
  return c->fn;
}

// Copies sleep under the wanted name, so the running program's file has that name. It ends by
// itself after 60 seconds; a failed spawn leaves pid_ at 0.
NamedProcess::NamedProcess(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  const fs::path program = folder / name;
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all);
  if (plat::spawnProcess(program, {"60"}, {}, &pid_) != plat::kErrorSuccess) pid_ = 0;
}

NamedProcess::~NamedProcess() {
  // Essential guard: kill with pid 0 would hit the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)plat::waitProcess(pid_, 10000);
}

// The pid separates test processes, the counter calls within one: stem "app" in process 1200 gives
// "app_1200_0", then "app_1200_1".
std::string uniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

_KYPropertyValue u32(std::uint32_t v) { return kymod::uint32Value(v); }
_KYPropertyValue str(std::u16string_view s) { return kymod::stringValue(s); }
std::u16string textOf(const _KYPropertyValue& v) { return kymod::stringOf(v); }

}  // namespace kymodtest
