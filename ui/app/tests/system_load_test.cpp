// The readings behind the processor and memory meters.
#include <gtest/gtest.h>

#include "ui/app/system_load.h"

namespace {

using ui::CpuLoadWindow;
using ui::SystemTimes;

TEST(SystemLoad, ProcStatMapsToIdleKernelUser) {
  // user nice system idle iowait irq softirq steal
  const auto t = ui::ParseProcStat("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user, 12u);
  EXPECT_EQ(t->idle, 405u);
  EXPECT_EQ(t->kernel, 30u + 6 + 7 + 8 + 405);  // kernel time includes idle time
}

TEST(SystemLoad, MalformedProcStatIsNoReading) {
  for (const char* text : {"", "cpu0 1 2 3 4\n", "cpu 1 2 x 4 5\n", "cpu 1 2\n"}) {
    EXPECT_FALSE(ui::ParseProcStat(text)) << text;
  }
  EXPECT_TRUE(ui::ReadSystemTimes());
}

TEST(SystemLoad, MemoryLoadFromMeminfo) {
  EXPECT_EQ(ui::ParseMemoryLoad("MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n"), 75);
  EXPECT_EQ(ui::ParseMemoryLoad("MemTotal: 1000 kB\nMemFree: 400 kB\n"), 60);  // no MemAvailable
  EXPECT_FALSE(ui::ParseMemoryLoad("MemTotal: 0 kB\n"));
  EXPECT_FALSE(ui::ParseMemoryLoad("garbage\n"));
  const auto real = ui::ReadMemoryLoad();
  ASSERT_TRUE(real);
  EXPECT_GE(*real, 0);
  EXPECT_LE(*real, 100);
}

TEST(CpuLoadWindow, ReadsZeroUntilThreeSamplesThenOverTheOldestAndNewest) {
  CpuLoadWindow w;
  w.Add({100, 200, 100});
  EXPECT_EQ(w.Load(), 0);
  w.Add({150, 300, 150});
  EXPECT_EQ(w.Load(), 0);
  // Between the first and third: idle 100 of kernel 200 + user 200 -> 75%.
  w.Add({200, 400, 300});
  EXPECT_EQ(w.Count(), 3u);
  EXPECT_EQ(w.Load(), 75);
  // The window slides: now the second sample is the oldest.
  w.Add({200, 400, 400});  // idle 50 of kernel 100 + user 250 -> 85.7 -> 85
  EXPECT_EQ(w.Load(), 85);
}

TEST(CpuLoadWindow, NoTimePassedOrCountersResetReadsZero) {
  struct Case {
    const char* name;
    SystemTimes a, b, c;
  };
  const Case cases[] = {
      {"stood still", {5, 10, 10}, {5, 10, 10}, {5, 10, 10}},
      {"counters reset", {500, 1000, 1000}, {600, 1100, 1100}, {1, 2, 2}},
  };
  for (const Case& k : cases) {
    CpuLoadWindow w;
    w.Add(k.a);
    w.Add(k.b);
    w.Add(k.c);
    EXPECT_EQ(w.Load(), 0) << k.name;
  }
}

}  // namespace
