#pragma once
// Readings behind the main dialog's gauges: processor times from
// /proc/stat, memory load from /proc/meminfo, and the sliding window of
// three processor samples the processor meter is computed over.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ui {

// System times in clock ticks. Kernel time includes idle time.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// The aggregate "cpu" line of /proc/stat; nullopt when it is missing or malformed.
std::optional<SystemTimes> ParseProcStat(std::string_view text);
std::optional<SystemTimes> ReadSystemTimes();

// Percent of physical memory in use (0..100) from /proc/meminfo text.
std::optional<std::int32_t> ParseMemoryLoad(std::string_view text);
std::optional<std::int32_t> ReadMemoryLoad();

// The last three samples, oldest first. The load is measured between the
// oldest and the newest, so it reads 0 until three samples are held.
class CpuLoadWindow {
 public:
  void Add(const SystemTimes& sample);
  std::size_t Count() const { return count_; }
  // 0..100; 0 with fewer than three samples or when no time passed.
  std::int32_t Load() const;

 private:
  std::array<SystemTimes, 3> samples_{};
  std::size_t count_ = 0;
};

}  // namespace ui
