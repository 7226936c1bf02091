#pragma once
// A re-entrant critical section: the owning thread may enter again, every
// enter is matched by one leave. Also meets BasicLockable/Lockable, so
// std::lock_guard and std::unique_lock work on it.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace plat {

// Kernel id of the calling thread (as gettid answers it).
std::uint32_t currentThreadId();

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void enter();
  bool tryEnter();
  void leave();

  // Thread id of the current owner, 0 when free; for diagnosis only.
  std::uint32_t ownerThreadId() const { return owner_.load(std::memory_order_relaxed); }
  bool heldByCurrentThread() const { return ownerThreadId() == currentThreadId(); }

  void lock() { enter(); }
  bool try_lock() { return tryEnter(); }
  void unlock() { leave(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::uint32_t> owner_{0};
  std::uint32_t depth_ = 0;  // guarded by mutex_
};

}  // namespace plat
