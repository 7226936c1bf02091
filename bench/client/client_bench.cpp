// The client library against the real engine program on a temporary
// system root: export round trips, notification latency between two client
// processes, activation until its notification arrives, and two activators
// side by side.
//   client_bench [benchmark flags]
//   client_bench --listener <ready file>   (the second client, started by the benchmark)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ky_client.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/service/process.h"
#include "tests/e2e/client/client_module.h"
#include "tests/e2e/client/engine_run.h"

namespace {

namespace fs = std::filesystem;
using namespace client_e2e;

constexpr char16_t kAckEvent[] = u"Global\\ClientBenchAcknowledged";

const GUID kProp0 = propertyOf(kModuleA, 0);

struct Setup {
  fs::path root;
  std::optional<EngineRun> engine;
  GUID copy{};  // a second profile, never active unless a benchmark makes it so
  bool ok = false;

  Setup() {
    char tmpl[] = "/tmp/client-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root = tmpl;
    setenv("TAMREL_ROOT", tmpl, 1);
    engine.emplace(root);
    if (std::getenv("CLIENT_BENCH_KEEP_ROOT") != nullptr)
      plat::reg::writeDword(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2", u"LogLevel", 0);
    if (!engine->start() || !engine->waitReady()) {
      std::fprintf(stderr, "the engine did not start; see %s\n", engine->outputFile().c_str());
      return;
    }
    if (KYInitializeTamrelEngine() != STATUS_OK) return;
    ok = KYDuplicateProfile(&GUID_TYPICAL_POWER_SAVINGS, &copy, u"Bench copy", u"") == STATUS_OK;
  }
  ~Setup() {
    KYUnregisterNotificationHandler(nullptr, nullptr);
    KYUninitializeTamrelEngine();
    if (engine) engine->stop();
    engine.reset();
    std::error_code ec;
    if (!root.empty() && std::getenv("CLIENT_BENCH_KEEP_ROOT") == nullptr) fs::remove_all(root, ec);
  }
};

Setup* setup = nullptr;

void BM_GetPropertyValue(benchmark::State& state) {
  _KYPropertyValue v{};
  for (auto _ : state) {
    if (KYGetPropertyValue(&setup->copy, &kModuleA, &kGroupA, &kProp0, KY_AC, &v) != STATUS_OK) {
      state.SkipWithError("get failed");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_GetPropertyValue)->UseRealTime();

// Every set changes the value (an unchanged value is not news), also
// across the runs a benchmark is made of.
std::uint32_t nextValue() {
  static std::uint32_t n = 0;
  n = (n + 1) % 1000;
  return n;
}

void BM_SetPropertyValue(benchmark::State& state) {
  for (auto _ : state) {
    const _KYPropertyValue v = makeUInt32Value(nextValue());
    if (KYSetPropertyValue(&setup->copy, &kModuleA, &kGroupA, &kProp0, KY_AC, &v) != STATUS_OK) {
      state.SkipWithError("set failed");
      break;
    }
  }
}
BENCHMARK(BM_SetPropertyValue)->UseRealTime();

// The floor of a set: the profile's file replaced as a crash-safe save does
// it (write a temporary file, fsync, rename, fsync the folder), with the size
// of the file the set above saves.
void BM_DurableSaveFloor(benchmark::State& state) {
  const fs::path folder = plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2" / "Profiles";
  std::error_code ec;
  const auto size = fs::file_size(folder / (guidToString(setup->copy) + ".xml"), ec);
  if (ec) {
    state.SkipWithError("no profile file");
    return;
  }
  const fs::path target = setup->root / "floor.xml";
  fs::path tmp = target;
  tmp += ".tmp";
  const std::string bytes(size, 'x');
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    const int dir = ::open(setup->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!ok) {
      state.SkipWithError("save failed");
      break;
    }
  }
  state.counters["file_bytes"] = benchmark::Counter(static_cast<double>(size));
}
BENCHMARK(BM_DurableSaveFloor)->UseRealTime();

// A value set here until the handler of a second client process has run
// (it answers through an event, which this process waits for).
void BM_NotificationLatency(benchmark::State& state) {
  plat::ErrorCode rc = 0;
  auto ack = plat::Event::create(kAckEvent, false, false, plat::ObjectAccess::Private, rc);
  const fs::path ready = setup->root / "listener.ready";
  std::error_code ec;
  fs::remove(ready, ec);  // left by an earlier run of this benchmark
  pid_t pid = 0;
  plat::SpawnOptions o;
  o.outputFile = setup->root / "listener.out";
  if (!ack || plat::spawnProcess(plat::selfExePath(), {"--listener", ready.string()}, o, &pid) != 0) {
    state.SkipWithError("no second client");
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The part after the set call returned: broadcast and the other handler.
  double deliverySeconds = 0;
  for (auto _ : state) {
    const _KYPropertyValue v = makeUInt32Value(nextValue());
    const bool set = KYSetPropertyValue(&setup->copy, &kModuleA, &kGroupA, &kProp0, KY_AC, &v) == STATUS_OK;
    const auto returned = std::chrono::steady_clock::now();
    if (!set || ack->wait(10000) != plat::WaitStatus::Signaled) {
      state.SkipWithError("no notification");
      break;
    }
    deliverySeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
  }
  state.counters["after_set_us"] =
      benchmark::Counter(deliverySeconds * 1e6 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
  ::kill(pid, SIGTERM);
  plat::waitProcess(pid, 10000);
}
BENCHMARK(BM_NotificationLatency)->UseRealTime();

struct ActiveWatch {
  std::mutex lock;
  std::condition_variable cv;
  GUID last{};
  std::uint64_t seen = 0;
  static void handler(void* self, const _KYNotificationInfo* info) {
    if (info->notificationType != ActiveProfileChanged) return;
    auto* w = static_cast<ActiveWatch*>(self);
    std::lock_guard guard(w->lock);
    w->last = info->profileGuid;
    ++w->seen;
    w->cv.notify_all();
  }
};

// Activation of a profile of 50 properties in 2 modules until its
// ActiveProfileChanged reaches this client.
void BM_ActivateProfile(benchmark::State& state) {
  ActiveWatch watch;
  if (KYRegisterNotificationHandler(&ActiveWatch::handler, &watch) != STATUS_OK) {
    state.SkipWithError("cannot register");
    return;
  }
  const GUID profiles[2] = {setup->copy, GUID_TYPICAL_POWER_SAVINGS};
  // Always the profile that is not active (re-activating is no change).
  GUID active{};
  KYGetActiveProfile(&active);
  for (auto _ : state) {
    const GUID target = active == profiles[0] ? profiles[1] : profiles[0];
    active = target;
    std::unique_lock lk(watch.lock);
    const std::uint64_t before = watch.seen;
    lk.unlock();
    if (KYSetActiveProfile(&target) != STATUS_OK) {
      state.SkipWithError("activation failed");
      break;
    }
    lk.lock();
    if (!watch.cv.wait_for(lk, std::chrono::seconds(10), [&] { return watch.seen > before && watch.last == target; })) {
      state.SkipWithError("no ActiveProfileChanged");
      break;
    }
  }
  KYUnregisterNotificationHandler(nullptr, nullptr);
}
BENCHMARK(BM_ActivateProfile)->UseRealTime();

// Two threads activating different profiles side by side: each call waits
// for the apply of its own scheme only. max_ms is the slowest single call
// (the shared-slot fault made some wait the full 25 s).
void BM_ActivateSideBySide(benchmark::State& state) {
  const GUID plans[2][2] = {{setup->copy, GUID_TYPICAL_POWER_SAVINGS}, {GUID_MIN_POWER_SAVINGS, GUID_MAX_POWER_SAVINGS}};
  const GUID* plan = plans[state.thread_index() % 2];
  double slowest = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (KYSetActiveProfile(&plan[i++ % 2]) != STATUS_OK) {
      state.SkipWithError("activation failed");
      break;
    }
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["max_ms"] = benchmark::Counter(slowest, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ActivateSideBySide)->Threads(2)->UseRealTime();

// ---- The second client --------------------------------------------------------

std::optional<plat::Event> listenerAck;

void listenerHandler(void*, const _KYNotificationInfo* info) {
  if (info->notificationType == PropertyValueChanged) listenerAck->set();
}

int runListener(const char* readyFile) {
  plat::ErrorCode rc = 0;
  listenerAck = plat::Event::open(kAckEvent, rc);
  if (!listenerAck) return 3;
  if (KYInitializeTamrelEngine() != STATUS_OK) return 4;
  if (KYRegisterNotificationHandler(&listenerHandler, nullptr) != STATUS_OK) return 5;
  std::ofstream(readyFile) << getpid() << '\n';
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  KYUnregisterNotificationHandler(nullptr, nullptr);
  KYUninitializeTamrelEngine();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--listener") == 0) return runListener(argv[2]);
  benchmark::Initialize(&argc, argv);
  Setup s;
  if (!s.ok) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  setup = &s;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
