/*
 * Keeps the two hook lists and walks them for a value change. One mutex serves both lists and is
 * held only while a list is edited or copied, so a handler can add or remove hooks from inside a
 * walk without deadlock. A walk goes through copied shared pointers in the order the hooks were
 * added, and the removed flag in each node carries a later removal into walks that already hold
 * it.
 */
#include "engine/core/value_hooks.h"

#include <new>

namespace engine {
namespace {

// Builds the node before taking the lock, so only the push_back runs under it. The same handler
// and context may be added twice; that makes two nodes, and each needs its own removal.
template <typename NodePtr, typename Handler>
std::int32_t addNode(std::mutex& m, std::vector<NodePtr>& list, Handler handler, void* context,
                     std::uint32_t allProfiles) {
  if (!handler) return 1;
  try {
    auto node = std::make_shared<typename NodePtr::element_type>();
    node->handler = handler;
    node->context = context;
    node->allProfiles = allProfiles;
    std::lock_guard<std::mutex> lock(m);
    list.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

template <typename NodePtr, typename Handler>
std::int32_t removeNode(std::mutex& m, std::vector<NodePtr>& list, Handler handler, void* context) {
  std::lock_guard<std::mutex> lock(m);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->handler == handler && (*it)->context == context) {
      (*it)->removed.store(true);
      // Drops only the list's reference. A walk that has the node in its snapshot keeps it alive
      // and skips it by the flag set just before.
      list.erase(it);
      return 0;
    }
  }
  return 1;
}

template <typename NodePtr>
std::vector<NodePtr> snapshot(std::mutex& m, const std::vector<NodePtr>& list) {
  std::lock_guard<std::mutex> lock(m);
  return list;
}

}  // namespace

std::int32_t ValueHooks::EngineAddPostSetHook(KYMValueChangedHandler handler, void* context,
                                              std::uint32_t allProfiles) {
  return addNode(listMutex_, post_, handler, context, allProfiles);
}

std::int32_t ValueHooks::EngineAddPreSetHook(KYMValueSetHandler handler, void* context, std::uint32_t allProfiles) {
  return addNode(listMutex_, pre_, handler, context, allProfiles);
}

std::int32_t ValueHooks::EngineRemovePostSetHook(KYMValueChangedHandler handler, void* context) {
  return removeNode(listMutex_, post_, handler, context);
}

std::int32_t ValueHooks::EngineRemovePreSetHook(KYMValueSetHandler handler, void* context) {
  return removeNode(listMutex_, pre_, handler, context);
}

_KYStatus ValueHooks::CallPostSetHooks(const _KYNotificationInfo* record, const GUID& activeProfile,
                                       std::uint32_t currentPowerType) {
  if (!record) return STATUS_INVALID_ARG;
  // A change to the active profile for the power type not in use gives false, so only allProfiles
  // hooks can fire for it.
  const bool activeChange = record->profileGuid == activeProfile && record->powerType == currentPowerType;
  for (const auto& node : snapshot(listMutex_, post_)) {
    // Tested right before each call, so a removal made by an earlier handler counts; a handler
    // already running on another thread is not waited for.
    if (node->removed.load()) continue;
    if (node->allProfiles != 0 || activeChange) {
      node->handler(node->context, record);
      break;  // only the first matching hook is told
    }
  }
  return STATUS_OK;
}

_KYStatus ValueHooks::CallPreSetHooks(_KYMSetRequest* request, const GUID& activeProfile,
                                      std::uint32_t currentPowerType) {
  if (!request) return STATUS_INVALID_ARG;
  // A verdict left over from the caller would stop the walk after the first handler that does not
  // write one.
  request->verdict = 0;
  // The profile is a pointer here and may be null; such a request reaches allProfiles hooks only.
  const bool activeChange =
      request->profile && *request->profile == activeProfile && request->powerType == currentPowerType;
  for (const auto& node : snapshot(listMutex_, pre_)) {
    if (node->removed.load()) continue;
    if (node->allProfiles != 0 || activeChange) {
      node->handler(node->context, request);
      if (request->verdict != 0) break;
    }
  }
  return STATUS_OK;
}

}  // namespace engine
