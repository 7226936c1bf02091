/*
 * Speaks the RPC framing by hand over a Unix stream socket: a 4-byte length in host byte order,
 * then that many payload bytes. The server talks first, so bind() takes its greeting frame before
 * sending the interface identity. After that, sendFrame() with a payload from request(), or
 * sendRaw() with arbitrary bytes, is followed by readStatus() for the answer. All of them share
 * fd_, which stays -1 when connecting fails.
 */
#include "platform/tests/ipc/raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/rpc_protocol.h"
#include "platform/ipc/rpc_socket.h"

namespace ipc_test {

RawClient::RawClient(std::u16string_view endpoint) {
  plat::rpc_detail::EndpointPaths paths;
  if (!plat::rpc_detail::endpointPaths(endpoint, paths)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  plat::rpc_detail::UnixAddress addr(paths.socket);
  if (fd >= 0 && addr.ok() && ::connect(fd, addr.addr(), addr.length()) == 0) {
    fd_ = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a stream may deliver fewer bytes than asked for. The 20 s limit applies to each
// wait, not to the whole read.
bool RawClient::readExact(void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) return false;
    ssize_t r = ::recv(fd_, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> RawClient::readFrame() {
  std::uint32_t len;
  // The cap of 1 << 24 bytes (16 MiB) is checked before the buffer is allocated.
  if (fd_ < 0 || !readExact(&len, 4) || len > (1u << 24)) return std::nullopt;
  std::vector<std::uint8_t> p(len);
  if (!readExact(p.data(), len)) return std::nullopt;
  return p;
}

std::optional<std::uint32_t> RawClient::readStatus() {
  auto f = readFrame();
  if (!f || f->size() < 4) return std::nullopt;
  std::uint32_t s;
  std::memcpy(&s, f->data(), 4);
  return s;
}

// A nonzero greeting is returned as the result and no bind is sent.
std::optional<std::uint32_t> RawClient::bind(const plat::rpc::InterfaceId& id) {
  auto greeting = readStatus();
  if (!greeting || *greeting != 0) return greeting;
  plat::rpc::Writer w;
  w.u32(plat::rpc_detail::kBindMagic);
  w.guid(id.uuid);
  w.u16(id.major);
  w.u16(id.minor);
  if (!sendFrame(w.buffer())) return std::nullopt;
  return readStatus();
}

bool RawClient::sendRaw(const std::vector<std::uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE that
  // would end the test process.
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::sendFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f(4);
  std::uint32_t len = static_cast<std::uint32_t>(payload.size());
  std::memcpy(f.data(), &len, 4);
  f.insert(f.end(), payload.begin(), payload.end());
  return sendRaw(f);
}

// Unread data makes this false, so take outstanding replies first. A reset counts as closed, just
// like an orderly end.
bool RawClient::closedByServer() {
  char c;
  pollfd pfd{fd_, POLLIN, 0};
  if (::poll(&pfd, 1, 20000) <= 0) return false;
  return ::recv(fd_, &c, 1, 0) <= 0;
}

std::vector<std::uint8_t> request(std::uint32_t opnum, const plat::rpc::Writer& args) {
  plat::rpc::Writer w;
  w.u32(opnum);
  w.bytes(args.buffer());
  return w.buffer();
}

}  // namespace ipc_test
