#pragma once
// The client log "ClientProxyLog.txt": set up afresh at every connect call
// (the previous logs roll into three backups), written through the logging
// library compiled into this library.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace client {

inline constexpr std::uint32_t kGroupProxyInit = 1;
inline constexpr std::uint32_t kGroupProxyLocalization = 4;
inline constexpr std::int32_t kLevelError = 4;
inline constexpr char16_t kClientLogFileName[] = u"ClientProxyLog.txt";

// Reads PerUserFilePath, PerUserPath, LogLevel and LogGroup, then rolls and
// re-creates the log. Never fails the caller: without a usable folder the
// entries are lost.
void setUpClientLog();
// The log file the last set-up chose; empty before the first or when none.
std::filesystem::path clientLogPath();

// One ERROR entry of group PROXY_LOCALIZATION.
void logLocalization(std::u16string_view message);
// One ERROR entry of group PROXY_INIT (the default notifier's line).
void logClientMessage(std::u16string_view message);

}  // namespace client
