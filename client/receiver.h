#pragma once
// The notification receiver: one thread per process that calls the
// application's handler for each record the engine broadcasts over the
// shared block and its events, and acknowledges it.
#include "ky_client.h"

namespace client {

inline constexpr char16_t kNotificationMemoryName[] = u"Global\\TamrelUtility2EngineNotificationMemory";
inline constexpr char16_t kNotificationEvent1Name[] = u"Global\\TamrelUtility2EngineNotificationEvent1";
inline constexpr char16_t kNotificationEvent2Name[] = u"Global\\TamrelUtility2EngineNotificationEvent2";
inline constexpr char16_t kNotificationCompletionEventName[] =
    u"Global\\TamrelUtility2EngineNotificationCompletionEvent";
// Followed by this process's id in decimal: set before each acknowledgement.
inline constexpr char16_t kNotificationAckPrefix[] = u"Global\\TamrelUtility2EngineNotificationAck";

// How long unregistration waits for the receiver, per round (two rounds).
inline constexpr unsigned kReceiverStopWaitMs = 3000;

_KYStatus registerHandler(KYNotificationHandler handler, void* context);
_KYStatus unregisterHandler();
bool isRegistered();

}  // namespace client
