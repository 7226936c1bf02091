#pragma once
// Shared fixture of the profiles manager's tests: a fresh root with the
// simulated power supply, real test module libraries, a recorder of queued
// notifications and helpers to restart the manager on the same root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profiles_manager.h"
#include "engine/core/value_hooks.h"
#include "engine/tests/engine_test_support.h"
#include "engine/tests/modules/test_module_ids.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/process.h"
#include "tests/support/temp_root.h"

namespace profilestest {

using engine::ProfilesManager;

inline constexpr GUID kBalanced = plat::power::kSchemeBalanced;
inline constexpr GUID kHigh = plat::power::kSchemeHighPerformance;
inline constexpr GUID kSaver = plat::power::kSchemePowerSaver;

class Recorder {
 public:
  void add(const _KYNotificationInfo& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(r);
    changed_.notify_all();
  }
  std::vector<_KYNotificationInfo> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  int count(_KYNotificationType type, const GUID& profile) const {
    int n = 0;
    for (const auto& r : all())
      if (r.notificationType == type && r.profileGuid == profile) ++n;
    return n;
  }
  std::vector<_KYNotificationType> types() const {
    std::vector<_KYNotificationType> out;
    for (const auto& r : all()) out.push_back(r.notificationType);
    return out;
  }
  // Waits (generously) until a record of that kind for that profile is queued.
  bool waitFor(_KYNotificationType type, const GUID& profile, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      int n = 0;
      for (const auto& r : records_)
        if (r.notificationType == type && r.profileGuid == profile) ++n;
      return n >= times;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<_KYNotificationInfo> records_;
};

// Runs the platform tool against the test's root; answers its exit code.
inline int platformTool(const std::vector<std::string>& args) {
  pid_t pid = 0;
  if (plat::spawnProcess(tamrel::test::binDir() / "tamrel-platform", args, {}, &pid) != 0) return -1;
  int code = -1;
  if (plat::waitProcess(pid, 30000, &code) != 0) return -1;
  return code;
}

inline std::u16string text(const char16_t* fixed, std::size_t capacity) {
  return std::u16string(fixed, plat::boundedLength(fixed, capacity));
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::power::setSupplyMode(plat::power::SupplyMode::Simulated), 0u);
    ASSERT_EQ(plat::power::setSimulatedPowerSource(plat::power::PowerSource::Ac), 0u);
  }

  void TearDown() override {
    stop();
    ::unsetenv("TEST_MODULE_FAIL");
    ::unsetenv("TEST_MODULE_COPY");
    ::unsetenv("TEST_MODULE_DEFAULT_ASKS_ENGINE");
    ProfilesManager::setApplyWaitMsForTesting(engine::kApplyWaitMs);
  }

  // Copies the module libraries in and starts the manager.
  void start(std::initializer_list<const char*> kinds = {"good"}) {
    for (const char* k : kinds) folder.add(k);
    ASSERT_TRUE(startAgain());
  }

  bool startAgain() {
    modules = std::make_unique<engine::ModulesManager>(folder.path(), callbacks);
    engine::ProfilesManagerSetup setup;
    setup.modules = modules.get();
    setup.hooks = &hooks;
    setup.texts = texts;
    setup.profilesFolder = profilesDir();
    setup.notify = [this](const _KYNotificationInfo& r) { recorder.add(r); };
    setup.applyWaitMs = applyWaitMs;
    const bool ok = engine::InitializeProfilesManager(setup);
    if (!ok) modules.reset();
    return ok;
  }

  void stop() {
    subscriber.reset();
    if (modules) {
      engine::UninitializeProfilesManager();
      modules.reset();
    }
  }

  void restart() {
    stop();
    recorder.clear();
    ASSERT_TRUE(startAgain());
  }

  // Power events reach the manager as the engine's power-event handling
  // would pass them on; waits until the current scheme has been delivered.
  void followPowerEvents() {
    subscriber = std::make_unique<plat::power::PowerSubscriber>(
        [](std::uint32_t type, const plat::power::PowerBroadcastSetting* s) {
          if (type != plat::power::kPbtPowerSettingChange || !s) return;
          if (s->PowerSetting == plat::power::kActivePowerScheme) {
            GUID g;
            std::memcpy(&g, s->Data, sizeof g);
            ProfilesManager::OnActiveProfileChanged(&g, 0);
          } else if (s->PowerSetting == plat::power::kAcDcPowerSource) {
            std::uint32_t source;
            std::memcpy(&source, s->Data, sizeof source);
            engine::OnPowerConditionChanged(source == 0 ? KY_AC : KY_DC);
          }
        });
    ASSERT_EQ(subscriber->start(), 0u);
    const GUID active = ProfilesManager::ActiveProfileId();
    ASSERT_EQ(subscriber->registerSetting(plat::power::kActivePowerScheme), 0u);
    ASSERT_TRUE(recorder.waitFor(ActiveProfileChanged, active));
    ASSERT_EQ(subscriber->registerSetting(plat::power::kAcDcPowerSource), 0u);
    ASSERT_TRUE(recorder.waitFor(PowerConditionChanged, GUID{}));
    recorder.clear();
    folder.clearTrace();
  }

  // A scheme change is handled under the profiles lock from its first
  // notification to its end: once the lock is free again it is complete.
  static void settle() { NamedLock lock(u"test", &ProfilesManager::ProfilesLock()); }

  std::filesystem::path profilesDir() const { return root.path() / "profiles"; }
  std::filesystem::path fileOf(const GUID& g) const { return profilesDir() / (guidToString(g) + ".xml"); }

  // A profile without a power scheme of its own: a copy of Balanced whose
  // file says so and whose scheme is removed while the manager is down.
  GUID makeProfileWithoutScheme(const std::u16string& name) {
    GUID g{};
    EXPECT_EQ(ProfilesManager::DuplicateProfile(&kBalanced, &g, name.c_str(), u"Has no scheme"), STATUS_OK);
    stop();
    std::string xml = enginetest::readFile(fileOf(g));
    const auto at = xml.find("PMVisible=\"1\"");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) xml.replace(at, 13, "PMVisible=\"0\"");
    enginetest::writeFile(fileOf(g), xml);
    EXPECT_EQ(plat::power::deleteScheme(g), 0u);
    recorder.clear();
    EXPECT_TRUE(startAgain());
    return g;
  }

  // Value call helpers on the good module's group A.
  _KYStatus set(const GUID& profile, const GUID& property, std::uint32_t v, std::uint8_t fromClient = 1,
                const GUID& module = testmod::kGood, _KYPowerType pt = KY_AC) {
    const _KYPropertyValue value = makeUInt32Value(v);
    return ProfilesManager::SetPropertyValueFn(&profile, &module, &testmod::kGroupA, &property, pt, &value,
                                               fromClient);
  }
  std::uint32_t get(const GUID& profile, const GUID& property, const GUID& module = testmod::kGood,
                    _KYPowerType pt = KY_AC) {
    _KYPropertyValue out{};
    EXPECT_EQ(ProfilesManager::GetPropertyValueFn(&profile, &module, &testmod::kGroupA, &property, pt, &out),
              STATUS_OK);
    return out.uint32Value;
  }
  std::vector<std::string> moduleSets(const std::string& library = "good.so") {
    std::vector<std::string> out;
    for (const auto& l : folder.traceWith(library + " Set")) out.push_back(l);
    for (const auto& l : folder.traceWith(library + " Delete")) out.push_back(l);
    return out;
  }

  tamrel::test::TempRoot root;
  enginetest::ModuleFolder folder{root.path()};
  engine::ValueHooks hooks;
  engine::EngineTexts* texts = nullptr;
  Recorder recorder;
  std::uint32_t applyWaitMs = 20000;
  const KYEngineCallbacks* callbacks = nullptr;  // the modules get no engine table unless set
  std::unique_ptr<engine::ModulesManager> modules;
  std::unique_ptr<plat::power::PowerSubscriber> subscriber;
};

}  // namespace profilestest
