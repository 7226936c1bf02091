#pragma once
// The engine core's one way into the log, so every entry carries the
// engine's group numbers and levels.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace engine {

enum LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

inline constexpr std::uint32_t kGroupHost = 21;
inline constexpr std::uint32_t kGroupClients = 24;
inline constexpr std::uint32_t kGroupStorage = 25;
inline constexpr std::uint32_t kGroupApply = 26;
inline constexpr std::uint32_t kGroupTexts = 27;
inline constexpr std::uint32_t kGroupModules = 31;

void engineLog(std::uint32_t group, int level, std::u16string_view text);
void engineLog(std::uint32_t group, int level, std::string_view utf8);

// Lets a test see every entry (and nothing else of the process's logging).
using LogObserver = std::function<void(std::uint32_t group, int level, const std::u16string& text)>;
void setLogObserver(LogObserver observer);

}  // namespace engine
