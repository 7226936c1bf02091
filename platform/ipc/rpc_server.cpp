#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ipc/rpc.h"
#include "platform/ipc/rpc_protocol.h"
#include "platform/ipc/rpc_socket.h"

namespace plat::rpc {

using rpc_detail::FrameResult;
using rpc_detail::FrameSocket;

namespace {

std::span<const std::uint8_t> asBytes(const std::uint32_t& v) {
  return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
}

void writeStatus(FrameSocket& s, std::uint32_t status) { s.write(asBytes(status)); }

}  // namespace

struct Connection {
  int fd = -1;  // owned by the connection thread; closed under Impl::mu
  bool inCall = false;
  bool finished = false;
  ucred peer{};
  std::thread thread;
};

struct Server::Impl {
  Impl(InterfaceId i, std::vector<Routine> r, ServerOptions o) : id(i), routines(std::move(r)), opt(o) {}

  const InterfaceId id;
  const std::vector<Routine> routines;
  const ServerOptions opt;

  enum class State { Idle, Listening, Stopping };

  // `mu` guards everything below; no routine runs while it is held.
  mutable std::mutex mu;
  std::condition_variable cv;
  rpc_detail::EndpointPaths paths;
  bool haveEndpoint = false;
  int lockFd = -1;   // flock held while we own the endpoint
  int listenFd = -1;
  int wake[2] = {-1, -1};
  State state = State::Idle;
  bool joining = false;
  bool acceptDone = true;
  std::thread acceptThread;
  std::list<std::unique_ptr<Connection>> conns;
  std::uint32_t activeCalls = 0;
  std::map<uid_t, std::uint32_t> connsPerUser;  // open connections of each user

  void acceptLoop();
  void serve(Connection* c);
  std::uint32_t dispatch(Connection* c, const std::vector<std::uint8_t>& payload, Writer& out);
  void reapFinished(std::vector<std::thread>& out);
};

Server::Server(InterfaceId id, std::vector<Routine> routines, ServerOptions options)
    : impl_(std::make_unique<Impl>(id, std::move(routines), options)) {}

Server::~Server() {
  stopListening();
  waitListen();
  std::lock_guard lk(impl_->mu);
  if (impl_->lockFd >= 0) ::close(impl_->lockFd);
}

ErrorCode Server::useEndpoint(std::u16string_view endpoint) {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (d.haveEndpoint) return kRpcDuplicateEndpoint;
  rpc_detail::EndpointPaths paths;
  if (!rpc_detail::endpointPaths(endpoint, paths)) return kErrorInvalidParameter;
  int fd = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno == EACCES ? kErrorAccessDenied : kErrorGenFailure;
  // The lock dies with its holder, so a crashed server never keeps the
  // endpoint from the next one.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return kRpcDuplicateEndpoint;
  }
  d.lockFd = fd;
  d.paths = paths;
  d.haveEndpoint = true;
  return kErrorSuccess;
}

ErrorCode Server::listen() {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (!d.haveEndpoint) return kRpcNoEndpoint;
  if (d.state != Impl::State::Idle) return kRpcAlreadyListening;

  ::unlink(d.paths.socket.c_str());  // left by a crashed server; we hold the endpoint
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorGenFailure;
  rpc_detail::UnixAddress addr(d.paths.socket);
  if (!addr.ok() || ::bind(fd, addr.addr(), addr.length()) != 0) {
    ErrorCode e = errno == EACCES ? kErrorAccessDenied : kErrorGenFailure;
    ::close(fd);
    return e;
  }
  // Every local user must be able to connect (0666); callers are then told
  // apart by their credentials from the socket, never by what they send.
  ::chmod(d.paths.socket.c_str(), 0666);
  if (::listen(fd, SOMAXCONN) != 0 || ::pipe2(d.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    ::unlink(d.paths.socket.c_str());
    return kErrorGenFailure;
  }
  d.listenFd = fd;
  d.state = Impl::State::Listening;
  d.acceptDone = false;
  d.acceptThread = std::thread([&d] { d.acceptLoop(); });
  return kErrorSuccess;
}

ErrorCode Server::stopListening() {
  Impl& d = *impl_;
  std::lock_guard lk(d.mu);
  if (d.state != Impl::State::Listening) return kRpcNotListening;
  d.state = Impl::State::Stopping;
  char b = 1;
  (void)!::write(d.wake[1], &b, 1);
  // Idle connections wake from their read and end; busy ones end after
  // their reply.
  for (auto& c : d.conns)
    if (!c->inCall && c->fd >= 0) ::shutdown(c->fd, SHUT_RD);
  d.cv.notify_all();
  return kErrorSuccess;
}

ErrorCode Server::waitListen() {
  Impl& d = *impl_;
  std::unique_lock lk(d.mu);
  if (d.state == Impl::State::Idle) return kRpcNotListening;
  if (d.joining) {
    d.cv.wait(lk, [&] { return d.state == Impl::State::Idle; });
    return kErrorSuccess;
  }
  d.cv.wait(lk, [&] {
    if (d.state != Impl::State::Stopping || !d.acceptDone) return false;
    for (auto& c : d.conns)
      if (!c->finished) return false;
    return true;
  });
  d.joining = true;
  std::vector<std::thread> threads;
  threads.push_back(std::move(d.acceptThread));
  for (auto& c : d.conns) threads.push_back(std::move(c->thread));
  lk.unlock();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  lk.lock();
  d.conns.clear();
  ::close(d.wake[0]);
  ::close(d.wake[1]);
  d.wake[0] = d.wake[1] = -1;
  d.joining = false;
  d.state = Impl::State::Idle;
  d.cv.notify_all();
  return kErrorSuccess;
}

bool Server::isListening() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state == Impl::State::Listening;
}

void Server::Impl::reapFinished(std::vector<std::thread>& out) {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->finished) {
      out.push_back(std::move((*it)->thread));
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Impl::acceptLoop() {
  for (;;) {
    pollfd pfd[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int pr = ::poll(pfd, 2, -1);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0 || pfd[1].revents) break;
    if (!(pfd[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        // Out of descriptors: back off rather than spin; calls in flight go on.
        pollfd w{wake[0], POLLIN, 0};
        ::poll(&w, 1, 50);
      }
      continue;
    }
    auto c = std::make_unique<Connection>();
    socklen_t len = sizeof c->peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c->peer, &len) != 0) {
      ::close(fd);
      continue;
    }
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      reapFinished(done);
      const uid_t uid = c->peer.uid;
      // Root and the server's own user are never held to the per-user bound.
      const bool bounded = uid != 0 && uid != ::geteuid();
      if (state != State::Listening) {
        ::close(fd);
      } else if (conns.size() >= opt.maxConnections ||
                 (bounded && connsPerUser[uid] >= opt.maxConnectionsPerUser)) {
        FrameSocket s(fd);
        writeStatus(s, kRpcServerTooBusy);
      } else {
        c->fd = fd;
        ++connsPerUser[uid];
        Connection* raw = c.get();
        conns.push_back(std::move(c));
        raw->thread = std::thread([this, raw] { serve(raw); });
      }
    }
    for (auto& t : done) t.join();
  }
  // No one new gets in: the name goes first, then the socket (connections
  // still in its backlog are refused).
  ::unlink(paths.socket.c_str());
  ::close(listenFd);
  std::lock_guard lk(mu);
  listenFd = -1;
  acceptDone = true;
  cv.notify_all();
}

std::uint32_t Server::Impl::dispatch(Connection* c, const std::vector<std::uint8_t>& payload, Writer& out) {
  Reader in(payload);
  std::uint32_t opnum = in.u32();
  if (!in.ok()) return kRpcBadStubData;
  if (opnum >= routines.size() || !routines[opnum]) return kRpcProcNumOutOfRange;
  CallContext ctx;
  ctx.opnum = opnum;
  ctx.pid = c->peer.pid;
  ctx.uid = c->peer.uid;
  ctx.gid = c->peer.gid;
  ErrorCode st;
  try {
    st = routines[opnum](ctx, in, out);
  } catch (...) {
    st = kRpcCallFailed;
  }
  if (st == kErrorSuccess && !in.ok()) st = kRpcBadStubData;
  return st;
}

void Server::Impl::serve(Connection* c) {
  FrameSocket s(c->fd);
  std::vector<std::uint8_t> frame;
  Writer out;
  bool bound = false;
  writeStatus(s, 0);
  if (s.read(frame, 64, opt.frameBodyTimeoutMs, opt.frameBodyTimeoutMs) == FrameResult::Ok) {
    Reader b(frame);
    std::uint32_t magic = b.u32();
    GUID uuid = b.guid();
    std::uint16_t major = b.u16();
    std::uint16_t minor = b.u16();
    if (b.done() && magic == rpc_detail::kBindMagic) {
      // Same interface and major version; the server may be newer in minor.
      bound = uuid == id.uuid && major == id.major && minor <= id.minor;
      writeStatus(s, bound ? 0 : kRpcUnknownInterface);
    } else {
      writeStatus(s, kRpcProtocolError);
    }
  }

  while (bound) {
    FrameResult r = s.read(frame, opt.maxFrameBytes, opt.idleTimeoutMs, opt.frameBodyTimeoutMs);
    // Idle for too long: closed without a word, as between two calls.
    if (r == FrameResult::Idle) break;
    if (r == FrameResult::TooLarge || r == FrameResult::Timeout) {
      // The stream cannot be resynchronised: answer and hang up.
      writeStatus(s, kRpcProtocolError);
      break;
    }
    if (r != FrameResult::Ok) break;
    {
      std::lock_guard lk(mu);
      if (state != State::Listening) {
        writeStatus(s, kRpcServerUnavailable);
        break;
      }
      if (activeCalls >= opt.maxCalls) {
        writeStatus(s, kRpcServerTooBusy);
        continue;
      }
      ++activeCalls;
      c->inCall = true;
    }
    out.clear();
    std::uint32_t status = dispatch(c, frame, out);
    bool sent;
    if (status == 0) {
      std::span<const std::uint8_t> parts[2] = {asBytes(status), std::span<const std::uint8_t>(out.buffer())};
      sent = s.write(parts);
    } else {
      sent = s.write(asBytes(status));
    }
    bool stop;
    {
      std::lock_guard lk(mu);
      --activeCalls;
      c->inCall = false;
      stop = state != State::Listening;
      // Only a stopping server has anyone waiting on the calls in flight.
      if (stop) cv.notify_all();
    }
    if (stop || !sent) break;
  }

  std::lock_guard lk(mu);
  s.close();
  c->fd = -1;
  if (auto it = connsPerUser.find(c->peer.uid); it != connsPerUser.end() && --it->second == 0) connsPerUser.erase(it);
  c->finished = true;
  cv.notify_all();
}

}  // namespace plat::rpc
