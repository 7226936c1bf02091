#pragma once
// A real engine core around feature-module libraries for their tests: the
// built libraries are copied into a folder of a fresh root and loaded by the
// real modules manager, with the real profiles manager and callback table.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/engine_texts.h"
#include "engine/core/modules_manager.h"
#include "engine/core/value_hooks.h"
#include "ky_module.h"
#include "tests/support/temp_root.h"

namespace kymodtest {

// Notifications the engine queued for its clients.
class NotificationQueue {
 public:
  void add(const _KYNotificationInfo& r);
  std::vector<_KYNotificationInfo> snapshot() const;
  void clear();
  // Waits (seconds, not a race) until a record satisfies `match`.
  bool waitFor(const std::function<bool(const _KYNotificationInfo&)>& match,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool waitForActive(const GUID& profile);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<_KYNotificationInfo> records_;
};

// Log entries of the engine core while alive.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  // Lines read "<group>:<level>:<text>".
  bool contains(const std::string& needle) const;
  std::vector<std::string> lines() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class EngineHarness {
 public:
  // `libraries`: file names in the deliverables folder, e.g. "Tralvo.so".
  explicit EngineHarness(std::vector<std::string> libraries);
  ~EngineHarness();

  // Starts on mains power with Balanced active; false on failure.
  bool start();
  void stop();

  const tamrel::test::TempRoot& root() const { return root_; }
  const KYEngineCallbacks* table() const;
  engine::ModulesManager& modules() { return *modules_; }
  // The exports of the library that holds `module`.
  const engine::ModuleExports& exportsOf(const GUID& module) const;
  NotificationQueue& notifications() { return queue_; }

 private:
  tamrel::test::TempRoot root_;
  std::vector<std::string> libraries_;
  std::filesystem::path folder_;
  engine::ValueHooks hooks_;
  engine::EngineTexts texts_;
  NotificationQueue queue_;
  std::unique_ptr<engine::ModulesManager> modules_;
  bool profiles_ = false, events_ = false;
};

// A running program whose executable file is named `name` (a copy of a
// program that just sleeps); killed when this goes.
class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& folder, const std::string& name);
  ~NamedProcess();
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// A name no other test process uses at the same time.
std::string uniqueName(const std::string& stem);

// Value helpers.
_KYPropertyValue u32(std::uint32_t v);
_KYPropertyValue str(std::u16string_view s);
std::u16string textOf(const _KYPropertyValue& v);

}  // namespace kymodtest
