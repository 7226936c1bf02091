#pragma once
// Loopback TCP for tests and benchmarks that talk to a server of their own:
// ports are the kernel's pick, never a fixed one. Header only, so programs
// without the test framework can use it too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tamrel::test {

inline sockaddr_in loopbackAddress(int port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A loopback port nothing listens on now: the kernel's pick for port 0; 0 when none.
inline int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress();
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A socket connected to `port` on the loopback address, or -1. With a
// receive time-out, a server that never answers fails the caller instead of
// hanging it.
inline int connectLoopback(int port, int receiveTimeoutSeconds = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (receiveTimeoutSeconds > 0) {
    const timeval tv{receiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// Sends `request` on a fresh connection (10 s receive time-out) and answers
// everything the server sends back until it closes; "connect failed" when
// nothing listens.
inline std::string roundTrip(int port, const std::string& request) {
  const int fd = connectLoopback(port, 10);
  if (fd < 0) return "connect failed";
  [[maybe_unused]] const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return response;
}

}  // namespace tamrel::test
