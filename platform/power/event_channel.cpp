/*
 * Passes messages between processes through abstract Unix datagram sockets, using marker files as
 * the list of who listens. Starting a listener binds its socket, then writes the marker; a
 * broadcast rebuilds each address from the marker's file name and sends to it. On the receiving
 * side one thread checks messages and queues them, and another takes them out and runs the handler
 * with the mutex released. Both threads share the listener's State, and destruction ends them
 * through the stopping flag and the wake eventfd.
 */
#include "platform/power/event_channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "platform/core/root.h"

namespace plat::power_detail {

namespace {
namespace fs = std::filesystem;

fs::path topicDir(const std::string& topic) { return runDir() / topic; }

// The abstract address of the listener whose marker is `markerName`.
bool makeAddress(const std::string& topic, const std::string& markerName, sockaddr_un& addr, socklen_t& len) {
  // Sender and listener must build the same string, so the topic, marker and root tag together
  // decide who is reached.
  std::string name = "tamrel-" + rootTag() + "-" + topic + "-" + markerName;
  // The extra byte is the leading NUL; with the 108-byte sun_path of Linux, 107 bytes of name
  // still fit.
  if (name.size() + 1 > sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // leading NUL: abstract
  // The length ends at the last name byte, because in an abstract address each byte counted by len
  // is part of the name, trailing zeros too.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

std::string uniqueMarkerName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char buf[64];
  // The counter separates listeners within one process; the random part separates processes that
  // get the same pid at different times.
  std::snprintf(buf, sizeof buf, "%d-%u-%08x", static_cast<int>(::getpid()), counter.fetch_add(1), rd());
  return buf;
}

// Sends one datagram to one listener. Answers false when the listener is gone.
bool sendOne(int fd, const sockaddr_un& addr, socklen_t len, const ChannelMessage& m) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Only an absent peer counts as gone. Other connect errors answer true, so that the caller
    // keeps the marker.
    return !(errno == ECONNREFUSED || errno == ENOENT);
  }
  // True means "not known to be gone", not "delivered": after two full-queue waits of up to 200 ms
  // each, the message is dropped and the marker stays.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = ::send(fd, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && (errno == ECONNREFUSED || errno == ENOTCONN)) return false;
    if (n < 0 && errno == EAGAIN) {
      // A live listener with a full queue: give it a moment, never long.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 200);
      continue;
    }
    return true;
  }
  return true;
}

// Abstract sockets carry no file permissions: only the machine's owner,
// root and our own user may announce changes.
bool trustedUid(uid_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  struct stat st {};
  return ::stat(systemRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

// The kernel attaches the sender's credentials because start() sets SO_PASSCRED; a message without
// them is refused.
bool trusted(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      return trustedUid(cred.uid);
    }
  }
  return false;
}
}  // namespace

// Held by the listener and by both thread lambdas, so it outlives a listener that is destroyed
// inside its own handler.
struct EventListener::State {
  std::string topic;
  Handler handler;
  IdleHook idle;
  int idleMs = 0;
  std::string marker;
  int sock = -1;
  // An eventfd written once by the destructor; it ends the reader's poll, which has no timeout.
  int wake = -1;

  std::mutex mutex;  // guards queue and stopping
  std::condition_variable cv;
  std::deque<ChannelMessage> queue;
  bool stopping = false;

  std::thread reader;
  std::thread dispatcher;

  void readLoop() {
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake descriptor is looked at before the socket, so a steady flow of messages cannot
      // hold up shutdown.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        ChannelMessage m;
        iovec iov{&m, sizeof m};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(sock, &msg, MSG_DONTWAIT);
        // Short datagrams, a wrong magic and senders with other user ids are dropped silently, and
        // the loop goes on.
        if (n == static_cast<ssize_t>(sizeof m) && m.magic == kChannelMagic && trusted(msg)) {
          std::lock_guard lk(mutex);
          queue.push_back(m);
          cv.notify_one();
        }
      }
    }
  }

  void dispatchLoop() {
    std::unique_lock lk(mutex);
    for (;;) {
      if (idle && idleMs > 0) {
        // Each pass starts a new wait, so idle() runs only after idleMs without a message, and
        // again after each further quiet period.
        cv.wait_for(lk, std::chrono::milliseconds(idleMs), [&] { return stopping || !queue.empty(); });
      } else {
        cv.wait(lk, [&] { return stopping || !queue.empty(); });
      }
      // Tested before the queue: messages still waiting when the listener is destroyed are not
      // delivered.
      if (stopping) return;
      if (queue.empty()) {
        lk.unlock();
        idle();
        lk.lock();
        continue;
      }
      ChannelMessage m = queue.front();
      queue.pop_front();
      // The handler runs unlocked so that the reader can go on queueing. The message was copied
      // out first, since the queue may change meanwhile.
      lk.unlock();
      handler(m);
      lk.lock();
    }
  }
};

EventListener::EventListener(std::string topic, Handler handler, IdleHook idle, int idleMs)
    : state_(std::make_shared<State>()) {
  state_->topic = std::move(topic);
  state_->handler = std::move(handler);
  state_->idle = std::move(idle);
  state_->idleMs = idleMs;
}

ErrorCode EventListener::start() {
  State& s = *state_;
  // An open socket marks a started listener; a second call does nothing. The failure paths below
  // set sock back to -1, so start() can be tried again.
  if (s.sock >= 0) return kErrorSuccess;
  s.marker = uniqueMarkerName();
  sockaddr_un addr;
  socklen_t len;
  if (!makeAddress(s.topic, s.marker, addr, len)) return kErrorInvalidName;
  s.sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.sock < 0) return kErrorNotEnoughMemory;
  if (::bind(s.sock, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(s.sock);
    s.sock = -1;
    return kErrorAlreadyExists;
  }
  // Asks for 1 MiB of receive buffer to ride out bursts; the kernel may grant less.
  int big = 1 << 20;
  ::setsockopt(s.sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // Set before the marker appears, so messages from senders that found the marker carry
  // credentials.
  int on = 1;
  ::setsockopt(s.sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  std::error_code ec;
  // The marker comes after the bind. The other way round, a broadcast could find the marker, be
  // refused by the unbound address and delete it.
  fs::create_directories(topicDir(s.topic), ec);
  { std::ofstream(topicDir(s.topic) / s.marker); }
  if (!fs::exists(topicDir(s.topic) / s.marker) || s.wake < 0) {
    ::close(s.sock);
    s.sock = -1;
    if (s.wake >= 0) ::close(s.wake);
    s.wake = -1;
    return kErrorAccessDenied;
  }
  // Threads keep the state alive while they run.
  auto keep = state_;
  s.reader = std::thread([keep] { keep->readLoop(); });
  s.dispatcher = std::thread([keep] { keep->dispatchLoop(); });
  return kErrorSuccess;
}

EventListener::~EventListener() {
  State& s = *state_;
  if (s.sock < 0) return;
  std::error_code ec;
  // Removed first, so that later broadcasts no longer find this listener while it shuts down.
  fs::remove(topicDir(s.topic) / s.marker, ec);
  {
    // Setting the flag under the mutex keeps the dispatcher from missing the notify between
    // testing its condition and going to sleep.
    std::lock_guard lk(s.mutex);
    s.stopping = true;
  }
  s.cv.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(s.wake, &one, sizeof one);
  // The reader polls sock and wake, so it must have ended before they are closed.
  s.reader.join();
  // Destroyed from inside its own callback: the dispatcher ends on return.
  if (s.dispatcher.get_id() == std::this_thread::get_id())
    s.dispatcher.detach();
  else
    s.dispatcher.join();
  ::close(s.sock);
  ::close(s.wake);
}

// Uses the socket rather than pushing to the queue directly, so the message passes the same checks
// in readLoop as any other.
ErrorCode EventListener::sendToSelf(const ChannelMessage& message) {
  State& s = *state_;
  if (s.sock < 0) return kErrorInvalidHandle;
  sockaddr_un addr;
  socklen_t len;
  if (!makeAddress(s.topic, s.marker, addr, len)) return kErrorInvalidName;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorNotEnoughMemory;
  bool ok = sendOne(fd, addr, len, message);
  ::close(fd);
  return ok ? kErrorSuccess : kErrorBrokenPipe;
}

void broadcast(const std::string& topic, const ChannelMessage& message) {
  std::error_code ec;
  // A topic directory that cannot be read, as when no listener has started yet, means there is
  // nobody to tell.
  fs::directory_iterator it(topicDir(topic), ec);
  if (ec) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Collected here and removed after the loop, so the directory does not change under the
  // iterator.
  std::vector<fs::path> gone;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    sockaddr_un addr;
    socklen_t len;
    if (!makeAddress(topic, name, addr, len)) {
      gone.push_back(entry.path());
      continue;
    }
    if (!sendOne(fd, addr, len, message)) gone.push_back(entry.path());
    // Reconnecting a datagram socket to another peer is allowed; AF_UNSPEC
    // keeps a refused peer's error from sticking to the next send.
    sockaddr un{};
    un.sa_family = AF_UNSPEC;
    ::connect(fd, &un, sizeof un);
  }
  ::close(fd);
  for (const auto& p : gone) fs::remove(p, ec);
}

}  // namespace plat::power_detail
