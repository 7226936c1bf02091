#pragma once
// The channel's way into the log: the system's logging library, plus an
// observer so tests can see the channel's own entries.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace engine::channel {

inline constexpr std::uint32_t kGroupClientTable = 22;
inline constexpr std::uint32_t kGroupChannelSetup = 24;
inline constexpr std::uint32_t kGroupBroadcast = 33;

void channelLog(std::uint32_t group, std::int32_t level, std::u16string_view text);
void channelLog(std::uint32_t group, std::int32_t level, std::string_view utf8);

using ChannelLogObserver = std::function<void(std::uint32_t group, std::int32_t level, const std::u16string& text)>;
// Replaces the observer; an empty function removes it.
void setChannelLogObserver(ChannelLogObserver observer);

}  // namespace engine::channel
