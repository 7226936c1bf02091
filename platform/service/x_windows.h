#pragma once
// Top-level windows of an X server (the display named by DISPLAY), in the
// terms of windows.h: the EWMH client list of the window manager, the other
// children of the root window (hidden ones included), their owning process
// (_NET_WM_PID), and close requests (WM_DELETE_WINDOW, else _NET_CLOSE_WINDOW
// to the window manager).
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/errors.h"
#include "platform/service/windows.h"

namespace plat::win::x11 {

// Whether DISPLAY names a display at all.
bool displaySet();

// nullopt when DISPLAY is unset or the server cannot be reached.
std::optional<std::vector<Window>> enumWindows();
// 2 for a window the server does not know; nullopt when there is no server.
std::optional<ErrorCode> postCloseMessage(std::uint64_t id);

}  // namespace plat::win::x11
