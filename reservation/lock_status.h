#pragma once
// Answers of the lock tables and of every reservation method, and the kind
// numbers of the batch methods.
#include <cstdint>

namespace calvane {

enum LockStatus : std::int32_t {
  kLockDone = 0,
  // Wrong number of parameters, or a parameter that cannot be read (wrong
  // type, a range whose start lies above its end).
  kLockBadParameters = 2,
  kLockConflict = 3,
  kLockAlreadyHeld = 4,
  kLockOverlapsOwn = 5,
  kLockNotHeld = 6,
  kLockInternalFailure = 7,
};

enum class ResourceKind : std::int32_t {
  MSR = 0,
  PCI = 1,
  MEM = 2,
  MMIO = 3,
  IO = 4,
  ZEP = 5,
  MISC = 6,
  MISCEnum = 7,
};

}  // namespace calvane
