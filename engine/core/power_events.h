#pragma once
// Power and session events: the engine follows the active power scheme, the
// power source and resumes, and passes setting and session changes on to the
// modules that subscribed through the callback table.
//
// Service mode (a status handle given): the platform's power and session
// notifications are handed to the service's own dispatcher, so HandlerEx
// calls OnPowerEvent and SessionNotification on the dispatcher's thread.
// Console mode: a thread of ours ("PowerNotificationsWindow") receives them
// and handles setting changes and session changes, one at a time.
//
// Locks (leaves; none is held while a handler, a module or the profiles
// manager is called): "PowerEvents::Registration" guards the registered
// settings and the notification objects; "PowerEvents::Subscriptions" the
// two subscriber lists (walks run over a copy); "PowerEvents::Handler" the
// de-duplication state. Never call Register/Unregister with the profiles
// lock held: an apply in progress on the event thread would wait for it.
#include <cstdint>
#include <functional>

#include "ky_guid.h"
#include "ky_module.h"
#include "ky_types.h"
#include "platform/power/power.h"
#include "platform/service/service_control.h"

namespace engine {

// Registers the two standard settings (active scheme, power source), the
// settings of every module subscription, and the session notifications.
// statusHandle 0: console mode (starts the event thread, waits at most
// 10000 ms for it to be ready). Answers false when it could not register.
bool RegisterForPowerNotifications(plat::svc::StatusHandle statusHandle = 0);

// Service mode: the session subscription that feeds HandlerEx, made as soon
// as the control handler is registered, so a logon during start-up can be
// cached and changes during the crash-recovery wait are handled.
// RegisterForPowerNotifications keeps it; UnregisterFromPowerNotifications
// ends it. False for statusHandle 0 or when it cannot be made.
bool SubscribeToSessionNotifications(plat::svc::StatusHandle statusHandle);

// Ends every registration and the event thread (waiting for the event in
// progress, so no handler runs once it returns) and drops the power-setting
// and session subscriptions. Call before the modules are unloaded. Always true.
bool UnregisterFromPowerNotifications(plat::svc::StatusHandle statusHandle = 0);

// The service's power-event handler (HandlerEx, SERVICE_CONTROL_POWEREVENT).
// eventData is the setting record for kPbtPowerSettingChange, else unused.
void OnPowerEvent(std::uint32_t eventType, const void* eventData);

// One setting notification; null is ignored.
void OnPowerSettingChange(const plat::power::PowerBroadcastSetting* setting);

// A session change (HandlerEx, SERVICE_CONTROL_SESSIONCHANGE, and the event
// thread): logs it and calls the session subscribers. 0, or 1 when this
// system has no terminal services (nothing logged, no subscriber called).
std::uint32_t SessionNotification(std::uint32_t eventType, std::uint32_t sessionId);

// Callback-table entry 34: keeps a copy of the settings with the handler.
// 0; 1 when the record cannot be made (a null handler, or a null array with
// a non-zero count). While registered, new settings are registered at once.
_KYStatus AddPowerSettingSubscription(const GUID* settings, std::uint32_t count, KYMPowerSettingHandler handler,
                                      void* context);
// Callback-table entry 35. 0; 1 for a null handler.
_KYStatus AddSessionSubscription(KYMSessionEventHandler handler, void* context);

// Whether the notifications are registered now.
bool PowerNotificationsRegistered();

// ---- For tests ----
// Where the handlers send their work; an empty member keeps the profiles
// manager's function.
struct PowerEventTargets {
  std::function<_KYStatus(const GUID* scheme, std::uint32_t afterResume)> onActiveProfileChanged;
  std::function<_KYStatus(_KYPowerType powerType)> onPowerConditionChanged;
  std::function<void(const GUID* scheme)> onActiveSchemeReportedAgain;
  std::function<GUID()> activeProfile;
  std::function<_KYPowerType()> currentPowerType;
  // The two terminal-services tests (suite installed, single-user suite).
  std::function<bool()> terminalServices;
  std::function<bool()> singleUserTerminalServices;
};
void SetPowerEventTargetsForTesting(PowerEventTargets targets);
// Back to a fresh process: first-event flag set, no subscriptions, the
// profiles manager as target. Call only while unregistered.
void ResetPowerEventsForTesting();

}  // namespace engine
