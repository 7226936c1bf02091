#pragma once
// Internal: futex calls on 32-bit words that may live in memory shared
// between processes (no private flag anywhere, so waits and wakes always
// agree on the key).
#include <cstdint>
#include <ctime>
#include <span>

#include "platform/core/timeout.h"

namespace plat::ipc_detail {

inline constexpr std::uint32_t kInfiniteMs = 0xFFFFFFFF;

// A deadline on the monotonic clock; `infinite` when no time-out was given.
struct Deadline {
  bool infinite = true;
  TimeValue at{};
  static Deadline after(std::uint32_t ms);
  // Time left, clamped at zero; false once the deadline has passed.
  bool remaining(TimeValue& left) const;
};

// 0 when woken (or the word differed), ETIMEDOUT, or another errno.
int futexWait(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline);
void futexWakeAll(std::uint32_t* word);

struct FutexWaitEntry {
  std::uint32_t* word;
  std::uint32_t expected;
};
// Waits until any word is woken or differs. 0, ETIMEDOUT or another errno.
// Uses the kernel's vectored wait, or short naps where the kernel has none.
int futexWaitAny(std::span<const FutexWaitEntry> entries, const Deadline& deadline);

// Makes futexWaitAny take the path of kernels without vectored waits.
void useNapWaitsOnly(bool on);

}  // namespace plat::ipc_detail
