#pragma once
// Names of the notification channel's shared objects, used by the engine
// and by every client's receiver.
namespace engine::channel {

inline constexpr char16_t kNotificationMemoryName[] = u"Global\\TamrelUtility2EngineNotificationMemory";
inline constexpr char16_t kNotificationEvent1Name[] = u"Global\\TamrelUtility2EngineNotificationEvent1";
inline constexpr char16_t kNotificationEvent2Name[] = u"Global\\TamrelUtility2EngineNotificationEvent2";
inline constexpr char16_t kNotificationCompletionEventName[] =
    u"Global\\TamrelUtility2EngineNotificationCompletionEvent";
// Held by the engine alone, never by clients: while it exists a running
// engine owns the channel. Clients keep the memory and events open after an
// engine ends, so their existence says nothing about a running engine.
inline constexpr char16_t kNotificationOwnerName[] = u"Global\\TamrelUtility2EngineNotificationOwner";

// The engine makes one per registered client, named with the prefix and the
// client's process id in decimal. The client's receiver sets it when it
// acknowledges a record, so the engine learns who did not.
inline constexpr char16_t kNotificationAckPrefix[] = u"Global\\TamrelUtility2EngineNotificationAck";

inline constexpr unsigned kNotificationMemorySize = 80;

}  // namespace engine::channel
