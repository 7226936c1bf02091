#pragma once
// The engine's one notification channel and client table, reached by the
// service start-up and shut-down, the RPC operations and the producers.
#include <cstdint>
#include <functional>

#include "engine/channel/notification_channel.h"
#include "ky_types.h"

// The process's channel (tests shorten its limits through setTimings).
engine::channel::NotificationChannel& EngineNotificationChannel();

// Wired by the engine program to ModulesManager::AllClientsInactiveFn.
void SetAllClientsInactiveFn(std::function<void(bool allInactive)> fn);

bool NotificationMechanismInit();
bool NotificationMechanismCleanup();
int PushNotification(const _KYNotificationInfo* record);
int QueueEngineShutdownNotification();
int BroadcastNotificationToClients(const _KYNotificationInfo* record);

_KYStatus RegisterClient(std::uint32_t processId);
_KYStatus UnregisterClient(std::uint32_t processId);
_KYStatus KYClientActiveImpl(std::uint32_t processId);
_KYStatus KYClientInactiveImpl(std::uint32_t processId);
void RefreshClientsList();
