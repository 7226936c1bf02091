#include "client/receiver.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "client/connection.h"
#include "client/notifier.h"
#include "platform/ipc/event.h"
#include "platform/ipc/shared_memory.h"

namespace client {
namespace {

struct ReceiverState {
  plat::SharedMemory memory;
  plat::Event event1;
  plat::Event event2;
  plat::Event completion;
  plat::Event stop;
  plat::Event ack;  // opened once the engine has made it (after registration)

  std::mutex handlerLock;  // guards handler and context (a re-registration replaces them)
  KYNotificationHandler handler = nullptr;
  void* context = nullptr;

  std::mutex doneLock;  // guards done
  std::condition_variable doneCv;
  bool done = false;
  std::thread::id threadId;
};

// Lock order: registrationLock, then a receiver's handlerLock or doneLock.
std::mutex registrationLock;  // guards registered and receiver
bool registered = false;
std::shared_ptr<ReceiverState> receiver;

void report(const char* format, plat::ErrorCode rc) {
  std::printf(format, static_cast<int>(rc), static_cast<unsigned>(rc));
  std::fflush(stdout);
}

void openAckEvent(ReceiverState& s) {
  std::u16string name(kNotificationAckPrefix);
  for (char c : std::to_string(getpid())) name.push_back(static_cast<char16_t>(c));
  plat::ErrorCode rc = 0;
  if (auto ev = plat::Event::open(name, rc)) s.ack = std::move(*ev);
}

void workerThreadProc(std::shared_ptr<ReceiverState> s) {
  plat::Event* const first[] = {&s->stop, &s->event1};
  plat::Event* const second[] = {&s->stop, &s->event2};
  for (;;) {
    const plat::WaitAnyResult w = plat::Event::waitAny(first);
    if (w.status != plat::WaitStatus::Signaled) {
      notify(u"WARNING!", u"workerThreadProc woke up unexpectedly!");
      break;
    }
    if (w.index == 0) break;

    _KYNotificationInfo record;
    std::memcpy(&record, static_cast<const char*>(s->memory.data()) + 4, sizeof record);
    KYNotificationHandler handler;
    void* context;
    {
      std::lock_guard guard(s->handlerLock);
      handler = s->handler;
      context = s->context;
    }
    try {
      if (handler != nullptr) handler(context, &record);
    } catch (...) {
      // A handler's exception must not end the receiver or the process.
    }
    // Once the engine has given up on the round (Event1 reset), an
    // acknowledgement would count against the next round, and waiting for
    // the round's end could sleep through the next round's record when
    // that round has begun (Event2 reset) meanwhile: go straight back.
    if (s->event1.wait(0) != plat::WaitStatus::Signaled) continue;
    if (!s->ack.valid()) openAckEvent(*s);
    if (s->ack.valid() && s->ack.wait(0) == plat::WaitStatus::Signaled &&
        record.notificationType != Engine_Shutdown) {
      // Not cleared for this round: the engine dropped this process from its
      // table (it missed too many rounds) and does not count it. Registering
      // again puts it back; this round's count is not ours to change. (The
      // shutdown is acknowledged all the same: it may count every listener.)
      bool completed = false;
      ky_wire::Out<KYRpcOperation::rpcfnRegisterClient> out;
      callEngine<KYRpcOperation::rpcfnRegisterClient>({static_cast<std::int32_t>(getpid())}, out, &completed);
      plat::Event::waitAny(second);
      continue;
    }
    // Tells the engine that this very process acknowledged, before the
    // count says that someone did.
    if (s->ack.valid()) s->ack.set();
    if (s->memory.word32(0).fetch_sub(1) == 1) s->completion.set();
    plat::Event::waitAny(second);
  }
  std::lock_guard guard(s->doneLock);
  s->done = true;
  s->doneCv.notify_all();
}

bool waitDone(ReceiverState& s, unsigned ms) {
  std::unique_lock lk(s.doneLock);
  return s.doneCv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return s.done; });
}

// Stops the receiver. A handler that does not come back in two rounds is
// left to finish on its own (its state lives with the thread), so a handler
// that waits for the caller's thread can never deadlock unregistration.
void takeDown(const std::shared_ptr<ReceiverState>& s) {
  s->stop.set();
  if (std::this_thread::get_id() == s->threadId) return;  // called from the handler itself
  if (waitDone(*s, kReceiverStopWaitMs)) return;
  notify(u"CRITICAL ERROR!", u"Timeout wating for worker thread to terminate in KYUnregisterNotificationHandler");
  waitDone(*s, kReceiverStopWaitMs);
}

_KYStatus registerWithEngine(bool* completed) {
  ky_wire::Out<KYRpcOperation::rpcfnRegisterClient> out;
  return callEngine<KYRpcOperation::rpcfnRegisterClient>({static_cast<std::int32_t>(getpid())}, out, completed);
}

_KYStatus unregisterWithEngine() {
  ky_wire::Out<KYRpcOperation::rpcfnUnregisterClient> out;
  return callEngine<KYRpcOperation::rpcfnUnregisterClient>({static_cast<std::int32_t>(getpid())}, out);
}

}  // namespace

bool isRegistered() {
  std::lock_guard guard(registrationLock);
  return registered;
}

_KYStatus registerHandler(KYNotificationHandler handler, void* context) {
  if (handler == nullptr) return STATUS_INVALID_ARG;
  std::lock_guard guard(registrationLock);
  if (registered) {
    // The engine keeps one entry per process: keep the one receiver.
    std::lock_guard hg(receiver->handlerLock);
    receiver->handler = handler;
    receiver->context = context;
    return STATUS_OK;
  }

  auto s = std::make_shared<ReceiverState>();
  s->handler = handler;
  s->context = context;
  plat::ErrorCode rc = 0;
  auto memory = plat::SharedMemory::open(kNotificationMemoryName, rc);
  if (!memory) {
    report("OpenFileMapping failed with error %d (0x%x)!\n", rc);
    return STATUS_FAILED;
  }
  if (memory->size() < sizeof(KYNotificationMemory)) {
    report("MapViewOfFile failed with error %d (0x%x)!\n", plat::kErrorInvalidParameter);
    return STATUS_FAILED;
  }
  s->memory = std::move(*memory);
  const char16_t* const names[] = {kNotificationEvent1Name, kNotificationEvent2Name,
                                   kNotificationCompletionEventName};
  plat::Event* const slots[] = {&s->event1, &s->event2, &s->completion};
  for (int i = 0; i < 3; ++i) {
    auto event = plat::Event::open(names[i], rc);
    if (!event) {
      report("OpenEvent failed with error %d (0x%x)!\n", rc);
      return STATUS_FAILED;
    }
    *slots[i] = std::move(*event);
  }
  s->stop = plat::Event::createUnnamed(true, false);
  if (!s->stop.valid()) {
    report("CreateEvent failed with error %d (0x%x)!\n", plat::kErrorNotEnoughMemory);
    return STATUS_FAILED;
  }
  try {
    std::thread t(workerThreadProc, s);
    s->threadId = t.get_id();
    t.detach();
  } catch (const std::system_error& e) {
    report("CreateThread failed with error %d (0x%x)!\n", static_cast<plat::ErrorCode>(e.code().value()));
    return STATUS_FAILED;
  }

  bool completed = false;
  _KYStatus status = registerWithEngine(&completed);
  if (completed && status == STATUS_FAILED) {
    // The engine may still hold this process from a registration whose
    // unregistration never arrived: drop that entry once and try again.
    unregisterWithEngine();
    status = registerWithEngine(&completed);
  }
  if (status != STATUS_OK) {
    // A client told it is registered while it receives nothing is worse
    // than a failure it can see.
    takeDown(s);
    return status;
  }
  receiver = std::move(s);
  registered = true;
  return STATUS_OK;
}

_KYStatus unregisterHandler() {
  std::shared_ptr<ReceiverState> s;
  {
    std::lock_guard guard(registrationLock);
    if (!registered) return STATUS_OK;
    registered = false;
    s = std::move(receiver);
  }
  takeDown(s);
  return unregisterWithEngine();
}

}  // namespace client

KY_EXPORT _KYStatus KYRegisterNotificationHandler(KYNotificationHandler handler, void* context) {
  try {
    return client::registerHandler(handler, context);
  } catch (...) {
    return STATUS_FAILED;
  }
}

KY_EXPORT _KYStatus KYUnregisterNotificationHandler(KYNotificationHandler, void*) {
  try {
    return client::unregisterHandler();
  } catch (...) {
    return STATUS_FAILED;
  }
}
