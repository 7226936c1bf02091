#pragma once
// A re-entrant critical section: the owning thread may enter again, every
// enter is matched by one leave. Also meets BasicLockable/Lockable, so
// std::lock_guard and std::unique_lock work on it.
//
// The owner may lend its ownership to one worker thread while the owner
// waits for that worker (Loan): the worker then enters as the owner would,
// so a call that the worker makes on the owner's behalf and that needs the
// section does not wait for the owner that waits for it.
#include <atomic>
#include <condition_variable>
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
  bool heldByCurrentThread() const;

  void lock() { enter(); }
  bool try_lock() { return tryEnter(); }
  void unlock() { leave(); }

  // Called on the borrowing thread: from now on it enters as the owner
  // `lender` (which must hold the section and wait until endBorrow). False
  // when `lender` does not hold it; nothing is lent then.
  bool borrow(std::uint32_t lender);
  void endBorrow();

 private:
  bool mayEnter(std::uint32_t self) const;  // mutex_ held

  mutable std::mutex mutex_;  // guards depth_, borrower_ and owner_ changes
  std::condition_variable freed_;
  std::atomic<std::uint32_t> owner_{0};
  std::uint32_t depth_ = 0;
  std::uint32_t borrower_ = 0;
};

}  // namespace plat
