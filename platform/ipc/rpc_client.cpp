#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/core/root.h"
#include "platform/ipc/rpc.h"
#include "platform/ipc/rpc_protocol.h"
#include "platform/ipc/rpc_socket.h"

namespace plat::rpc {

using rpc_detail::FrameResult;
using rpc_detail::FrameSocket;

namespace {

// Counts forks, so a binding notices it is in a child without asking the
// kernel for the pid on every call.
std::atomic<std::uint32_t> gForkGeneration{0};

std::uint32_t forkGeneration() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return gForkGeneration.load(std::memory_order_relaxed);
}

}  // namespace

struct Binding::Impl {
  InterfaceId id;
  BindingOptions opt;
  rpc_detail::EndpointPaths paths;
  bool pathsOk = false;

  // `mu` guards the pool; no call holds it while it talks to the server.
  std::mutex mu;
  std::vector<std::unique_ptr<FrameSocket>> idle;
  std::uint32_t generation = forkGeneration();

  std::unique_ptr<FrameSocket> take();
  void giveBack(std::unique_ptr<FrameSocket> s);
  void dropIdle() {
    std::lock_guard lk(mu);
    idle.clear();
  }
  std::unique_ptr<FrameSocket> connect(ErrorCode& error);
};

namespace {

bool readStatus(FrameSocket& s, std::uint32_t& status) {
  std::vector<std::uint8_t> frame;
  if (s.read(frame, 4, rpc_detail::kHandshakeTimeoutMs, rpc_detail::kHandshakeTimeoutMs) != FrameResult::Ok ||
      frame.size() != 4)
    return false;
  std::memcpy(&status, frame.data(), 4);
  return true;
}

// An idle connection with bytes waiting is out of step with the server.
// (One the server has closed is found on use: the call is then retried.)
bool stillUsable(const FrameSocket& s) { return !s.hasBuffered(); }

// The server must be one the system root trusts: root, the owner of the
// root folder, or ourselves. Anyone else who got hold of the socket's name
// could otherwise answer in the engine's place.
bool trustedServer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  struct stat st {};
  return ::stat(systemRoot().c_str(), &st) == 0 && st.st_uid == peer.uid;
}

}  // namespace

std::unique_ptr<FrameSocket> Binding::Impl::take() {
  std::lock_guard lk(mu);
  if (std::uint32_t g = forkGeneration(); g != generation) {
    // A forked child must not share its parent's connections: the server
    // would see the parent's credentials on them. (Clearing only closes the
    // child's copies of the descriptors.)
    idle.clear();
    generation = g;
  }
  while (!idle.empty()) {
    auto s = std::move(idle.back());
    idle.pop_back();
    if (stillUsable(*s)) return s;
  }
  return nullptr;
}

void Binding::Impl::giveBack(std::unique_ptr<FrameSocket> s) {
  std::lock_guard lk(mu);
  if (generation == forkGeneration() && idle.size() < opt.maxIdleConnections) idle.push_back(std::move(s));
}

std::unique_ptr<FrameSocket> Binding::Impl::connect(ErrorCode& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = kRpcServerUnavailable;
    return nullptr;
  }
  auto s = std::make_unique<FrameSocket>(fd);
  rpc_detail::UnixAddress addr(paths.socket);
  int rc;
  do {
    rc = addr.ok() ? ::connect(fd, addr.addr(), addr.length()) : (errno = ENOENT, -1);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = (errno == EACCES || errno == EPERM) ? kErrorAccessDenied
            : errno == EAGAIN                   ? kRpcServerTooBusy
                                                : kRpcServerUnavailable;
    return nullptr;
  }
  if (!trustedServer(fd)) {
    error = kErrorAccessDenied;
    return nullptr;
  }
  std::uint32_t status = 0;
  if (!readStatus(*s, status)) {
    error = kRpcServerUnavailable;
    return nullptr;
  }
  if (status != 0) {
    error = status;
    return nullptr;
  }
  Writer bind;
  bind.u32(rpc_detail::kBindMagic);
  bind.guid(id.uuid);
  bind.u16(id.major);
  bind.u16(id.minor);
  if (!s->write(std::span<const std::uint8_t>(bind.buffer())) || !readStatus(*s, status)) {
    error = kRpcServerUnavailable;
    return nullptr;
  }
  if (status != 0) {
    error = status;
    return nullptr;
  }
  error = kErrorSuccess;
  return s;
}

Binding::Binding(std::u16string_view endpoint, InterfaceId id, BindingOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->id = id;
  impl_->opt = options;
  impl_->pathsOk = rpc_detail::endpointPaths(endpoint, impl_->paths);
}

Binding::~Binding() = default;

void Binding::reset() { impl_->dropIdle(); }

ErrorCode Binding::call(std::uint32_t opnum, std::span<const std::uint8_t> request, std::vector<std::uint8_t>& reply) {
  Impl& d = *impl_;
  reply.clear();
  if (!d.pathsOk) return kRpcInvalidBinding;
  if (request.size() + 4 > d.opt.maxFrameBytes) return kRpcProtocolError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = d.take();
    bool fresh = false;
    if (!s) {
      ErrorCode e;
      s = d.connect(e);
      if (!s) return e;
      fresh = true;
    }
    std::span<const std::uint8_t> parts[2] = {
        {reinterpret_cast<const std::uint8_t*>(&opnum), sizeof opnum}, request};
    if (!s->write(parts)) {
      // Not delivered whole, so it did not run: one more try on a new
      // connection. The other pooled ones went with the same server.
      if (fresh) return kRpcCallFailedDne;
      d.dropIdle();
      continue;
    }
    FrameResult r = s->read(reply, d.opt.maxFrameBytes, -1, -1);
    if (r == FrameResult::TooLarge) {
      reply.clear();
      return kRpcProtocolError;
    }
    if (r == FrameResult::Closed && !fresh) {
      // A reused connection that the server closed before it read our
      // request (it had stopped listening, or ended): the server always
      // answers a request it has read before it closes, so the call did not
      // run. Only a server crashing in mid-call looks the same.
      d.dropIdle();
      continue;
    }
    if (r != FrameResult::Ok) {
      reply.clear();
      return kRpcCallFailed;
    }
    if (reply.size() < 4) {
      reply.clear();
      return kRpcProtocolError;
    }
    std::uint32_t status;
    std::memcpy(&status, reply.data(), 4);
    if (status != 0) {
      reply.clear();
      if (status != kRpcProtocolError && status != kRpcServerUnavailable) d.giveBack(std::move(s));
      return status;
    }
    reply.erase(reply.begin(), reply.begin() + 4);
    d.giveBack(std::move(s));
    return kErrorSuccess;
  }
  return kRpcCallFailedDne;
}

}  // namespace plat::rpc
