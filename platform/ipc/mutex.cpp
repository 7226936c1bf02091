/*
 * Provides a recursive pthread mutex that lives either in a mapped object file shared between
 * processes or inside the Impl itself. create and open get the file from ObjectFile::acquire, and
 * the call that brings the object into being also initialises the mutex in it. After that both
 * kinds are used through the same pointer, and lock and unlock translate pthread results into wait
 * statuses and error codes.
 */
#include "platform/ipc/mutex.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "platform/ipc/futex.h"
#include "platform/ipc/object_file.h"

namespace plat {

namespace {

void initMutex(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  if (shared) {
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // Robust: the kernel hands a dead owner's lock to the next locker.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  }
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

// Runs inside acquire, under the guard lock and before the header's magic is written, so no opener
// finds a half-built mutex.
void initShared(void* state, void*) { initMutex(static_cast<pthread_mutex_t*>(state), true); }

// The shared mutex has to fit between the header and the data page, which leaves 4096 - 64 = 4032
// bytes.
static_assert(sizeof(pthread_mutex_t) + ipc_detail::kStateOffset <= ipc_detail::kDataOffset);

}  // namespace

// `m` points into the file's mapping or at `local`. Impl stays at one heap address, so moving a
// Mutex never moves a pthread mutex that may be locked.
struct Mutex::Impl {
  std::unique_ptr<ipc_detail::ObjectFile> file;
  pthread_mutex_t local;
  pthread_mutex_t* m = nullptr;
  bool ownsLocal = false;
  ~Impl() {
    // Only the local mutex is destroyed; a shared one may still be in use by other holders of the
    // file.
    if (ownsLocal) pthread_mutex_destroy(&local);
  }
};

Mutex::Mutex() = default;
Mutex::~Mutex() = default;
Mutex::Mutex(Mutex&&) noexcept = default;
Mutex& Mutex::operator=(Mutex&&) noexcept = default;
Mutex::Mutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<Mutex> Mutex::create(std::u16string_view name, bool initialOwner, ObjectAccess access,
                                   ErrorCode& result) {
  if (name.empty()) {
    result = kErrorSuccess;
    return createUnnamed(initialOwner);
  }
  ipc_detail::ObjectFile::Request rq;
  rq.name = name;
  rq.kind = ipc_detail::ObjectKind::Mutex;
  rq.create = true;
  rq.access = access;
  rq.init = &initShared;
  auto file = ipc_detail::ObjectFile::acquire(rq, result);
  if (!file) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  // The pointer stays valid after the move below because the mapping belongs to the ObjectFile,
  // which lives as long as the Impl.
  impl->m = static_cast<pthread_mutex_t*>(file->state());
  impl->file = std::move(file);
  Mutex mx(std::move(impl));
  if (initialOwner && result == kErrorSuccess) mx.lock(0);
  return mx;
}

std::optional<Mutex> Mutex::open(std::u16string_view name, ErrorCode& result) {
  ipc_detail::ObjectFile::Request rq;
  rq.name = name;
  rq.kind = ipc_detail::ObjectKind::Mutex;
  auto file = ipc_detail::ObjectFile::acquire(rq, result);
  if (!file) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->m = static_cast<pthread_mutex_t*>(file->state());
  impl->file = std::move(file);
  return Mutex(std::move(impl));
}

Mutex Mutex::createUnnamed(bool initialOwner) {
  auto impl = std::make_unique<Impl>();
  initMutex(&impl->local, false);
  // Set only after initialisation, since the destructor relies on it to destroy nothing but a
  // working mutex.
  impl->ownsLocal = true;
  impl->m = &impl->local;
  Mutex mx(std::move(impl));
  if (initialOwner) mx.lock(0);
  return mx;
}

WaitStatus Mutex::lock(std::uint32_t timeoutMs) {
  if (!impl_) return WaitStatus::Failed;
  int r;
  if (timeoutMs == kInfinite) {
    r = pthread_mutex_lock(impl_->m);
  } else {
    auto d = ipc_detail::Deadline::after(timeoutMs);
    // A free mutex is taken even when the deadline has already passed, so lock(0) works as a
    // try-lock.
    r = pthread_mutex_clocklock(impl_->m, CLOCK_MONOTONIC, &d.at);
  }
  switch (r) {
    case 0: return WaitStatus::Signaled;
    case EOWNERDEAD:
      // Without this call the next unlock would make the mutex unusable for good. The caller does
      // own the lock on Abandoned and must release it, but the data it protects may be half
      // changed.
      pthread_mutex_consistent(impl_->m);
      return WaitStatus::Abandoned;
    case ETIMEDOUT: return WaitStatus::Timeout;
    default: return WaitStatus::Failed;
  }
}

ErrorCode Mutex::unlock() {
  if (!impl_) return kErrorInvalidHandle;
  int r = pthread_mutex_unlock(impl_->m);
  if (r == 0) return kErrorSuccess;
  // A recursive mutex checks its owner and answers EPERM to other threads. Each successful lock
  // needs its own unlock before another thread can get in.
  return r == EPERM ? kErrorNotOwner : kErrorGenFailure;
}

}  // namespace plat
