#pragma once
// Interval timers over the system's monotonic clock: a millisecond tick
// count and a high-resolution counter. A timer belongs to one thread.
#include <cstdint>

class WinTimer {
 public:
  virtual ~WinTimer() = default;
  virtual std::int64_t Start() = 0;
  // Stops the timer again on every call and answers the counts since Start.
  virtual std::int64_t Stop() = 0;
  // Seconds since Start; 0.0 while the timer cannot measure.
  virtual double Elapsed() = 0;
};

// Milliseconds since boot on the monotonic clock; never goes backwards.
std::uint64_t tickCount64();
// Monotonic high-resolution counter and its counts per second.
std::int64_t performanceCounter();
std::int64_t performanceFrequency();

class WinTickCount : public WinTimer {
 public:
  std::int64_t Start() override;
  std::int64_t Stop() override;
  double Elapsed() override;

  std::uint64_t start() const { return start_; }
  std::uint64_t stop() const { return stop_; }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t stop_ = 0;
};

class WinQueryPerf : public WinTimer {
 public:
  // The user fills the frequency (performanceFrequency()) before use.
  void SetFrequency(std::int64_t frequency) { frequency_ = frequency; }
  std::int64_t frequency() const { return frequency_; }

  std::int64_t Start() override;
  std::int64_t Stop() override;
  double Elapsed() override;

 private:
  std::int64_t frequency_ = 0;
  std::int64_t start_ = 0;
  std::int64_t stop_ = 0;
};
