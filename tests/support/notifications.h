#pragma once
// What the end-to-end tests wait on: the notifications a client handler
// receives, and a condition polled until it holds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ky_client.h"

namespace tamrel::test {

// Register with KYRegisterNotificationHandler(&NotificationRecorder::handler, &recorder).
struct NotificationRecorder {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<_KYNotificationInfo> records;

  static void handler(void* self, const _KYNotificationInfo* info) {
    auto* r = static_cast<NotificationRecorder*>(self);
    std::lock_guard guard(r->lock);
    r->records.push_back(*info);
    r->cv.notify_all();
  }
  // Waits until `done(records)` holds, under the lock.
  template <typename Done>
  bool waitUntil(Done done, std::chrono::seconds limit) {
    std::unique_lock lk(lock);
    return cv.wait_for(lk, limit, [&] { return done(records); });
  }
};

// Polls `done` until it holds or the limit passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tamrel::test
