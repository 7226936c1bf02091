#pragma once
// Internal: change notifications across processes. Every listener binds an
// abstract datagram socket (named from the root's tag, so two roots never
// meet) and leaves a marker file under runDir()/<topic>/; a broadcast sends
// the message to every marker's socket. A refused send means the listener's
// process is gone: its marker is removed and the others are not delayed.
//
// Messages are handed to the callback on the listener's own thread, in the
// order they arrived; a second thread drains the socket so a slow callback
// never makes senders wait.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "include/ky_guid.h"
#include "platform/core/errors.h"

namespace plat::power_detail {

#pragma pack(push, 4)
struct ChannelMessage {
  std::uint32_t magic = 0;
  std::uint32_t eventType = 0;
  std::uint32_t sessionId = 0;  // session events
  GUID setting{};               // setting-change events
  std::uint32_t dataLength = 0;
  std::uint8_t data[16] = {};
};
#pragma pack(pop)
static_assert(sizeof(ChannelMessage) == 48);

inline constexpr std::uint32_t kChannelMagic = 0x54504556;  // "VEPT"

class EventListener {
 public:
  using Handler = std::function<void(const ChannelMessage&)>;
  // Called on the delivery thread when it has been idle for `idleMs`
  // (real power-supply polling); may be empty.
  using IdleHook = std::function<void()>;

  EventListener(std::string topic, Handler handler, IdleHook idle = {}, int idleMs = 0);
  ~EventListener();
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // Binds the socket, publishes the marker and starts the threads.
  ErrorCode start();
  // Queues a message to this listener only, through its socket, so it keeps
  // its place among broadcasts already sent.
  ErrorCode sendToSelf(const ChannelMessage& message);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sends `message` to every listener of `topic`. Callers hold the topic's
// store lock, so all listeners see one order.
void broadcast(const std::string& topic, const ChannelMessage& message);

}  // namespace plat::power_detail
