#pragma once
// The engine callback table handed to every module library: 41 extern "C"
// functions over the modules manager, the profiles manager, the value hooks,
// the engine texts, the notification channel, the power events and the log.
// No entry lets an exception out; a failure is answered as a status.
#include <atomic>
#include <cstdint>

#include "engine/core/profiles_manager.h"
#include "ky_module.h"

namespace engine {

class ModulesManager;
class ValueHooks;
class EngineTexts;

// What the table works with. Set it before the modules are loaded (they may
// call the table from KYMInitializeContainer on) and clear it only after
// they are unloaded. Null members answer 14 (engine not running) from the
// entries that need them.
struct EngineCallbackContext {
  ModulesManager* modules = nullptr;
  ValueHooks* hooks = nullptr;
  EngineTexts* texts = nullptr;
  NotificationSink notify;  // empty: PushNotification
};
void SetEngineCallbackContext(const EngineCallbackContext& context);
void ClearEngineCallbackContext();

// The table; static, valid for the life of the process.
const KYEngineCallbacks* GetEngineCallbacks();

// Entry 33, also usable inside the engine.
_KYStatus EngineNotifyFn(const _KYNotificationInfo* info);

// The engine's registry key under the local machine.
inline constexpr char16_t kEngineRegistrySubKey[] = u"SOFTWARE\\ORV\\TamrelUtility2";

}  // namespace engine
