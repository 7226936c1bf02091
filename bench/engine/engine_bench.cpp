// The engine program with the shipped modules and the client tests' module
// (two modules of 25 properties) on a temporary system root
// holding N profiles (the three built-in schemes and N - 3 copies), each
// measure beside its floor from the same run:
//   BM_EngineStart/N       program start until ServiceStatus is 0; counters
//                          rss_bytes_per_profile (resident memory then, less
//                          that of a start with the 3 built-in profiles, per
//                          added profile; at N = 3 the whole resident memory
//                          per profile) and file_bytes_per_profile
//   BM_EngineStartFloor/N  parsing the same N profile files with pugixml
//   BM_ListProfiles/N      a client reading every profile's info by index
//   BM_ListFloor/N         N raw socket round trips of the same frame sizes
//   engine_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ky_client.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "tests/support/engine_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char16_t kEngineKey[] = u"Software\\ORV\\TamrelUtility2";
constexpr std::int64_t kBuiltInProfiles = 3;
// GetProfileInfoByIndex on the wire: length, operation and index out;
// length, call status, status and the record back.
constexpr std::size_t kListRequestBytes = 4 + 4 + 4;
constexpr std::size_t kListReplyBytes = 4 + 4 + 4 + sizeof(_KYProfileInfo);

std::vector<fs::path> shippedModules() {
  std::vector<fs::path> out;
  std::string list = TAMREL_BENCH_MODULES;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the process runs (a child that ended is a zombie until reaped).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// One root for the whole run; the number of copies is changed between
// benchmarks with the engine running.
struct Bench {
  fs::path root;
  std::optional<tamrel::test::EngineProcess> engine;
  std::vector<GUID> copies;
  bool connected = false;
  std::optional<long> baselineRss;

  bool make() {
    char tmpl[] = "/tmp/engine-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    root = tmpl;
    setenv("TAMREL_ROOT", tmpl, 1);
    engine.emplace(root, fs::path(TAMREL_BENCH_ENGINE), shippedModules());
    return true;
  }
  ~Bench() {
    disconnect();
    if (engine) engine->stop();
    engine.reset();
    std::error_code ec;
    if (!root.empty() && std::getenv("ENGINE_BENCH_KEEP_ROOT") == nullptr) fs::remove_all(root, ec);
  }

  fs::path profilesFolder() const {
    return plat::knownFolder(plat::KnownFolder::ProgramData) / "ORV" / "TamrelUtility2" / "Profiles";
  }

  // Starts the engine and waits until it reports running.
  bool start() {
    plat::reg::writeDword(plat::reg::Hive::Machine, kEngineKey, u"ServiceStatus", 1);
    if (!engine->start()) return fail("the engine program did not start");
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while (plat::reg::readDword(plat::reg::Hive::Machine, kEngineKey, u"ServiceStatus") != 0u) {
      const bool ended = !running(engine->pid());
      if (ended || Clock::now() > limit) {
        const auto status = plat::reg::readDword(plat::reg::Hive::Machine, kEngineKey, u"ServiceStatus");
        fail(std::string(ended ? "the engine ended" : "the engine runs") + " without ServiceStatus 0 (it is " +
             (status ? std::to_string(*status) : std::string("missing")) + "); see " +
             (engine->folder() / "engine.out").string());
        engine->kill();
        // The next benchmark starts the program afresh.
        engine.emplace(root, fs::path(TAMREL_BENCH_ENGINE), shippedModules());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }

  void stop() {
    disconnect();
    engine->stop();
  }

  bool connect() {
    if (connected) return true;
    if (!engine->waitReady()) return fail("the engine did not become ready");
    const _KYStatus s = KYInitializeTamrelEngine();
    connected = s == STATUS_OK;
    return connected || fail("no connection, status " + std::to_string(s));
  }
  // What went wrong last, for the benchmark's error.
  std::string error;
  bool fail(std::string what) {
    error = std::move(what);
    return false;
  }
  void disconnect() {
    if (connected) KYUninitializeTamrelEngine();
    connected = false;
  }

  long rss() const {
    std::ifstream in("/proc/" + std::to_string(engine->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;  // kB
    return 0;
  }

  // Brings the engine (left running) to `n` profiles.
  bool ensureProfiles(std::int64_t n) {
    if (engine->pid() <= 0 && !start()) return false;
    if (!connect()) return false;
    while (kBuiltInProfiles + static_cast<std::int64_t>(copies.size()) < n) {
      GUID copy{};
      const std::u16string name = u"Bench copy " + std::u16string(1, u'A' + copies.size() % 26);
      const _KYStatus s =
          KYDuplicateProfile(&GUID_TYPICAL_POWER_SAVINGS, &copy, name.c_str(), u"A copy made by the benchmark");
      if (s != STATUS_OK) return fail("duplicate failed, status " + std::to_string(s));
      copies.push_back(copy);
    }
    while (kBuiltInProfiles + static_cast<std::int64_t>(copies.size()) > n) {
      const _KYStatus s = KYDeleteProfile(&copies.back());
      if (s != STATUS_OK) return fail("delete failed, status " + std::to_string(s));
      copies.pop_back();
    }
    std::int32_t count = 0;
    const _KYStatus s = KYGetProfileCount(&count);
    if (s != STATUS_OK || count != n)
      return fail("count " + std::to_string(count) + ", status " + std::to_string(s) + ", not " + std::to_string(n));
    return true;
  }

  std::vector<fs::path> profileFiles() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profilesFolder(), ec))
      if (e.path().extension() == ".xml") out.push_back(e.path());
    return out;
  }
};

Bench* bench = nullptr;

void BM_EngineStart(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  if (!bench->baselineRss) {
    if (!bench->ensureProfiles(kBuiltInProfiles)) {
      state.SkipWithError(bench->error.c_str());
      return;
    }
    bench->stop();
    if (!bench->start()) {
      state.SkipWithError(bench->error.c_str());
      return;
    }
    bench->baselineRss = bench->rss();
  }
  if (!bench->ensureProfiles(n)) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  bench->stop();
  long rss = 0;
  for (auto _ : state) {
    if (!bench->start()) {
      state.SkipWithError(bench->error.c_str());
      break;
    }
    state.PauseTiming();
    rss = bench->rss();
    bench->stop();
    state.ResumeTiming();
  }
  std::uintmax_t fileBytes = 0;
  const auto files = bench->profileFiles();
  for (const auto& f : files) fileBytes += fs::file_size(f);
  const double perProfileRss = n > kBuiltInProfiles
                                   ? static_cast<double>(rss - *bench->baselineRss) / static_cast<double>(n - kBuiltInProfiles)
                                   : static_cast<double>(rss) / static_cast<double>(n);
  state.counters["rss_bytes_per_profile"] = benchmark::Counter(perProfileRss);
  state.counters["file_bytes_per_profile"] =
      benchmark::Counter(files.empty() ? 0.0 : static_cast<double>(fileBytes) / static_cast<double>(files.size()));
  state.counters["profile_files"] = benchmark::Counter(static_cast<double>(files.size()));
}

void BM_EngineStartFloor(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  if (!bench->ensureProfiles(n)) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  const auto files = bench->profileFiles();
  if (static_cast<std::int64_t>(files.size()) != n) {
    state.SkipWithError("profile files missing");
    return;
  }
  for (auto _ : state) {
    for (const auto& f : files) {
      pugi::xml_document doc;
      if (!doc.load_file(f.c_str())) {
        state.SkipWithError("unreadable profile file");
        return;
      }
      benchmark::DoNotOptimize(doc.first_child());
    }
  }
}

void BM_ListProfiles(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  if (!bench->ensureProfiles(n)) {
    state.SkipWithError(bench->error.c_str());
    return;
  }
  _KYProfileInfo info{};
  for (auto _ : state) {
    std::int32_t count = 0;
    if (KYGetProfileCount(&count) != STATUS_OK || count != n) {
      state.SkipWithError("count failed");
      break;
    }
    for (std::int32_t i = 0; i < count; ++i) {
      if (KYGetProfileInfoByIndex(i, &info) != STATUS_OK) {
        state.SkipWithError("info failed");
        return;
      }
      benchmark::DoNotOptimize(info);
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}

bool readExact(int fd, char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool writeExact(int fd, const char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::write(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= static_cast<std::size_t>(r);
  }
  return true;
}

void BM_ListFloor(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    std::vector<char> in(kListRequestBytes), out(kListReplyBytes, 0x5A);
    while (readExact(sv[1], in.data(), in.size()) && writeExact(sv[1], out.data(), out.size())) {
    }
    ::_exit(0);
  }
  ::close(sv[1]);
  std::vector<char> out(kListRequestBytes, 0x11), in(kListReplyBytes);
  for (auto _ : state) {
    for (std::int64_t i = 0; i < n + 1; ++i) {  // the count, then every profile
      if (!writeExact(sv[0], out.data(), out.size()) || !readExact(sv[0], in.data(), in.size())) {
        state.SkipWithError("peer gone");
        break;
      }
    }
  }
  ::close(sv[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  state.SetItemsProcessed(state.iterations() * n);
}

// Each measure runs right beside its floor, one profile count after the
// other, so that the two see the same load on the machine.
void registerAll() {
  for (std::int64_t n : {3, 200, 1000})
    for (auto [name, fn] : {std::pair{"BM_EngineStart", &BM_EngineStart}, std::pair{"BM_EngineStartFloor", &BM_EngineStartFloor},
                            std::pair{"BM_ListProfiles", &BM_ListProfiles}, std::pair{"BM_ListFloor", &BM_ListFloor}})
      benchmark::RegisterBenchmark(name, fn)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  Bench b;
  if (!b.make()) {
    std::fprintf(stderr, "no temporary root\n");
    return 1;
  }
  bench = &b;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench = nullptr;
  return 0;
}
