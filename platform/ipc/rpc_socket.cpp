/*
 * Turns an endpoint name into file paths, fits such a path into a Unix socket address, and moves
 * length-prefixed frames over a stream socket. `read` asks `fill` for the first byte, then the
 * length, then the whole frame, and copies the payload out. Bytes received beyond that frame stay
 * buffered between `rpos_` and `rlen_` for the next read. Writing bypasses that buffer and gathers
 * the length and the parts into as few sends as the kernel allows.
 */
#include "platform/ipc/rpc_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/ipc/object_name.h"

namespace plat::rpc_detail {

bool endpointPaths(std::u16string_view endpoint, EndpointPaths& out) {
  constexpr std::u16string_view kPipe = u"\\pipe\\";
  if (endpoint.size() >= kPipe.size() && equalsIgnoreCase(endpoint.substr(0, kPipe.size()), kPipe))
    endpoint = endpoint.substr(kPipe.size());
  // `\pipe\Foo` has become `Foo` here, while `\pipe\a\b` is refused for the backslash left after
  // the prefix.
  if (endpoint.empty() || endpoint.size() > 256 || endpoint.find(u'\\') != std::u16string_view::npos) return false;
  std::string stem = ipc_detail::encodeNamePart(endpoint);
  std::filesystem::path run = runDir();
  out.socket = run / ("rpc-" + stem + ".sock");
  out.lock = run / ("rpc-" + stem + ".lock");
  return true;
}

UnixAddress::UnixAddress(const std::filesystem::path& path) {
  addr_.sun_family = AF_UNIX;
  std::string p = path.string();
  if (p.size() >= sizeof(addr_.sun_path)) {
    // The /proc path below resolves through this descriptor, so the object must outlive the bind
    // or connect that uses it. A file name too long by itself still leaves `ok_` false.
    dirFd_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return;
    p = "/proc/self/fd/" + std::to_string(dirFd_) + "/" + path.filename().string();
    if (p.size() >= sizeof(addr_.sun_path)) return;
  }
  std::memcpy(addr_.sun_path, p.c_str(), p.size() + 1);
  len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  ok_ = true;
}

UnixAddress::~UnixAddress() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

FrameSocket::~FrameSocket() { close(); }

void FrameSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FrameResult FrameSocket::fill(std::size_t n, int timeoutMs, bool atBoundary) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // Moving the unread bytes to the front makes room for all `n`; a receive into no space would
  // return 0 and look like the peer's end.
  if (rpos_ > 0 && rlen_ - rpos_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rlen_ - rpos_);
    rlen_ -= rpos_;
    rpos_ = 0;
  }
  // Room for a typical frame and then some, so one receive usually takes a
  // whole frame.
  constexpr std::size_t kMinBuffer = 16 * 1024;
  if (rbuf_.size() < n || rbuf_.size() < kMinBuffer) rbuf_.resize(std::max(n, kMinBuffer));
  while (rlen_ - rpos_ < n) {
    // One receive that waits, bounded by the socket's receive time-out (a
    // poll before each receive costs a system call per frame); the time-out
    // is set again only when it is far from the time left.
    long wait = -1;
    if (timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return FrameResult::Timeout;
      wait = static_cast<long>(left);
    }
    // With 30000 ms set and 29000 left the setting stays, as 30000 is below 29000 + 1812; with
    // 20000 left it exceeds 20000 + 1250 and is set again.
    const bool far = wait < 0 ? receiveWaitMs_ >= 0
                              : receiveWaitMs_ < 0 || receiveWaitMs_ > wait + std::max(10L, wait / 16) ||
                                    receiveWaitMs_ < wait / 2;
    if (far) {
      timeval tv{};
      // A zero timeval means no time-out, as a `wait` of -1 needs.
      if (wait > 0) {
        tv.tv_sec = wait / 1000;
        tv.tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
      }
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return FrameResult::Broken;
      receiveWaitMs_ = wait;
    }
    ssize_t r = ::recv(fd_, rbuf_.data() + rlen_, rbuf_.size() - rlen_, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && timeoutMs >= 0) continue;  // the deadline decides
    // An end inside a frame is Broken: after a failed read, the client retries only on Closed.
    if (r == 0) return atBoundary && rlen_ == rpos_ ? FrameResult::Closed : FrameResult::Broken;
    if (r < 0) return atBoundary && rlen_ == rpos_ && errno == ECONNRESET ? FrameResult::Closed : FrameResult::Broken;
    rlen_ += static_cast<std::size_t>(r);
  }
  return FrameResult::Ok;
}

FrameResult FrameSocket::read(std::vector<std::uint8_t>& payload, std::uint32_t maxBytes, int idleMs, int bodyMs) {
  if (fd_ < 0) return FrameResult::Broken;
  if (FrameResult r = fill(1, idleMs, true); r != FrameResult::Ok) return r == FrameResult::Timeout ? FrameResult::Idle : r;
  if (FrameResult r = fill(4, bodyMs, false); r != FrameResult::Ok) return r;
  std::uint32_t len;
  std::memcpy(&len, rbuf_.data() + rpos_, 4);
  // Checked before the buffer grows to the length the peer claims. The frame is not skipped, so
  // the stream cannot be read further.
  if (len > maxBytes) return FrameResult::TooLarge;
  if (FrameResult r = fill(4 + static_cast<std::size_t>(len), bodyMs, false); r != FrameResult::Ok) return r;
  payload.assign(rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + 4),
                 rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_ + 4 + len));
  rpos_ += 4 + len;
  if (rpos_ == rlen_) rpos_ = rlen_ = 0;
  return FrameResult::Ok;
}

bool FrameSocket::write(std::span<const std::span<const std::uint8_t>> parts) {
  // Seven parts and the length prefix fill `iov`.
  if (fd_ < 0 || parts.size() > 7) return false;
  std::uint32_t len = 0;
  for (auto p : parts) len += static_cast<std::uint32_t>(p.size());
  iovec iov[8];
  iov[0] = {&len, 4};
  std::size_t n = 1;
  for (auto p : parts)
    if (!p.empty()) iov[n++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  std::size_t idx = 0;
  while (idx < n) {
    msghdr msg{};
    msg.msg_iov = iov + idx;
    msg.msg_iovlen = n - idx;
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // After a short send, resume mid-part: if 6 bytes of a 4-byte prefix and a 10-byte part went
    // out, the part restarts at offset 2 with 8 left.
    auto left = static_cast<std::size_t>(w);
    while (idx < n && left >= iov[idx].iov_len) left -= iov[idx++].iov_len;
    if (idx < n) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return true;
}

}  // namespace plat::rpc_detail
