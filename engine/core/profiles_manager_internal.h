#pragma once
// State shared by the two halves of the profiles manager (profile store and
// value operations; active profile and apply). Not for other callers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/core/profiles_manager.h"
#include "platform/ipc/event.h"

namespace engine::pm {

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
  std::shared_ptr<plat::Event> applyDone;  // copied out under the lock before a wait

  std::mutex activeMutex;
  GUID active{};
  // The scheme whose apply ended last (null until then), so that a wait for
  // one activation is not ended by another apply that sets the event.
  GUID lastApplied{};

  std::atomic<std::uint32_t> powerType{KY_AC};
  std::atomic<std::uint32_t> applyWaitMs{kApplyWaitMs};
};

State& state();

void setActive(const GUID& g);
void setLastApplied(const GUID& g);
GUID lastApplied();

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
