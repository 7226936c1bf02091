/*
 * Hands each entry to the logging library first and then to an optional observer, converting UTF-8
 * text to UTF-16 on the way.
 */
#include "engine/channel/channel_log.h"

#include <mutex>

#include "common/logging.h"
#include "platform/core/text.h"

namespace engine::channel {

namespace {

// Never destroyed: the channel's destructor and its worker may log at exit.
std::mutex& observerLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

ChannelLogObserver& observer() {
  static ChannelLogObserver* o = new ChannelLogObserver;
  return *o;
}

}  // namespace

void channelLog(std::uint32_t group, std::int32_t level, std::u16string_view text) {
  // A string_view need not end in a zero, while AddLogEntry gets a bare pointer.
  std::u16string copy(text);
  AddLogEntry(group, copy.c_str(), level);
  ChannelLogObserver o;
  {
    std::lock_guard guard(observerLock());
    // Copied out so the observer runs without this lock held.
    o = observer();
  }
  if (o) o(group, level, copy);
}

void channelLog(std::uint32_t group, std::int32_t level, std::string_view utf8) {
  channelLog(group, level, plat::toUtf16(utf8));
}

void setChannelLogObserver(ChannelLogObserver o) {
  std::lock_guard guard(observerLock());
  observer() = std::move(o);
}

}  // namespace engine::channel
