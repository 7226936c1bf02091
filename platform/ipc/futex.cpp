/*
 * Puts threads to sleep on 32-bit words through raw futex system calls, against a deadline fixed
 * once on the monotonic clock. Deadline::after turns milliseconds into an absolute time;
 * remaining() turns that back into the relative time that single waits and naps need, while the
 * vectored wait takes the absolute time itself. A result of 0 does not prove a wake, because
 * interrupted calls and changed words give it too, so callers must read their words again and
 * loop.
 */
#include "platform/ipc/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace plat::ipc_detail {

namespace {
constexpr long kNsPerSec = 1000000000L;

TimeValue now() {
  TimeValue t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

// Fallback for kernels without vectored waits: short naps, rarely used (only
// waits on several objects at once take this path).
int pollWaitAny(std::span<const FutexWaitEntry> entries, const Deadline& deadline) {
  long napNs = 1000;
  for (;;) {
    // The words are read before the clock, so even a zero time-out notices a word that already
    // differs.
    for (const auto& e : entries)
      if (__atomic_load_n(e.word, __ATOMIC_SEQ_CST) != e.expected) return 0;
    TimeValue left{};
    if (!deadline.remaining(left)) return ETIMEDOUT;
    TimeValue nap{0, napNs};
    // An infinite deadline leaves `left` at zero; without the first test the nap would be zero as
    // well and the loop would spin.
    if (!deadline.infinite && (left.tv_sec == 0 && left.tv_nsec < napNs)) nap = left;
    nanosleep(&nap, nullptr);
    // Naps double from 1000 ns and stop growing at 1024000 ns, so a change is noticed about a
    // millisecond late at worst, scheduling aside.
    if (napNs < 1000000) napNs *= 2;
  }
}
}  // namespace

Deadline Deadline::after(std::uint32_t ms) {
  Deadline d;
  if (ms == kInfiniteMs) return d;
  d.infinite = false;
  d.at = now();
  d.at.tv_sec += ms / 1000;
  d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Both parts are below one second, so one carry is enough: 1500 ms after 10.7 s gives 11 s and
  // 1200000000 ns, which becomes 12 s and 200000000 ns.
  if (d.at.tv_nsec >= kNsPerSec) {
    d.at.tv_sec += 1;
    d.at.tv_nsec -= kNsPerSec;
  }
  return d;
}

bool Deadline::remaining(TimeValue& left) const {
  if (infinite) return true;
  TimeValue n = now();
  left.tv_sec = at.tv_sec - n.tv_sec;
  left.tv_nsec = at.tv_nsec - n.tv_nsec;
  // Borrows a second when the nanoseconds go negative: 12.2 s minus 10.7 s is first 2 s and
  // -500000000 ns, then 1 s and 500000000 ns.
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += kNsPerSec;
  }
  if (left.tv_sec < 0) {
    left = TimeValue{0, 0};
    return false;
  }
  return true;
}

int futexWait(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline) {
  TimeValue left{};
  if (!deadline.remaining(left)) return ETIMEDOUT;
  long r = syscall(SYS_futex, word, FUTEX_WAIT, expected, deadline.infinite ? nullptr : &left, nullptr, 0);
  if (r == 0) return 0;
  // EAGAIN means the kernel found the word different from `expected` before sleeping, which closes
  // the gap between the caller's read and this call.
  if (errno == EAGAIN || errno == EINTR) return 0;
  return errno;
}

void futexWakeAll(std::uint32_t* word) { syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

namespace {
bool noVectoredWait = false;
}

void useNapWaitsOnly(bool on) { __atomic_store_n(&noVectoredWait, on, __ATOMIC_RELAXED); }

int futexWaitAny(std::span<const FutexWaitEntry> entries, const Deadline& deadline) {
  if (entries.size() == 1) return futexWait(entries[0].word, entries[0].expected, deadline);
  if (entries.size() > FUTEX_WAITV_MAX || __atomic_load_n(&noVectoredWait, __ATOMIC_RELAXED))
    return pollWaitAny(entries, deadline);
  std::vector<futex_waitv> v(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    v[i].val = entries[i].expected;
    v[i].uaddr = reinterpret_cast<std::uintptr_t>(entries[i].word);
    v[i].flags = FUTEX_32;
    v[i].__reserved = 0;
  }
  TimeValue left{};
  if (!deadline.remaining(left)) return ETIMEDOUT;
  long r = syscall(SYS_futex_waitv, v.data(), static_cast<unsigned>(v.size()), 0u,
                   deadline.infinite ? nullptr : &deadline.at, CLOCK_MONOTONIC);
  if (r >= 0) return 0;
  if (errno == EAGAIN || errno == EINTR) return 0;
  if (errno == ENOSYS) {
    // Remembered for the whole process, so later waits skip the failing call. Relaxed order is
    // enough because the flag guards no other data.
    __atomic_store_n(&noVectoredWait, true, __ATOMIC_RELAXED);
    return pollWaitAny(entries, deadline);
  }
  return errno;
}

}  // namespace plat::ipc_detail
