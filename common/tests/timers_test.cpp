/*
 * Runs the timers against the real clock: raw counters must not step back, a timer without a start
 * or a frequency must answer zero, and a known sleep must show in both timers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/timers.h"

namespace {

TEST(Timers, CountersNeverGoBackwards) {
  std::uint64_t lastTick = tickCount64();
  std::int64_t lastCounter = performanceCounter();
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t tick = tickCount64();
    const std::int64_t counter = performanceCounter();
    ASSERT_GE(tick, lastTick);
    ASSERT_GE(counter, lastCounter);
    lastTick = tick;
    lastCounter = counter;
  }
  EXPECT_EQ(performanceFrequency(), 1'000'000'000);
}

TEST(Timers, UnstartedOrUnconfiguredTimersAnswerZero) {
  WinTickCount ticks;
  EXPECT_EQ(ticks.Elapsed(), 0.0);
  WinQueryPerf perf;
  // Start has run here, so the zero can only come from the frequency check.
  perf.Start();
  EXPECT_EQ(perf.Elapsed(), 0.0) << "no frequency filled in";
}

TEST(Timers, ElapsedCoversAKnownWaitAndGrowsOnEachCall) {
  WinTickCount ticks;
  WinQueryPerf perf;
  perf.SetFrequency(performanceFrequency());
  WinTimer* timers[] = {&ticks, &perf};
  for (WinTimer* t : timers) t->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a lower bound only
  for (WinTimer* t : timers) {
    const double first = t->Elapsed();
    EXPECT_GE(first, 0.029);
    EXPECT_LT(first, 60.0);
    const double second = t->Elapsed();
    EXPECT_GE(second, first) << "each Elapsed stops the timer again";
  }
  // Stop answers raw counts: the same wait reads as 30 milliseconds here and 30'000'000
  // nanoseconds below.
  EXPECT_GE(ticks.Stop(), 30);
  EXPECT_GE(ticks.stop(), ticks.start());
  EXPECT_GE(perf.Stop(), 30'000'000);
}

}  // namespace
