#pragma once
// Top-level windows of the desktop. With an X server (DISPLAY set and
// reachable) enumWindows and postCloseMessage reach its windows (see
// x_windows.h). Without one the desktop is simulated: records under the
// system root that tests and programs create, list and close; "posting a
// close message" leaves a marker that the window's owner process can wait
// for. createWindow and the rest always work on the simulated desktop.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/errors.h"

namespace plat::win {

struct Window {
  std::uint64_t id = 0;      // given by createWindow
  pid_t pid = 0;             // owning process
  std::uint64_t parent = 0;  // parent or owner window, 0 for none
  bool visible = true;
  bool appWindow = false;    // shown on the task bar even when owned
  bool sysMenu = true;       // has a system menu
  std::uint64_t instance = 1;  // module instance of the window, 0 for none
  std::u16string className;
  std::u16string title;
};

// Adds the window; w.id receives its id. 87 for a text with a line break.
ErrorCode createWindow(Window& w);
// 2 for an unknown window.
ErrorCode destroyWindow(std::uint64_t id);
// Every window, in creation order.
std::vector<Window> enumWindows();
// Leaves a close request for the window without waiting; 2 for an unknown window.
ErrorCode postCloseMessage(std::uint64_t id);
bool closeMessagePending(std::uint64_t id);
// 0 once a close request is there, 258 after timeoutMs.
ErrorCode waitForCloseMessage(std::uint64_t id, std::uint32_t timeoutMs);

}  // namespace plat::win
