// Lock+unlock pairs per second from one client over loopback, with a pair
// of calls to a method that does nothing on the same server as the floor.
// The server checks the caller's socket on every lock request, as the
// service does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "reservation/client/cv_client_module.h"
#include "reservation/client/service_call.h"
#include "reservation/connection_owner.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"

namespace {

class Nop : public XmlRpc::XmlRpcServerMethod {
 public:
  explicit Nop(XmlRpc::XmlRpcServer* server) : XmlRpc::XmlRpcServerMethod("Bench.Nop", server) {}
  void execute(XmlRpc::XmlRpcValue&, XmlRpc::XmlRpcValue& result) override { result = XmlRpc::XmlRpcValue(0); }
};

// A server on a free port of a fresh root, found by the client library.
class Fixture {
 public:
  Fixture() : manager_({[](std::uint32_t) { return true; }, boost::posix_time::hours(1)}), nop_(&server_) {
    char folder[] = "/tmp/reservation-bench-XXXXXX";
    root_ = mkdtemp(folder);
    setenv("TAMREL_ROOT", root_.c_str(), 1);
    XMLRPCInterface::MethodContext context;
    context.manager = [this] { return &manager_; };
    context.ownerIsCaller = [this](std::uint32_t owner) {
      const auto& c = server_.currentConnection();
      return c && calvane::processOwnsConnection(owner, c->peer, c->local);
    };
    methods_ = XMLRPCInterface::createMethods(&server_, context);
    server_.bindAndListen(0, 5);
    plat::reg::writeString(plat::reg::Hive::Machine, calvane::kCalvaneKey, calvane::kPortValue,
                           plat::toUtf16(std::to_string(server_.boundPort())));
    thread_ = std::thread([this] { server_.work(-1.0); });
    ready_ = ResourceManagement::ResourceManager::initalizeResourceManager() == 0;
  }
  ~Fixture() {
    server_.exit();
    thread_.join();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  bool ready() const { return ready_; }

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
  static Fixture f;
  return f;
}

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

void BM_LockUnlockPair(benchmark::State& state) {
  if (!fixture().ready()) return state.SkipWithError("no server");
  const xmlrpc_c::paramList params = ioParams();
  for (auto _ : state) {
    if (ResourceManagement::callService("IO.Lock", params) != 0 ||
        ResourceManagement::callService("IO.Unlock", params) != 0) {
      return state.SkipWithError("lock or unlock failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockUnlockPair)->UseRealTime();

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
