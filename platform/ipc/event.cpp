#include "platform/ipc/event.h"

#include <atomic>

#include "platform/ipc/futex.h"
#include "platform/ipc/object_file.h"

namespace plat {

namespace {

// Shared state of one event. `word` is the futex: bit 0 is the signaled
// state, the rest counts sets, so a manual-reset waiter notices a set that
// was reset again before it woke.
struct EventState {
  std::uint32_t word;
  std::uint32_t waiters;  // wakes are skipped while nobody waits
  std::uint32_t manualReset;
};

using Ref = std::atomic_ref<std::uint32_t>;

struct InitArgs {
  bool manualReset;
  bool initialState;
};

void initState(void* p, void* ctx) {
  auto* s = static_cast<EventState*>(p);
  auto* a = static_cast<InitArgs*>(ctx);
  s->word = a->initialState ? 1u : 0u;
  s->waiters = 0;
  s->manualReset = a->manualReset ? 1u : 0u;
}

constexpr std::size_t kMaxWaitObjects = 64;
constexpr int kSpinRounds = 50;  // about 10 microseconds before the waiter sleeps

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

struct Event::Impl {
  std::unique_ptr<ipc_detail::ObjectFile> file;  // null for an unnamed event
  EventState local{};                           // an unnamed event's state
  EventState* state = nullptr;
};

Event::Event() = default;
Event::~Event() = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::Event(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<Event> Event::create(std::u16string_view name, bool manualReset, bool initialState,
                                   ObjectAccess access, ErrorCode& result) {
  if (name.empty()) {
    result = kErrorSuccess;
    return createUnnamed(manualReset, initialState);
  }
  InitArgs args{manualReset, initialState};
  ipc_detail::ObjectFile::Request rq;
  rq.name = name;
  rq.kind = ipc_detail::ObjectKind::Event;
  rq.create = true;
  rq.access = access;
  rq.init = &initState;
  rq.initContext = &args;
  auto file = ipc_detail::ObjectFile::acquire(rq, result);
  if (!file) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->state = static_cast<EventState*>(file->state());
  impl->file = std::move(file);
  return Event(std::move(impl));
}

std::optional<Event> Event::open(std::u16string_view name, ErrorCode& result) {
  ipc_detail::ObjectFile::Request rq;
  rq.name = name;
  rq.kind = ipc_detail::ObjectKind::Event;
  auto file = ipc_detail::ObjectFile::acquire(rq, result);
  if (!file) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->state = static_cast<EventState*>(file->state());
  impl->file = std::move(file);
  return Event(std::move(impl));
}

Event Event::createUnnamed(bool manualReset, bool initialState) {
  auto impl = std::make_unique<Impl>();
  InitArgs args{manualReset, initialState};
  initState(&impl->local, &args);
  impl->state = &impl->local;
  return Event(std::move(impl));
}

ErrorCode Event::set() {
  if (!impl_) return kErrorInvalidHandle;
  EventState* s = impl_->state;
  Ref word(s->word);
  std::uint32_t w = word.load();
  while (!word.compare_exchange_weak(w, (w + 2) | 1u)) {
  }
  if (Ref(s->waiters).load() != 0) ipc_detail::futexWakeAll(&s->word);
  return kErrorSuccess;
}

std::uint32_t Event::waiterCount() const {
  return impl_ ? Ref(impl_->state->waiters).load() : 0;
}

ErrorCode Event::reset() {
  if (!impl_) return kErrorInvalidHandle;
  Ref(impl_->state->word).fetch_and(~1u);
  return kErrorSuccess;
}

namespace {

// Takes the event if it releases the waiter: consumes the signal of an
// auto-reset event; for a manual-reset event, also a set since `start`.
bool tryTake(EventState* s, std::uint32_t start, std::uint32_t& seen) {
  Ref word(s->word);
  std::uint32_t w = word.load();
  if (Ref(s->manualReset).load() != 0) {
    seen = w;
    return (w & 1u) != 0 || (w >> 1) != (start >> 1);
  }
  while (w & 1u) {
    if (word.compare_exchange_weak(w, w & ~1u)) return true;
  }
  seen = w;
  return false;
}

}  // namespace

WaitStatus Event::wait(std::uint32_t timeoutMs) {
  Event* self = this;
  WaitAnyResult r = waitAny(std::span<Event* const>(&self, 1), timeoutMs);
  return r.status;
}

WaitAnyResult Event::waitAny(std::span<Event* const> events, std::uint32_t timeoutMs) {
  if (events.empty() || events.size() > kMaxWaitObjects) return {WaitStatus::Failed, 0};
  EventState* states[kMaxWaitObjects];
  std::uint32_t start[kMaxWaitObjects];
  ipc_detail::FutexWaitEntry entries[kMaxWaitObjects];
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i] || !events[i]->impl_) return {WaitStatus::Failed, 0};
    states[i] = events[i]->impl_->state;
  }
  const auto deadline = ipc_detail::Deadline::after(timeoutMs);
  // The start is taken before the waiter counts: once counted, a waiter is
  // sure to see any later set (waiterCount() relies on that).
  for (std::size_t i = 0; i < events.size(); ++i) start[i] = Ref(states[i]->word).load();
  for (std::size_t i = 0; i < events.size(); ++i) Ref(states[i]->waiters).fetch_add(1);

  WaitAnyResult result{WaitStatus::Timeout, 0};
  // A peer that answers at once (a hand-over between two processes) usually
  // does so within a few microseconds: a short spin saves a sleep and wake.
  int spins = timeoutMs == 0 ? 0 : kSpinRounds;
  for (;;) {
    bool taken = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      std::uint32_t seen = 0;
      if (tryTake(states[i], start[i], seen)) {
        result = {WaitStatus::Signaled, i};
        taken = true;
        break;
      }
      entries[i] = {&states[i]->word, seen};
    }
    if (taken) break;
    if (spins > 0) {
      --spins;
      for (int p = 0; p < 8; ++p) cpuRelax();
      continue;
    }
    int e = ipc_detail::futexWaitAny(std::span<const ipc_detail::FutexWaitEntry>(entries, events.size()), deadline);
    if (e == ETIMEDOUT) {
      result = {WaitStatus::Timeout, 0};
      break;
    }
    if (e != 0) {
      result = {WaitStatus::Failed, 0};
      break;
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) Ref(states[i]->waiters).fetch_sub(1);
  return result;
}

}  // namespace plat
