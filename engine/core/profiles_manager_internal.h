#pragma once
// State shared by the two halves of the profiles manager (profile store and
// value operations; active profile and apply). Not for other callers.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/core/profiles_manager.h"
#include "platform/ipc/event.h"

namespace engine::pm {

// How many applies of each scheme have ended, so that an activation waits
// for its own scheme only ("ApplyCompletion::Mutex", a leaf).
struct ApplyCompletion {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<GUID, std::uint64_t, GuidBytesLess> ended;

  std::uint64_t count(const GUID& scheme) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ended.find(scheme);
    return it == ended.end() ? 0 : it->second;
  }
  void bump(const GUID& scheme) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++ended[scheme];
    }
    changed.notify_all();
  }
};

// Everything below except the atomics and the active GUID is guarded by the
// profiles lock. The active GUID has a leaf mutex of its own (taken after the
// profiles lock, never around another lock) so readers need not wait for an
// apply.
struct State {
  ModulesManager* modules = nullptr;
  ValueHooks* hooks = nullptr;
  EngineTexts* texts = nullptr;
  NotificationSink notify;
  std::unique_ptr<ProfileStorage> storage;
  ProfilesManager::ProfileMap map;
  std::shared_ptr<ApplyCompletion> applyDone;  // copied out under the lock before a wait
  // Profiles without a scheme of their own whose activation is under way:
  // their temporary scheme is not removed under them.
  std::map<GUID, int, GuidBytesLess> temporaryInFlight;

  std::mutex activeMutex;
  GUID active{};

  std::atomic<std::uint32_t> powerType{KY_AC};
  std::atomic<std::uint32_t> applyWaitMs{kApplyWaitMs};
};

State& state();

void setActive(const GUID& g);

// Queues a zero-filled record of `type` with the fields given.
void notify(_KYNotificationType type, const GUID& profile, const GUID* module = nullptr,
            const GUID* group = nullptr, const GUID* property = nullptr, std::uint32_t arrayIndex = 0,
            std::uint32_t powerType = 0);

// The map entry or null. Call under the profiles lock.
ProfileData* find(const GUID& profile);

// Takes a profile whose scheme is gone out of the map; its file is kept
// aside, never deleted. Call under the profiles lock.
void dropOrphan(const GUID& profile);

// Whether a power scheme of that GUID exists (its name can be read).
bool schemeExists(const GUID& scheme);

// Writes the texts as the scheme's name and description; false on failure.
bool writeSchemeTexts(const GUID& scheme, std::u16string_view name, std::u16string_view description);

}  // namespace engine::pm
