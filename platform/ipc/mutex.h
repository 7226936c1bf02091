#pragma once
// Mutexes owned by a thread, recursive, named or unnamed. When the owner
// ends without releasing (a crash included), the next locker gets it with
// WaitStatus::Abandoned, never a deadlock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/core/errors.h"
#include "platform/ipc/object_name.h"
#include "platform/ipc/wait.h"

namespace plat {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(Mutex&&) noexcept;
  Mutex& operator=(Mutex&&) noexcept;

  // Creates the mutex (owned by the calling thread when `initialOwner`), or
  // opens the existing one (result 183; then it is not taken). An empty name
  // makes an unnamed mutex.
  static std::optional<Mutex> create(std::u16string_view name, bool initialOwner, ObjectAccess access,
                                     ErrorCode& result);
  static std::optional<Mutex> open(std::u16string_view name, ErrorCode& result);
  static Mutex createUnnamed(bool initialOwner);

  bool valid() const { return impl_ != nullptr; }
  WaitStatus lock(std::uint32_t timeoutMs = kInfinite);
  // 288 when the calling thread does not own it.
  ErrorCode unlock();

  struct Impl;

 private:
  explicit Mutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
