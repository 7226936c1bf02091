// Round trips between two processes: through the RPC layer, over a bare
// Unix socket (the floor the RPC layer is measured against), and through two
// named events. Each benchmark forks its peer.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ipc/event.h"
#include "platform/ipc/rpc.h"
#include "platform/ipc/shared_memory.h"

namespace {

// Times one exchange per iteration between the parent and a forked child. forkPeer holds the
// parent back until the child has written one byte to a pipe, so the peer's set-up stays out of
// the timing. The RPC and socket cases carry kPayload bytes each way, while the event case carries
// none. Each case ends its peer differently: by a stop call, by closing the socket, or by a flag
// followed by a last signal.
constexpr std::size_t kPayload = 1100;
constexpr char16_t kEndpoint[] = u"\\pipe\\BenchEngine";
const plat::rpc::InterfaceId kIface{makeGuid(0x1d2c3b4a, 0x5968, 0x4a7b, 0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3), 1, 0};

// A stream read may return less than asked, so 1100 bytes can arrive as 1000 and then 100. End of
// stream and errors both answer false.
bool readExact(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeExact(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const char*>(p);
  while (n) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process. It needs a socket, so the ready byte on the pipe goes through plain write.
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Forks `child`; answers its pid once it wrote its ready byte.
template <typename F>
pid_t forkPeer(F child) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The child must write its ready byte itself. When it returns, _exit skips the exit handlers
    // and stdio buffers inherited from the parent.
    child(ready[1]);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its own write end, so a child that dies early gives end of file here
  // instead of a hang.
  bool ok = readExact(ready[0], &c, 1);
  ::close(ready[0]);
  if (!ok) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void BM_RpcRoundTrip(benchmark::State& state) {
  pid_t pid = forkPeer([](int readyFd) {
    plat::rpc::Server* self = nullptr;
    // The index is the operation number the client passes to call: 0 echoes the payload, 1 stops
    // the server.
    std::vector<plat::rpc::Routine> table(2);
    table[0] = [](const plat::rpc::CallContext&, plat::rpc::Reader& in, plat::rpc::Writer& out) -> plat::ErrorCode {
      auto b = in.bytes(kPayload);
      if (!in.done()) return plat::kRpcBadStubData;
      out.bytes(b);
      return 0;
    };
    // Captures self by reference because the table must exist before the server does; self is set
    // before listen, so no call finds it null.
    table[1] = [&self](const plat::rpc::CallContext&, plat::rpc::Reader&, plat::rpc::Writer&) -> plat::ErrorCode {
      return self->stopListening();
    };
    plat::rpc::Server server(kIface, table);
    self = &server;
    // Leaving without the ready byte makes forkPeer answer -1.
    if (server.useEndpoint(kEndpoint) != 0 || server.listen() != 0) ::_exit(2);
    char c = 1;
    (void)!::write(readyFd, &c, 1);
    server.waitListen();
  });
  if (pid < 0) {
    state.SkipWithError("no server");
    return;
  }
  plat::rpc::Binding binding(kEndpoint, kIface);
  std::vector<std::uint8_t> request(kPayload, 0x5A), reply;
  for (auto _ : state) {
    if (binding.call(0, request, reply) != 0 || reply.size() != kPayload) {
      state.SkipWithError("call failed");
      break;
    }
  }
  // Without this stop request the child would stay in waitListen and waitpid would block.
  binding.call(1, reply);
  ::waitpid(pid, nullptr, 0);
  // Counts both directions: 2200 bytes per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload * 2));
}
BENCHMARK(BM_RpcRoundTrip)->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_RawSocketRoundTrip(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  int childEnd = sv[1];
  // The child drops its copy of sv[0]; otherwise its read would never see end of file after the
  // parent closes that end.
  pid_t pid = forkPeer([&](int readyFd) {
    ::close(sv[0]);
    char c = 1;
    (void)!::write(readyFd, &c, 1);
    std::vector<char> buf(kPayload);
    while (readExact(childEnd, buf.data(), kPayload) && writeExact(childEnd, buf.data(), kPayload)) {
    }
  });
  ::close(sv[1]);
  std::vector<char> out(kPayload, 0x5A), in(kPayload);
  for (auto _ : state) {
    if (!writeExact(sv[0], out.data(), kPayload) || !readExact(sv[0], in.data(), kPayload)) {
      state.SkipWithError("peer gone");
      break;
    }
  }
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload * 2));
}
BENCHMARK(BM_RawSocketRoundTrip)->Repetitions(5)->DisplayAggregatesOnly(true);

void BM_EventPingPong(benchmark::State& state) {
  plat::ErrorCode e;
  // Created before the fork, since the child opens these objects by name.
  auto ping = plat::Event::create(u"Global\\BenchPing", false, false, plat::ObjectAccess::Private, e);
  auto pong = plat::Event::create(u"Global\\BenchPong", false, false, plat::ObjectAccess::Private, e);
  auto stop = plat::SharedMemory::create(u"Global\\BenchStop", 4, plat::ObjectAccess::Private, e);
  if (!ping || !pong || !stop) {
    state.SkipWithError("objects");
    return;
  }
  pid_t pid = forkPeer([](int readyFd) {
    plat::ErrorCode err;
    auto a = plat::Event::open(u"Global\\BenchPing", err);
    auto b = plat::Event::open(u"Global\\BenchPong", err);
    auto s = plat::SharedMemory::open(u"Global\\BenchStop", err);
    if (!a || !b || !s) ::_exit(2);
    char c = 1;
    (void)!::write(readyFd, &c, 1);
    while (a->wait() == plat::WaitStatus::Signaled && s->word32(0).load() == 0) b->set();
  });
  if (pid < 0) {
    state.SkipWithError("no peer");
    return;
  }
  for (auto _ : state) {
    ping->set();
    if (pong->wait(10000) != plat::WaitStatus::Signaled) {
      state.SkipWithError("peer silent");
      break;
    }
  }
  // The flag must be set before the signal: the child tests it only after waking, and would
  // otherwise answer and wait again.
  stop->word32(0).store(1);
  ping->set();
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_EventPingPong)->Repetitions(9)->DisplayAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // A root of our own, so the benchmark never meets a running system's objects.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tamrel-bench-XXXXXX").string();
  // mkdtemp fills in the name in place, so tmpl then holds the real folder.
  if (!::mkdtemp(tmpl.data())) return 1;
  ::setenv("TAMREL_ROOT", tmpl.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
