/*
 * Puts free functions in front of one process-wide channel, so callers need no object of their
 * own. Opening, closing, queueing and broadcasting go to the channel, while registration and
 * activity go to its client table. Results pass through unchanged.
 */
#include "engine/channel/engine_channel.h"

#include <utility>

engine::channel::NotificationChannel& EngineNotificationChannel() {
  // Built by the first call, with other threads waiting until it is ready. At exit its destructor
  // runs cleanup if the worker is still running.
  static engine::channel::NotificationChannel channel;
  return channel;
}

void SetAllClientsInactiveFn(std::function<void(bool allInactive)> fn) {
  EngineNotificationChannel().clients().setAllClientsInactiveFn(std::move(fn));
}

bool NotificationMechanismInit() { return EngineNotificationChannel().init(); }
bool NotificationMechanismCleanup() { return EngineNotificationChannel().cleanup(); }
int PushNotification(const _KYNotificationInfo* record) { return EngineNotificationChannel().push(record); }
int QueueEngineShutdownNotification() { return EngineNotificationChannel().queueEngineShutdown(); }
// Runs the whole round on the calling thread, whereas PushNotification only queues the record for
// the worker.
int BroadcastNotificationToClients(const _KYNotificationInfo* record) {
  return EngineNotificationChannel().broadcast(record);
}

_KYStatus RegisterClient(std::uint32_t processId) {
  return EngineNotificationChannel().clients().registerClient(processId);
}
_KYStatus UnregisterClient(std::uint32_t processId) {
  return EngineNotificationChannel().clients().unregisterClient(processId);
}
_KYStatus KYClientActiveImpl(std::uint32_t processId) {
  return EngineNotificationChannel().clients().clientActive(processId);
}
_KYStatus KYClientInactiveImpl(std::uint32_t processId) {
  return EngineNotificationChannel().clients().clientInactive(processId);
}
void RefreshClientsList() { EngineNotificationChannel().clients().refresh(); }
