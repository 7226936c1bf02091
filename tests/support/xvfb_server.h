#pragma once
// A private X server (Xvfb) for one test: it picks a free display itself
// and says which, so tests never take a fixed display or wait blindly.
// DISPLAY names it for this process and its children while it runs.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrel::test {

class XvfbServer {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH of screen 0.
  explicit XvfbServer(const std::string& screen = "320x240x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
  std::optional<std::string> previous_;
};

// Starts the tests' X client (tests/support/x_client.cpp) copied to
// `folder`/`programName`; waits until its window exists and answers its id
// (0 when it did not come up).
struct XClient {
  pid_t pid = 0;
  std::uint32_t window = 0;
};
XClient startXClient(const std::filesystem::path& folder, const std::string& programName, const std::string& cls,
                     const std::string& title, const std::string& mode);
// Sets the root window's _NET_CLIENT_LIST, as a window manager keeps it.
bool setClientList(const std::vector<std::uint32_t>& windows);
// Sends the X client's probe message to the window.
bool sendProbe(std::uint32_t window);

}  // namespace tamrel::test
