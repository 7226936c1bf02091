#pragma once
// Results of waiting on kernel objects.
#include <cstddef>
#include <cstdint>

#include "platform/core/timeout.h"

namespace plat {

enum class WaitStatus {
  Signaled,
  Abandoned,  // a mutex whose owner ended without releasing it; now owned by the caller
  Timeout,
  Failed,
};

struct WaitAnyResult {
  WaitStatus status;
  std::size_t index;  // the object that satisfied the wait (Signaled or Abandoned)
};

}  // namespace plat
