#pragma once
// Events: manual or auto reset, named (shared by every process of the system
// root) or unnamed (this process only). A named event lives while some
// process holds it; a crashed holder stops counting at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/errors.h"
#include "platform/ipc/object_name.h"
#include "platform/ipc/wait.h"

namespace plat {

class Event {
 public:
  Event();  // an empty handle; every operation on it fails
  ~Event();
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;

  // Creates the event, or opens it when it exists: then `result` is 183 and
  // the existing event keeps its reset mode and state. An empty name makes an
  // unnamed event. Failures leave `result` as the error: 6 when the name holds
  // another kind of object, 123 for a bad name, 5 when access is denied.
  static std::optional<Event> create(std::u16string_view name, bool manualReset, bool initialState,
                                     ObjectAccess access, ErrorCode& result);
  // Opens an existing event; 2 when there is none.
  static std::optional<Event> open(std::u16string_view name, ErrorCode& result);
  static Event createUnnamed(bool manualReset, bool initialState);

  bool valid() const { return impl_ != nullptr; }

  ErrorCode set();
  ErrorCode reset();
  // An auto-reset event releases exactly one waiter per set and is reset by
  // that release. A manual-reset event releases every waiter that was waiting
  // when it was set, even if it was reset again before the waiter ran.
  WaitStatus wait(std::uint32_t timeoutMs = kInfinite);
  // The first event (lowest index) that is signaled releases the wait; only
  // that one is reset if it is auto-reset. At most 64 events.
  // Threads of all holders that wait on the event now (a crashed waiter may
  // stay counted); for diagnostics and tests.
  std::uint32_t waiterCount() const;
  static WaitAnyResult waitAny(std::span<Event* const> events, std::uint32_t timeoutMs = kInfinite);

  struct Impl;

 private:
  explicit Event(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
