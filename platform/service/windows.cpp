/*
 * Keeps a list of windows that separate processes can share, as one text file per window plus a
 * marker file for a requested close. Creation publishes a finished file under a free number, and
 * enumeration reads those files back. Posting a close leaves the marker, which the waiting side
 * polls for, and destruction clears both. When a display is set, enumeration and close requests
 * try X11 first and use the files only if that gives no result.
 */
#include "platform/service/windows.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/service/x_windows.h"

namespace plat::win {
namespace {

namespace fs = std::filesystem;

fs::path windowsDir() {
  const fs::path dir = systemRoot() / "windows";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path recordPath(std::uint64_t id) { return windowsDir() / (std::to_string(id) + ".win"); }
fs::path closePath(std::uint64_t id) { return windowsDir() / (std::to_string(id) + ".close"); }

bool parse(const fs::path& file, Window& w) {
  std::ifstream in(file);
  if (!in) return false;
  try {
    // The id comes from the file name alone, because createWindow writes the contents before it
    // knows the number. A stem or value that is not a number throws, and the caller then drops the
    // partly filled window.
    w.id = std::stoull(file.stem().string());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "pid") w.pid = static_cast<pid_t>(std::stol(value));
      else if (key == "parent") w.parent = std::stoull(value);
      else if (key == "visible") w.visible = value == "1";
      else if (key == "appwindow") w.appWindow = value == "1";
      else if (key == "sysmenu") w.sysMenu = value == "1";
      else if (key == "instance") w.instance = std::stoull(value);
      else if (key == "class") w.className = toUtf16(value);
      else if (key == "title") w.title = toUtf16(value);
    }
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

ErrorCode createWindow(Window& w) {
  // A line break in a title or class name would start a new key=value line in the record.
  const auto bad = [](const std::u16string& s) { return s.find_first_of(u"\r\n") != std::u16string::npos; };
  if (bad(w.className) || bad(w.title)) return kErrorInvalidParameter;
  std::ostringstream os;
  os << "pid=" << w.pid << "\nparent=" << w.parent << "\nvisible=" << (w.visible ? 1 : 0)
     << "\nappwindow=" << (w.appWindow ? 1 : 0) << "\nsysmenu=" << (w.sysMenu ? 1 : 0) << "\ninstance=" << w.instance
     << "\nclass=" << toUtf8(w.className) << "\ntitle=" << toUtf8(w.title) << "\n";
  const fs::path dir = windowsDir();
  // Process and thread both go into the name to keep creators apart, and without the ".win"
  // extension enumWindows passes over it.
  const fs::path temp = dir / (".new-" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  {
    std::ofstream out(temp, std::ios::trunc);
    out << os.str();
    if (!out.flush()) return kErrorGenFailure;
  }
  // Starts one past the highest listed id: with 3 and 7 present, 8 is tried first. The list is
  // only a hint, as another creator may take that number before the link.
  std::uint64_t next = 1;
  for (const auto& w2 : enumWindows()) next = std::max(next, w2.id + 1);
  // link() fails on an existing name, so two creators never share an id.
  for (int tries = 0; tries < 10000; ++tries, ++next) {
    if (::link(temp.c_str(), recordPath(next).c_str()) == 0) {
      std::error_code ec;
      // The record is now a second name for the same file, so removing the temporary one leaves it
      // intact.
      fs::remove(temp, ec);
      w.id = next;
      return kErrorSuccess;
    }
    if (errno != EEXIST) break;
  }
  std::error_code ec;
  fs::remove(temp, ec);
  return kErrorGenFailure;
}

// The marker has to go as well, since ids are reused: after 2 of {1, 2} is destroyed the next
// window may be 2 again, and a leftover marker would ask it to close at once.
ErrorCode destroyWindow(std::uint64_t id) {
  std::error_code ec;
  if (!fs::remove(recordPath(id), ec)) return kErrorFileNotFound;
  fs::remove(closePath(id), ec);
  return kErrorSuccess;
}

std::vector<Window> enumWindows() {
  if (x11::displaySet())
    if (auto x = x11::enumWindows()) return std::move(*x);
  std::vector<Window> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(windowsDir(), ec)) {
    if (e.path().extension() != ".win") continue;
    Window w;
    // A record destroyed since the directory was listed fails to open and is left out.
    if (parse(e.path(), w)) out.push_back(std::move(w));
  }
  std::sort(out.begin(), out.end(), [](const Window& a, const Window& b) { return a.id < b.id; });
  return out;
}

ErrorCode postCloseMessage(std::uint64_t id) {
  if (x11::displaySet())
    if (auto x = x11::postCloseMessage(id)) return *x;
  std::error_code ec;
  if (!fs::exists(recordPath(id), ec)) return kErrorFileNotFound;
  // Repeated requests only add lines to the same marker; what counts is that the file exists.
  std::ofstream out(closePath(id), std::ios::app);
  out << "close\n";
  return out.flush() ? kErrorSuccess : kErrorGenFailure;
}

// Looking does not consume the request, so it stays pending until destroyWindow removes the
// marker.
bool closeMessagePending(std::uint64_t id) {
  std::error_code ec;
  return fs::exists(closePath(id), ec);
}

ErrorCode waitForCloseMessage(std::uint64_t id, std::uint32_t timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Tested before the deadline, so a timeout of 0 still looks once.
    if (closeMessagePending(id)) return kErrorSuccess;
    if (std::chrono::steady_clock::now() >= end) return kErrorWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace plat::win
