// The service side: dispatcher, control handler and status reports.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/service/service_control.h"
#include "platform/service/service_internal.h"

namespace plat::svc {

using namespace detail;

namespace {

struct QueuedEvent {
  std::uint32_t control = 0;
  std::uint32_t eventType = 0;
  std::vector<std::uint8_t> data;
};

// Oldest queued events give way beyond this many.
constexpr std::size_t kMaxQueued = 256;

// One per process, alive for the whole run of startServiceDispatcher.
struct Dispatcher {
  ~Dispatcher() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  std::u16string name;
  int wakeFd = -1;

  // Lock order: publishMu, then mu, then the record lock. publishMu keeps
  // the shared record in the order the reports were made.
  std::mutex publishMu;

  // `mu` guards everything below. Never held while a handler runs or the
  // record lock is taken.
  std::mutex mu;
  std::condition_variable mainEnded;
  StatusInfo status;
  HandlerExFunction handlerEx = nullptr;
  HandlerFunction handler = nullptr;
  void* context = nullptr;
  bool registered = false;
  bool mainDone = false;
  std::deque<QueuedEvent> queue;
};

// Guards g_dispatcher (the pointer, not the object); taken before any
// Dispatcher::publishMu or mu. Callers hold a reference, so a report that
// races with the end of the dispatcher still finds a live object.
std::mutex g_dispatcherMu;
std::shared_ptr<Dispatcher> g_dispatcher;

std::shared_ptr<Dispatcher> current() {
  std::lock_guard<std::mutex> lock(g_dispatcherMu);
  return g_dispatcher;
}

StatusHandle handleOf(Dispatcher* d) { return reinterpret_cast<StatusHandle>(d); }

void wake(Dispatcher* d) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(d->wakeFd, &one, sizeof one);
}

// Writes the status into the shared record, keeping the identity and the
// start arguments that the starter put there.
void publish(const std::u16string& name, const StatusInfo& status) {
  RecordLock lock(name);
  Record r = readRecord(name).value_or(Record{});
  r.status = status;
  r.identity = selfIdentity();
  r.ready = status.currentState != kStateStopped;
  writeRecord(name, r);
}

std::uint32_t callHandler(Dispatcher* d, std::uint32_t control, std::uint32_t eventType,
                          std::vector<std::uint8_t>& data) {
  HandlerExFunction ex;
  HandlerFunction plain;
  void* ctx;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    ex = d->handlerEx;
    plain = d->handler;
    ctx = d->context;
  }
  if (ex) return ex(control, eventType, data.empty() ? nullptr : data.data(), ctx);
  if (plain) {
    plain(control);
    return kErrorSuccess;
  }
  return kErrorServiceCannotAcceptCtrl;
}

// Delivers queued events that the service now accepts, oldest first.
void deliverQueued(Dispatcher* d) {
  for (;;) {
    QueuedEvent ev;
    {
      std::lock_guard<std::mutex> lock(d->mu);
      if (d->status.currentState == kStateStopped || !d->registered) return;
      auto it = d->queue.begin();
      for (; it != d->queue.end(); ++it)
        if (d->status.controlsAccepted & acceptBitFor(it->control)) break;
      if (it == d->queue.end()) return;
      ev = std::move(*it);
      d->queue.erase(it);
    }
    callHandler(d, ev.control, ev.eventType, ev.data);
  }
}

Reply handleRequest(Dispatcher* d, const RequestHeader& h, std::vector<std::uint8_t>& data) {
  Reply reply;
  bool deliver = false;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    const auto state = d->status.currentState;
    const auto mask = d->status.controlsAccepted;
    const auto bit = acceptBitFor(h.control);
    if (state == kStateStopped) {
      reply.result = kErrorServiceNotActive;
    } else if (isEventControl(h.control)) {
      if ((mask & bit) && d->registered && d->queue.empty()) {
        deliver = true;
      } else {
        // Kept until the service accepts it.
        if (d->queue.size() >= kMaxQueued) d->queue.pop_front();
        d->queue.push_back(QueuedEvent{h.control, h.eventType, data});
        reply.result = kErrorSuccess;
      }
    } else if (!d->registered || state == kStateStartPending || state == kStateStopPending) {
      reply.result = kErrorServiceCannotAcceptCtrl;
    } else if (bit != 0 && !(mask & bit)) {
      reply.result = kErrorServiceCannotAcceptCtrl;
    } else {
      deliver = true;
    }
  }
  if (deliver) {
    std::uint32_t r = callHandler(d, h.control, h.eventType, data);
    reply.result = (r == kErrorCallNotImplemented && h.control != kControlInterrogate) ? kErrorInvalidServiceControl
                   : r == kErrorCallNotImplemented                                  ? kErrorSuccess
                                                                                    : r;
  }
  std::lock_guard<std::mutex> lock(d->mu);
  reply.status = d->status;
  return reply;
}

void serveConnection(Dispatcher* d, int fd) {
  // Only root and the service's own user control it; others are dropped
  // before they can make the dispatcher wait for their request.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
  bool allowed = cred.uid == 0 || cred.uid == ::geteuid();
  RequestHeader h;
  if (!allowed || !recvAll(fd, &h, sizeof h, 5000) || h.magic != kRequestMagic) {
    if (!allowed) {
      Reply refused;
      refused.result = kErrorAccessDenied;
      sendAll(fd, &refused, sizeof refused);
    }
    return;
  }
  Reply reply;
  if (h.dataSize > kMaxEventData) {
    reply.result = kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(d->mu);
    reply.status = d->status;
  } else {
    std::vector<std::uint8_t> data(h.dataSize);
    if (h.dataSize && !recvAll(fd, data.data(), data.size(), 5000)) return;
    reply = handleRequest(d, h, data);
  }
  sendAll(fd, &reply, sizeof reply);
}

int listenOn(std::u16string_view name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sn = socketName(name);
  std::size_t n = std::min(sn.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sn.data(), n);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
  // A previous instance may still be on its way out; give it a moment.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 16) == 0) return fd;
      break;
    }
    if (errno != EADDRINUSE) break;
    ::usleep(10000);
  }
  ::close(fd);
  return -1;
}

}  // namespace

ErrorCode startServiceDispatcher(std::u16string_view name, ServiceMainFunction main) {
  if (!main || !validName(name)) return kErrorInvalidParameter;
  const char* env = std::getenv(kServiceEnv);
  if (!env || !equalsIgnoreCase(toUtf16(env), name)) return kErrorFailedServiceControllerConnect;
  std::optional<Record> record;
  {
    // The starter writes the record under this lock right after the spawn.
    RecordLock lock(name);
    record = readRecord(name);
  }
  if (!record || record->identity.pid != ::getpid() || record->status.currentState != kStateStartPending)
    return kErrorFailedServiceControllerConnect;
  {
    std::lock_guard<std::mutex> lock(g_dispatcherMu);
    if (g_dispatcher) return kErrorServiceAlreadyRunning;
  }

  // Shared with the main thread, which may outlive this call if it hangs.
  auto dp = std::make_shared<Dispatcher>();
  Dispatcher& d = *dp;
  d.name = std::u16string(name);
  d.status.serviceType = record->status.serviceType ? record->status.serviceType : kTypeOwnProcess;
  d.status.currentState = kStateStartPending;
  d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d.wakeFd < 0) return kErrorGenFailure;
  int listenFd = listenOn(name);
  if (listenFd < 0) return kErrorServiceAlreadyRunning;
  {
    std::lock_guard<std::mutex> lock(g_dispatcherMu);
    g_dispatcher = dp;
  }
  publish(d.name, d.status);  // ready: controls can come in

  std::vector<std::u16string> args = record->args.empty() ? std::vector<std::u16string>{d.name} : record->args;
  std::thread mainThread([dp, main = std::move(main), args] {
    main(args);
    std::lock_guard<std::mutex> lock(dp->mu);
    dp->mainDone = true;
    dp->mainEnded.notify_all();
    wake(dp.get());
  });

  for (;;) {
    bool stopped = false;
    bool mainDone = false;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      stopped = d.status.currentState == kStateStopped;
      mainDone = d.mainDone;
    }
    if (stopped) break;
    if (mainDone) {
      // The main returned without reporting stopped: the service has ended.
      std::lock_guard<std::mutex> order(d.publishMu);
      StatusInfo s;
      {
        std::lock_guard<std::mutex> lock(d.mu);
        d.status.currentState = kStateStopped;
        d.status.controlsAccepted = 0;
        d.status.checkPoint = 0;
        d.status.waitHint = 0;
        s = d.status;
      }
      publish(d.name, s);
      break;
    }
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {d.wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(d.wakeFd, &v, sizeof v);
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        serveConnection(&d, c);
        ::close(c);
      }
    }
    deliverQueued(&d);
  }
  ::close(listenFd);

  // Give the main a while to return after the stopped report; a main that
  // hangs is left to the end of the process.
  bool ended;
  {
    std::unique_lock<std::mutex> lock(d.mu);
    ended = d.mainEnded.wait_for(lock, std::chrono::seconds(30), [&d] { return d.mainDone; });
  }
  if (ended) {
    mainThread.join();
  } else {
    mainThread.detach();
  }
  {
    std::lock_guard<std::mutex> lock(g_dispatcherMu);
    g_dispatcher.reset();
  }
  finishPendingDelete(d.name);
  return kErrorSuccess;
}

StatusHandle registerServiceCtrlHandlerEx(std::u16string_view name, HandlerExFunction handler, void* context) {
  auto d = current();
  if (!d || !handler || !equalsIgnoreCase(d->name, name)) {
    setLastError(handler ? kErrorServiceDoesNotExist : kErrorInvalidParameter);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(d->mu);
    d->handlerEx = handler;
    d->handler = nullptr;
    d->context = context;
    d->registered = true;
  }
  wake(d.get());
  return handleOf(d.get());
}

StatusHandle registerServiceCtrlHandler(std::u16string_view name, HandlerFunction handler) {
  auto d = current();
  if (!d || !handler || !equalsIgnoreCase(d->name, name)) {
    setLastError(handler ? kErrorServiceDoesNotExist : kErrorInvalidParameter);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(d->mu);
    d->handler = handler;
    d->handlerEx = nullptr;
    d->context = nullptr;
    d->registered = true;
  }
  wake(d.get());
  return handleOf(d.get());
}

ErrorCode setServiceStatus(StatusHandle handle, const StatusInfo& status) {
  auto d = current();
  if (!d || handle != handleOf(d.get())) return kErrorInvalidHandle;
  if (status.currentState < kStateStopped || status.currentState > kStatePaused) return kErrorInvalidParameter;
  {
    std::lock_guard<std::mutex> order(d->publishMu);
    StatusInfo s;
    {
      std::lock_guard<std::mutex> lock(d->mu);
      d->status = status;
      s = d->status;
    }
    publish(d->name, s);
  }
  wake(d.get());
  return kErrorSuccess;
}

ErrorCode queueOwnEvent(std::uint32_t control, std::uint32_t eventType, std::span<const std::uint8_t> eventData) {
  if (!isEventControl(control) || eventData.size() > kMaxEventData) return kErrorInvalidParameter;
  auto d = current();
  if (!d) return kErrorInvalidHandle;
  {
    std::lock_guard<std::mutex> lock(d->mu);
    if (d->queue.size() >= kMaxQueued) d->queue.pop_front();
    d->queue.push_back(QueuedEvent{control, eventType, {eventData.begin(), eventData.end()}});
  }
  wake(d.get());
  return kErrorSuccess;
}

std::u16string currentServiceName() {
  auto d = current();
  return d ? d->name : std::u16string();
}

}  // namespace plat::svc
