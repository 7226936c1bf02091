#pragma once
// Internal: the endpoint socket and length-prefixed frames over it.
// A frame is a 32-bit little-endian payload length, then the payload.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"

namespace plat::rpc_detail {

// Endpoint "\pipe\Name" (or "Name") -> run/rpc-<name>.sock and its lock file.
struct EndpointPaths {
  std::filesystem::path socket;
  std::filesystem::path lock;
};
bool endpointPaths(std::u16string_view endpoint, EndpointPaths& out);

// A socket address for a path of any length: long paths go through the
// folder's descriptor (sun_path is only 108 bytes).
class UnixAddress {
 public:
  explicit UnixAddress(const std::filesystem::path& path);
  ~UnixAddress();
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;
  bool ok() const { return ok_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t length() const { return len_; }

 private:
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int dirFd_ = -1;
  bool ok_ = false;
};

// Idle: no byte of a next frame came within the idle bound.
enum class FrameResult { Ok, Closed, TooLarge, Broken, Timeout, Idle };

class FrameSocket {
 public:
  explicit FrameSocket(int fd = -1) : fd_(fd) {}
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  int fd() const { return fd_; }
  void close();

  // Reads one frame. `idleMs` bounds the wait for its first byte and `bodyMs`
  // the rest (-1: no bound). Closed: the peer ended between frames.
  FrameResult read(std::vector<std::uint8_t>& payload, std::uint32_t maxBytes, int idleMs, int bodyMs);
  // Writes one frame made of the given parts. False when the peer is gone.
  bool write(std::span<const std::span<const std::uint8_t>> parts);
  bool write(std::span<const std::uint8_t> payload) {
    std::span<const std::uint8_t> parts[1] = {payload};
    return write(parts);
  }
  // Bytes already received but not yet read as a frame.
  bool hasBuffered() const { return rpos_ < rlen_; }

 private:
  // Ensures `n` bytes are buffered; false on end, error or time-out.
  FrameResult fill(std::size_t n, int timeoutMs, bool atBoundary);
  int fd_;
  long receiveWaitMs_ = -1;  // the socket's receive time-out now (-1: none)
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rlen_ = 0;
};

}  // namespace plat::rpc_detail
