// A scheme switch and its delivery to every subscriber (the goal: all of
// them within 50 ms), and the reads the engine makes at start-up. Runs on a
// temporary system root of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/power/power.h"

namespace {

namespace pw = plat::power;

struct BenchRoot {
  BenchRoot() {
    char tmpl[] = "/tmp/tamrel-bench-XXXXXX";
    path = mkdtemp(tmpl);
    setenv("TAMREL_ROOT", path.c_str(), 1);
    pw::setSupplyMode(pw::SupplyMode::Simulated);
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Switch the active scheme and wait until every subscriber has it.
void BM_SchemeSwitchDelivered(benchmark::State& state) {
  BenchRoot root;
  const int n = static_cast<int>(state.range(0));
  std::mutex m;
  std::condition_variable cv;
  int delivered = 0;
  std::vector<std::unique_ptr<pw::PowerSubscriber>> subs;
  for (int i = 0; i < n; ++i) {
    subs.push_back(std::make_unique<pw::PowerSubscriber>([&](std::uint32_t type, const pw::PowerBroadcastSetting* s) {
      if (type != pw::kPbtPowerSettingChange || !s || !(s->PowerSetting == pw::kActivePowerScheme)) return;
      std::lock_guard lk(m);
      ++delivered;
      cv.notify_all();
    }));
    subs.back()->start();
    subs.back()->registerSetting(pw::kActivePowerScheme);
  }
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return delivered == n; });
  }
  bool high = false;
  for (auto _ : state) {
    {
      std::lock_guard lk(m);
      delivered = 0;
    }
    high = !high;
    pw::setActiveScheme(high ? pw::kSchemeHighPerformance : pw::kSchemeBalanced);
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return delivered == n; });
  }
}
BENCHMARK(BM_SchemeSwitchDelivered)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The size probe and read of a scheme name, as the profile code makes them.
void BM_ReadSchemeName(benchmark::State& state) {
  BenchRoot root;
  std::uint8_t buf[256];
  for (auto _ : state) {
    std::uint32_t size = sizeof buf;
    benchmark::DoNotOptimize(pw::readFriendlyName(&pw::kSchemeBalanced, nullptr, nullptr, buf, &size));
  }
}
BENCHMARK(BM_ReadSchemeName)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
