#pragma once
// The two ordered hook lists modules fill through the callback table:
// post-set hooks, told after a change was accepted, and pre-set hooks, asked
// before a change reaches the owning module.
//
// A handler may add or remove hooks (its own included) while a list is being
// walked: the walk runs over a snapshot, and a node removed meanwhile is not
// called any more.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ky_module.h"

namespace engine {

class ValueHooks {
 public:
  // 0, or 1 when the node cannot be added.
  std::int32_t EngineAddPostSetHook(KYMValueChangedHandler handler, void* context, std::uint32_t allProfiles);
  std::int32_t EngineAddPreSetHook(KYMValueSetHandler handler, void* context, std::uint32_t allProfiles);
  // Removes the first node with both the same handler and context: 0; none: 1.
  std::int32_t EngineRemovePostSetHook(KYMValueChangedHandler handler, void* context);
  std::int32_t EngineRemovePreSetHook(KYMValueSetHandler handler, void* context);

  // Calls the first post-set hook that fires for the change (allProfiles, or
  // the active profile under the current power type). Null record: 2.
  _KYStatus CallPostSetHooks(const _KYNotificationInfo* record, const GUID& activeProfile,
                             std::uint32_t currentPowerType);
  // Sets verdict to 0, then asks every pre-set hook that fires for the
  // request until one leaves a non-zero verdict. Null request: 2.
  _KYStatus CallPreSetHooks(_KYMSetRequest* request, const GUID& activeProfile, std::uint32_t currentPowerType);

 private:
  template <typename Handler>
  struct Node {
    Handler handler;
    void* context;
    std::uint32_t allProfiles;
    std::atomic<bool> removed{false};
  };
  using PostNode = Node<KYMValueChangedHandler>;
  using PreNode = Node<KYMValueSetHandler>;

  std::mutex listMutex_;  // guards both lists; never held while a handler runs
  std::vector<std::shared_ptr<PostNode>> post_;
  std::vector<std::shared_ptr<PreNode>> pre_;
};

}  // namespace engine
