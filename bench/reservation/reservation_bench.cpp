// Lock+unlock pairs per second from one client over loopback, with a pair
// of calls to a method that does nothing on the same server as the floor;
// the same beside idle and trickling connections; and ten clients at once,
// the slowest one's rate beside the mean. The server checks the caller's
// socket on every lock request, as the service does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "reservation/client/cv_client_module.h"
#include "reservation/client/service_call.h"
#include "reservation/connection_owner.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"
#include "tests/support/loopback.h"

namespace {

class Nop : public XmlRpc::XmlRpcServerMethod {
 public:
  explicit Nop(XmlRpc::XmlRpcServer* server) : XmlRpc::XmlRpcServerMethod("Bench.Nop", server) {}
  void execute(XmlRpc::XmlRpcValue&, XmlRpc::XmlRpcValue& result) override { result = XmlRpc::XmlRpcValue(0); }
};

// A server on a free port of a fresh root; the first one made is the one
// the client library finds.
class Fixture {
 public:
  explicit Fixture(int backlog)
      : manager_({[](std::uint32_t) { return true; }, boost::posix_time::hours(1)}), nop_(&server_) {
    static std::atomic<bool> libraryTaken{false};
    const bool first = !libraryTaken.exchange(true);
    if (first) {
      char folder[] = "/tmp/reservation-bench-XXXXXX";
      root_ = mkdtemp(folder);
      setenv("TAMREL_ROOT", root_.c_str(), 1);
    }
    XMLRPCInterface::MethodContext context;
    context.manager = [this] { return &manager_; };
    context.ownerIsCaller = [this](std::uint32_t owner) {
      const auto& c = server_.currentConnection();
      return c && calvane::processOwnsConnection(owner, c->peer, c->local);
    };
    methods_ = XMLRPCInterface::createMethods(&server_, context);
    ready_ = server_.bindAndListen(0, backlog);
    thread_ = std::thread([this] { server_.work(-1.0); });
    if (first) {
      plat::reg::writeString(plat::reg::Hive::Machine, calvane::kCalvaneKey, calvane::kPortValue,
                             plat::toUtf16(std::to_string(server_.boundPort())));
      ready_ = ready_ && ResourceManagement::ResourceManager::initalizeResourceManager() == 0;
    }
  }
  ~Fixture() {
    server_.exit();
    thread_.join();
    if (!root_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return server_.boundPort(); }

 private:
  std::filesystem::path root_;
  XmlRpc::XmlRpcServer server_;
  calvane::ResourceLockManager manager_;
  Nop nop_;
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods_;
  std::thread thread_;
  bool ready_ = false;
};

Fixture& fixture() {
  static Fixture f(XmlRpc::XmlRpcServer::kListenBacklog);
  return f;
}

// The listen queue of old, for comparison.
Fixture& fixtureWithBacklog5() {
  fixture();
  static Fixture f(5);
  return f;
}

int connectTo(int port) { return tamrel::test::connectLoopback(port); }

// One IO call of this process on a fresh connection, as a client library
// without a shared link makes it; the answer, or -1.
int rawIoCall(int port, const char* method, int start, int end) {
  auto i4 = [](long long v) { return "<param><value><i4>" + std::to_string(v) + "</i4></value></param>"; };
  const std::string body = std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method +
                           "</methodName><params>" + i4(getpid()) + i4(1) + i4(start) + i4(end) +
                           "</params></methodCall>";
  const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const int fd = connectTo(port);
  if (fd < 0) return -1;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  const auto at = response.find("<i4>");
  return at == std::string::npos ? -1 : std::atoi(response.c_str() + at + 4);
}

// Connections that hold a server's attention without a whole request: some
// idle, one sending a request a byte at a time, about one byte a second.
class SlowClients {
 public:
  SlowClients(int port, int idle) {
    for (int i = 0; i < idle; ++i) idle_.push_back(connectTo(port));
    trickleFd_ = connectTo(port);
    trickle_ = std::thread([this] {
      const std::string head = "POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n";
      std::unique_lock<std::mutex> lock(mutex_);
      for (char byte : head) {
        if (condition_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
        [[maybe_unused]] const ssize_t n = send(trickleFd_, &byte, 1, MSG_NOSIGNAL);
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    condition_.notify_all();
    trickle_.join();
    for (int fd : idle_) close(fd);
    close(trickleFd_);
  }

 private:
  std::vector<int> idle_;
  int trickleFd_ = -1;
  std::mutex mutex_;  // guards stop_
  std::condition_variable condition_;
  bool stop_ = false;
  std::thread trickle_;
};

xmlrpc_c::paramList ioParams() {
  xmlrpc_c::paramList p;
  p.add(xmlrpc_c::value_int(static_cast<int>(getpid())));
  p.add(xmlrpc_c::value_int(1));
  p.add(xmlrpc_c::value_int(0xCF8));
  p.add(xmlrpc_c::value_int(0xCFF));
  return p;
}

void BM_TrivialCallPair(benchmark::State& state) {
  if (!fixture().ready()) return state.SkipWithError("no server");
  const xmlrpc_c::paramList none;
  for (auto _ : state) {
    if (ResourceManagement::callService("Bench.Nop", none) != 0 ||
        ResourceManagement::callService("Bench.Nop", none) != 0) {
      return state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrivialCallPair)->UseRealTime();

// Locks and unlocks one range through the client library, once a pair per
// iteration.
void lockUnlockPairs(benchmark::State& state) {
  const xmlrpc_c::paramList params = ioParams();
  for (auto _ : state) {
    if (ResourceManagement::callService("IO.Lock", params) != 0 ||
        ResourceManagement::callService("IO.Unlock", params) != 0) {
      return state.SkipWithError("lock or unlock failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LockUnlockPair(benchmark::State& state) {
  if (!fixture().ready()) return state.SkipWithError("no server");
  lockUnlockPairs(state);
}
BENCHMARK(BM_LockUnlockPair)->UseRealTime();

// The same beside four idle connections and one that trickles: a server
// that waited for them would make each pair take seconds.
void BM_LockUnlockPairBesideSlowClients(benchmark::State& state) {
  if (!fixture().ready()) return state.SkipWithError("no server");
  const SlowClients slow(fixture().port(), 4);
  lockUnlockPairs(state);
}
BENCHMARK(BM_LockUnlockPairBesideSlowClients)->UseRealTime();

// Ten clients at once, each locking and unlocking a range of its own on a
// fresh connection per call, against the server's listen queue (arg 0) or
// the old queue of 5 (arg 1). Reports pairs per second per client: the mean
// and the slowest client's, which a dropped connection attempt (a second's
// retry) pulls down.
void BM_TenConcurrentClients(benchmark::State& state) {
  Fixture& f = state.range(0) == 0 ? fixture() : fixtureWithBacklog5();
  if (!f.ready()) return state.SkipWithError("no server");
  constexpr int kClients = 10;
  constexpr int kPairs = 20;
  double slowest = 0;
  double rateSum = 0;
  std::int64_t samples = 0;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<double> seconds(kClients, 0);
    std::vector<std::thread> clients;
    const auto begin = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const int start = 0x1000 + c * 0x10;
        const auto from = std::chrono::steady_clock::now();
        for (int i = 0; i < kPairs; ++i) {
          if (rawIoCall(f.port(), "IO.Lock", start, start + 7) != 0 ||
              rawIoCall(f.port(), "IO.Unlock", start, start + 7) != 0) {
            failed = true;
          }
        }
        seconds[static_cast<std::size_t>(c)] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (failed) return state.SkipWithError("a call failed");
    for (double s : seconds) {
      const double rate = kPairs / s;
      slowest = samples == 0 ? rate : std::min(slowest, rate);
      rateSum += rate;
      ++samples;
    }
  }
  state.counters["mean_pairs_per_s"] = samples == 0 ? 0 : rateSum / static_cast<double>(samples);
  state.counters["slowest_pairs_per_s"] = slowest;
  state.SetItemsProcessed(state.iterations() * kClients * kPairs);
}
BENCHMARK(BM_TenConcurrentClients)->Arg(0)->Arg(1)->ArgName("backlog5")->UseManualTime();

// The device-control module's way: a list of two port ranges.
void BM_ListLockUnlock(benchmark::State& state) {
  if (!fixture().ready()) return state.SkipWithError("no server");
  ResourceManagement::ResourceLockList list(100);
  list.append(ResourceManagement::IOProperty{0xCFC, 4}, ResourceManagement::LockType::EXCLUSIVE);
  list.append(ResourceManagement::IOProperty{0xCF8, 4}, ResourceManagement::LockType::EXCLUSIVE);
  for (auto _ : state) {
    if (list.lock() != 0 || list.unlock() != 0) return state.SkipWithError("list lock failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListLockUnlock)->UseRealTime();

// The table alone: lock and unlock a free range among n exclusive ranges of
// other owners, at the low end (every held range ends above it) and at the
// high end (none does).
void BM_RangeTableLockUnlock(benchmark::State& state) {
  calvane::RangeLockTable<calvane::RangeResource> table;
  const auto n = static_cast<std::uint32_t>(state.range(0));
  for (std::uint32_t i = 1; i <= n; ++i) table.lock(calvane::RangeResource(i * 16, i * 16 + 7, i, 1));
  const std::uint32_t start = state.range(1) == 0 ? 0 : (n + 1) * 16;
  const calvane::RangeResource request(start, start + 7, 0, 1);
  for (auto _ : state) {
    if (table.lock(request) != calvane::kLockDone || table.unlock(request) != calvane::kLockDone) {
      return state.SkipWithError("table refused");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RangeTableLockUnlock)->ArgsProduct({{16, 1024, 65536}, {0, 1}})->ArgNames({"held", "high"});

}  // namespace

BENCHMARK_MAIN();
