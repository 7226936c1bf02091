/*
 * Implements a re-entrant lock on top of a plain mutex and a condition variable. The mutex is held
 * only for the bookkeeping of owner, depth and borrower; a thread that may not enter sleeps on the
 * condition variable until the last leave clears the owner and wakes the waiters. Threads are told
 * apart by kernel id, and an id of 0 stands for nobody.
 */
#include "platform/core/critical_section.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

namespace {
thread_local std::uint32_t tThreadId = 0;  // 0: not asked yet
// A forked child's one thread is a copy of the forking thread: its kept id
// is the parent's.
void forgetThreadIdInChild() { tThreadId = 0; }
const int gAtFork = ::pthread_atfork(nullptr, nullptr, forgetThreadIdInChild);
}  // namespace

std::uint32_t currentThreadId() {
  // Kept per thread: locks ask on every entry, and asking is a system call.
  (void)gAtFork;
  if (tThreadId == 0) tThreadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return tThreadId;
}

bool CriticalSection::mayEnter(std::uint32_t self) const {
  const std::uint32_t owner = owner_.load(std::memory_order_relaxed);
  // A borrower gets in while the lender still owns the section. The test against 0 keeps an unset
  // borrower from matching.
  return owner == 0 || owner == self || (borrower_ == self && borrower_ != 0);
}

void CriticalSection::enter() {
  const std::uint32_t self = currentThreadId();
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return mayEnter(self); });
  // Only the outermost enter sets the owner: a borrower arriving at depth 1 makes it 2 and the
  // lender stays the owner.
  if (depth_++ == 0) owner_.store(self, std::memory_order_relaxed);
}

bool CriticalSection::tryEnter() {
  const std::uint32_t self = currentThreadId();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mayEnter(self)) return false;
  if (depth_++ == 0) owner_.store(self, std::memory_order_relaxed);
  return true;
}

void CriticalSection::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unmatched leave is ignored; the unsigned depth would wrap otherwise.
  if (depth_ == 0) return;
  if (--depth_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    borrower_ = 0;
    freed_.notify_all();
  }
}

bool CriticalSection::heldByCurrentThread() const {
  const std::uint32_t self = currentThreadId();
  if (ownerThreadId() == self) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return borrower_ == self && depth_ > 0;
}

bool CriticalSection::borrow(std::uint32_t lender) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lender == 0 || owner_.load(std::memory_order_relaxed) != lender) return false;
  borrower_ = currentThreadId();
  return true;
}

void CriticalSection::endBorrow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (borrower_ == currentThreadId()) borrower_ = 0;
}

}  // namespace plat
