#pragma once
// The engine's side of the notification channel: the 80-byte shared block,
// the three named events, the queue that decouples producers from the
// broadcast, and the worker thread that broadcasts one record at a time to
// every registered client.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/channel/client_table.h"
#include "ky_types.h"

namespace engine::channel {

// How long one broadcast waits for every client's acknowledgement.
inline constexpr std::uint32_t kBroadcastTimeoutMs = 3000;
// How long cleanup waits before it reports the worker as still running (it
// then keeps waiting: the worker still uses the shared objects).
inline constexpr std::uint32_t kWorkerJoinWaitMs = 1000;

// How long a round's end waits for the clients that acknowledged to be back
// waiting for the next record (a receiver that is ending never comes back).
inline constexpr std::uint32_t kClientReturnWaitMs = 250;

// Records the queue holds at most; when full the oldest that is not
// Engine_Shutdown is dropped, with one log line per spell of overflow.
inline constexpr std::size_t kMaxQueuedNotifications = 4096;

struct ChannelTimings {
  std::uint32_t broadcastTimeoutMs = kBroadcastTimeoutMs;
  std::uint32_t workerJoinWaitMs = kWorkerJoinWaitMs;
  std::uint32_t clientReturnWaitMs = kClientReturnWaitMs;
};

// The name of a notification kind as the log shows it; "unknown" otherwise.
const char* notificationTypeName(std::uint32_t type);

class NotificationChannel {
 public:
  NotificationChannel();
  ~NotificationChannel();  // cleans up a channel still open
  NotificationChannel(const NotificationChannel&) = delete;
  NotificationChannel& operator=(const NotificationChannel&) = delete;

  // Set before init (tests shorten the limits).
  void setTimings(ChannelTimings timings);
  ChannelTimings timings() const;

  // Creates the shared objects and starts the worker; false when another
  // engine holds the channel or an object cannot be made (nothing stays open).
  bool init();
  // Stops the worker (after its current broadcast), closes the objects,
  // discards what is still queued and empties the client table. Always true.
  bool cleanup();
  bool running() const;

  // Appends a copy and wakes the worker: 0; 2 for a null record.
  int push(const _KYNotificationInfo* record);
  // Discards the queue and queues one Engine_Shutdown record, all else zero.
  int queueEngineShutdown();
  // One broadcast round (the worker's; a test may call it while the queue is
  // idle): 0; 1 when the channel is not open; 2 for a null record.
  int broadcast(const _KYNotificationInfo* record);

  ClientTable& clients() { return clients_; }
  std::size_t queuedCount();

 private:
  struct Objects;

  void workerMain();
  void closeObjects();

  ClientTable clients_;

  // Serialises init and cleanup.
  std::mutex lifecycleLock_;
  // Written by init before the worker starts and by cleanup after it ended.
  std::unique_ptr<Objects> objects_;
  std::thread worker_;

  // Queue lock: guards queue_, wake_, stop_, workerDone_ and timings_.
  // Never held together with the client lock.
  mutable std::mutex queueLock_;
  std::condition_variable wakeCv_;
  std::condition_variable doneCv_;
  std::deque<_KYNotificationInfo> queue_;
  bool wake_ = false;  // the auto-reset wake event
  bool stop_ = false;
  bool workerDone_ = true;
  bool queueFull_ = false;  // an overflow was logged and has not eased yet
  ChannelTimings timings_;
};

}  // namespace engine::channel
