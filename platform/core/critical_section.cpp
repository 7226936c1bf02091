#include "platform/core/critical_section.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

std::uint32_t currentThreadId() {
  // Not cached: a forked child must not report its parent's thread id.
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

void CriticalSection::enter() {
  mutex_.lock();
  if (depth_++ == 0) owner_.store(currentThreadId(), std::memory_order_relaxed);
}

bool CriticalSection::tryEnter() {
  if (!mutex_.try_lock()) return false;
  if (depth_++ == 0) owner_.store(currentThreadId(), std::memory_order_relaxed);
  return true;
}

void CriticalSection::leave() {
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

}  // namespace plat
