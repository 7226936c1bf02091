/*
 * Turns the kernel's text counters into two percentages, processor load and memory load. Each Read
 * function loads its /proc file whole and hands the text to the matching Parse function, which
 * works on text alone and keeps no state. Memory load comes from a single reading, while processor
 * counters are running totals, so samples must go through CpuLoadWindow::Add before Load can
 * compare them.
 */
#include "ui/app/system_load.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ui {
namespace {

// Streams to the end instead of asking for a size, since /proc files report a length of zero. A
// file that opens but is empty gives an empty string, not nullopt.
std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole word must be digits that fit 64 bits: "12kB", an empty word and an overflowing number
// all fail.
bool parseNumber(std::string_view word, std::uint64_t& value) {
  const auto* end = word.data() + word.size();
  auto [p, ec] = std::from_chars(word.data(), end, value);
  return ec == std::errc() && p == end;
}

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<SystemTimes> ParseProcStat(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const auto w = words(line);
    // An exact match, so the per-core lines "cpu0", "cpu1" and so on are passed over.
    if (w.empty() || w[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal ...
    if (w.size() < 5) return std::nullopt;
    std::uint64_t v[8] = {};
    // Columns absent after idle stay zero. Those past the eighth are guest times, which user and
    // nice already include.
    const std::size_t n = std::min<std::size_t>(w.size() - 1, 8);
    for (std::size_t k = 0; k < n; ++k) {
      if (!parseNumber(w[k + 1], v[k])) return std::nullopt;
    }
    SystemTimes t;
    t.user = v[0] + v[1];
    t.idle = v[3] + v[4];
    // For "cpu 100 20 30 400 50 6 7 3", user is 120, idle 450 and kernel 46 + 450 = 496.
    t.kernel = v[2] + v[5] + v[6] + v[7] + t.idle;
    return t;
  }
  return std::nullopt;
}

std::optional<SystemTimes> ReadSystemTimes() {
  const auto text = slurp("/proc/stat");
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

std::optional<std::int32_t> ParseMemoryLoad(std::string_view text) {
  std::optional<std::uint64_t> total, available, free;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto w = words(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (w.size() < 2) continue;
    std::uint64_t v = 0;
    if (!parseNumber(w[1], v)) continue;
    if (w[0] == "MemTotal:") total = v;
    else if (w[0] == "MemAvailable:") available = v;
    else if (w[0] == "MemFree:") free = v;
  }
  if (!total || *total == 0) return std::nullopt;
  // Without MemAvailable the free figure stands in; with neither, the load reads 0.
  const std::uint64_t avail = available ? *available : (free ? *free : *total);
  if (avail >= *total) return 0;
  // Total 16000 and available 4000 give 12000 * 100 / 16000 = 75. The check above keeps the
  // unsigned subtraction from wrapping.
  return static_cast<std::int32_t>((*total - avail) * 100 / *total);
}

std::optional<std::int32_t> ReadMemoryLoad() {
  const auto text = slurp("/proc/meminfo");
  if (!text) return std::nullopt;
  return ParseMemoryLoad(*text);
}

void CpuLoadWindow::Add(const SystemTimes& sample) {
  if (count_ == samples_.size()) {
    // Shifts oldest first, so no sample is overwritten before it is copied: 1, 2, 3 plus 4 becomes
    // 2, 3, 4.
    samples_[0] = samples_[1];
    samples_[1] = samples_[2];
    samples_[2] = sample;
    return;
  }
  samples_[count_++] = sample;
}

std::int32_t CpuLoadWindow::Load() const {
  if (count_ < samples_.size()) return 0;
  const SystemTimes& a = samples_[0];
  const SystemTimes& b = samples_[2];
  // Counters that went backwards (a reset) or stood still give no reading.
  if (b.idle < a.idle || b.kernel < a.kernel || b.user < a.user) return 0;
  const double idle = static_cast<double>(b.idle - a.idle);
  // This is all elapsed time, idle included, because kernel contains idle. Growth of 60 idle, 80
  // kernel and 20 user gives 100 - 60 / 100 * 100 = 40.
  const double busy = static_cast<double>(b.kernel - a.kernel) + static_cast<double>(b.user - a.user);
  if (busy <= 0.0) return 0;
  const auto load = static_cast<std::int32_t>(100.0 - idle / busy * 100.0);
  // Idle growing by more than the total would give a negative load, which becomes 0 here.
  return std::clamp(load, 0, 100);
}

}  // namespace ui
