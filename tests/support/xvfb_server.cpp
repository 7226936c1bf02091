/*
 * Runs a private Xvfb and drives X clients on it. The constructor forks the server, reads the
 * display number it picks from a pipe and puts it in DISPLAY; the destructor undoes both. The free
 * functions connect through DISPLAY, as does the client that startXClient() launches, so they
 * reach the private server only while an XvfbServer is alive.
 */
#include "tests/support/xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/service/process.h"
#include "tests/support/temp_root.h"
#include "tests/support/xcb_connection.h"

namespace tamrel::test {

namespace fs = std::filesystem;

XvfbServer::XvfbServer(const std::string& screen) {
  if (const char* d = std::getenv("DISPLAY")) previous_ = d;
  int fds[2];
  // Both ends close on exec; the child passes on a dup() of the write end, which does not inherit
  // that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The write end stays open across exec: Xvfb writes its display number there.
    const int out = ::dup(fds[1]);
    const std::string fd = std::to_string(out);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", screen.c_str(),
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return;
  }
  // Set before the wait, so the destructor stops and reaps the server even when no display number
  // ever arrives.
  pid_ = pid;
  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll just tries again until the 30 seconds are over.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    // The parent has closed its own write end, so a server that exits early shows up as end of
    // file here instead of using up the whole wait.
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
    // The number can arrive in pieces; only the newline tells that it is complete.
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // DISPLAY stays as it was, and running() answers false because display_ is empty.
  if (number.empty()) return;
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

XvfbServer::~XvfbServer() {
  // An empty previous_ means DISPLAY was not set before, so it is removed rather than set to an
  // empty text.
  if (previous_) ::setenv("DISPLAY", previous_->c_str(), 1);
  else ::unsetenv("DISPLAY");
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

XClient startXClient(const fs::path& folder, const std::string& programName, const std::string& cls,
                     const std::string& title, const std::string& mode) {
  XClient out;
  fs::create_directories(folder);
  const fs::path program = folder / programName;
  fs::copy_file(testBinDir() / "test_x_client", program, fs::copy_options::overwrite_existing);
  const fs::path ready = folder / (programName + ".ready");
  // A file left by an earlier run would be read as the new client's window id.
  fs::remove(ready);
  if (plat::spawnProcess(program, {cls, title, mode, ready.string()}, {}, &out.pid) != plat::kErrorSuccess) return {};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(ready);
    // The client renames a finished file into place, so a successful read is never half an id.
    if (in >> out.window) return out;
    if (!plat::processIdentity(out.pid)) break;  // it ended without a window
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pid is kept, so the caller can still deal with a client that is running without a reported
  // window.
  out.window = 0;
  return out;
}

namespace {
template <typename F>
bool withConnection(F f) {
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
  if (c == nullptr || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return false;
  }
  f(c, screenOf(c, screenNumber)->root);
  // The reply comes only after the server has handled the requests before it; disconnecting at
  // once could drop requests still in the buffer. The result tells that the connection was made,
  // not that the requests succeeded.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return true;
}
}  // namespace

bool setClientList(const std::vector<std::uint32_t>& windows) {
  return withConnection([&](xcb_connection_t* c, xcb_window_t root) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, internAtom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows.size()), windows.data());
  });
}

bool sendProbe(std::uint32_t window) {
  return withConnection([&](xcb_connection_t* c, xcb_window_t) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = window;
    e.type = internAtom(c, "TAMREL_TEST_PROBE");
    // With an empty event mask the server delivers to the client that created the window, which
    // here has selected no events.
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
  });
}

}  // namespace tamrel::test
