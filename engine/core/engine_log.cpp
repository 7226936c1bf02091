/*
 * Sends each log entry to the process log and then to an optional observer; UTF-8 text is
 * converted first and takes the same path as UTF-16 text.
 */
#include "engine/core/engine_log.h"

#include <mutex>

#include "common/logging.h"
#include "platform/core/text.h"

namespace engine {
namespace {
std::mutex gObserverMutex;  // guards gObserver
LogObserver gObserver;

void forward(std::uint32_t group, int level, const std::u16string& text) {
  LogObserver observer;
  {
    // The lock covers the copy only, so an observer may itself log or replace the observer without
    // deadlocking.
    std::lock_guard<std::mutex> lock(gObserverMutex);
    observer = gObserver;
  }
  if (observer) observer(group, level, text);
}
}  // namespace

void engineLog(std::uint32_t group, int level, std::u16string_view text) {
  std::u16string owned(text);
  AddLogEntry(group, owned.c_str(), level);
  forward(group, level, owned);
}

void engineLog(std::uint32_t group, int level, std::string_view utf8) {
  engineLog(group, level, std::u16string_view(plat::toUtf16(utf8)));
}

void setLogObserver(LogObserver observer) {
  std::lock_guard<std::mutex> lock(gObserverMutex);
  gObserver = std::move(observer);
}

}  // namespace engine
