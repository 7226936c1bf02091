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

inline constexpr unsigned kNotificationMemorySize = 80;

}  // namespace engine::channel
