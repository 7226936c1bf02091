/*
 * Reads one steady clock in two units, milliseconds for WinTickCount and nanoseconds for
 * WinQueryPerf. Each timer stores a reading at Start, and Stop subtracts it from a new one.
 * Elapsed goes through Stop, so it also moves the stored stop reading.
 */
#include "common/timers.h"

#include <chrono>

namespace {
// steady_clock is CLOCK_MONOTONIC on Linux: counted from boot, unaffected by
// changes of the wall clock.
using Clock = std::chrono::steady_clock;
}  // namespace

std::uint64_t tickCount64() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(ms.count());
}

std::int64_t performanceCounter() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  return static_cast<std::int64_t>(ns.count());
}

std::int64_t performanceFrequency() { return 1'000'000'000; }

std::int64_t WinTickCount::Start() {
  start_ = tickCount64();
  return static_cast<std::int64_t>(start_);
}

std::int64_t WinTickCount::Stop() {
  stop_ = tickCount64();
  return static_cast<std::int64_t>(stop_ - start_);
}

double WinTickCount::Elapsed() {
  // Zero doubles as the mark for a timer not started.
  if (start_ == 0) return 0.0;
  return static_cast<double>(static_cast<std::uint64_t>(Stop())) / 1000.0;
}

std::int64_t WinQueryPerf::Start() {
  start_ = performanceCounter();
  return start_;
}

std::int64_t WinQueryPerf::Stop() {
  stop_ = performanceCounter();
  return stop_ - start_;
}

double WinQueryPerf::Elapsed() {
  // Keeps the division from a zero divisor; 30'000'000 counts at 1'000'000'000 per second give
  // 0.03.
  if (frequency_ == 0) return 0.0;
  return static_cast<double>(Stop()) / static_cast<double>(frequency_);
}
