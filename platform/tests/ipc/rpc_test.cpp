// Local RPC within one process (server threads and client threads), plus a
// forked child for the binding's per-process credentials.
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ipc/event.h"
#include "platform/ipc/rpc.h"
#include "platform/ipc/rpc_socket.h"
#include "platform/tests/ipc/raw_client.h"
#include "platform/tests/ipc/test_interface.h"
#include "tests/support/temp_root.h"

namespace {

using ipc_test::kTestInterface;
using ipc_test::RawClient;
using plat::Event;
using plat::rpc::Binding;
using plat::rpc::Reader;
using plat::rpc::Server;
using plat::rpc::Writer;

constexpr char16_t kEndpoint[] = u"\\pipe\\ORV_KY20_ServiceEngine";

// A repeatable pattern in which neighbouring bytes differ, so shifted or lost data shows. Values
// wrap at 256: index 36 gives 252, index 37 gives 259 - 256 = 3.
std::vector<std::uint8_t> bytesOf(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

// Gives each test a listening server on kEndpoint and the event that the block operation waits on.
// Tests that need other options or a second server build their own on another endpoint.
class Rpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The routines get the address of self because the table is built before the server exists.
    // The next line fills it in, before listen() lets a call arrive.
    server = std::make_unique<Server>(kTestInterface, ipc_test::testRoutines(&self));
    self = server.get();
    ASSERT_EQ(server->useEndpoint(kEndpoint), 0u);
    ASSERT_EQ(server->listen(), 0u);
    plat::ErrorCode e;
    release = Event::create(ipc_test::kReleaseEvent, true, false, plat::ObjectAccess::Private, e);
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may have left calls waiting on the event; they are
    // let go before the server is destroyed.
    if (release) release->set();
    server.reset();
  }
  // Returns the call's own error code, or 9999 when the call succeeded but the reply is not
  // exactly the bytes sent. Zero therefore means a full round trip, which lets other tests use it
  // as a health check.
  plat::ErrorCode echo(Binding& b, std::size_t n) {
    Writer w;
    auto data = bytesOf(n);
    w.conformantBytes(data, 1 << 20);
    std::vector<std::uint8_t> reply;
    plat::ErrorCode e = b.call(ipc_test::kOpEcho, w, reply);
    if (e) return e;
    Reader r(reply);
    auto back = r.conformantBytes(1 << 20);
    return r.done() && std::equal(back.begin(), back.end(), data.begin(), data.end()) ? 0 : 9999;
  }

  // Declared first and so destroyed last, after the server and the event that were created while
  // it was in place.
  tamrel::test::TempRoot root;
  Server* self = nullptr;
  std::unique_ptr<Server> server;
  std::optional<Event> release;
};

TEST_F(Rpc, CallsRoundTripAndTheRoutineLearnsTheCaller) {
  Binding b(kEndpoint, kTestInterface);
  // Zero covers the empty buffer; 200000 is still under the 1 << 20 limit that echo() gives to
  // both the writer and the reader.
  for (std::size_t n : {0u, 1u, 1100u, 200000u}) EXPECT_EQ(echo(b, n), 0u) << n;
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
  Reader r(reply);
  EXPECT_EQ(r.i32(), ::getpid());
  EXPECT_EQ(r.u32(), ::getuid());
  EXPECT_TRUE(r.done());
}

TEST_F(Rpc, ServerSideFailuresSurfaceAsRpcCodes) {
  Binding b(kEndpoint, kTestInterface);
  std::vector<std::uint8_t> reply;
  Writer shortArgs;  // a conformant buffer that claims more than it carries
  shortArgs.u32(10);
  shortArgs.u8(1);
  Writer extraArgs;  // a sleep with a trailing byte
  extraArgs.u32(0);
  extraArgs.u8(1);
  Writer code;
  code.u32(plat::kRpcCallFailed);
  // A null args stands for an empty argument list; the loop passes a fresh Writer for it.
  struct Case {
    std::uint32_t op;
    const Writer* args;
    plat::ErrorCode want;
  } cases[] = {
      {99, nullptr, plat::kRpcProcNumOutOfRange},
      {ipc_test::kOpEcho, &shortArgs, plat::kRpcBadStubData},
      {ipc_test::kOpSleep, &extraArgs, plat::kRpcBadStubData},
      {ipc_test::kOpFail, &code, plat::kRpcCallFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Writer none;
    EXPECT_EQ(b.call(c.op, c.args ? *c.args : none, reply), c.want);
    // A failed call must leave no reply behind, not even bytes from the echo before it.
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(echo(b, 16), 0u);  // the binding and the server go on
  }
}

TEST_F(Rpc, NoListenerAnswers1722) {
  Binding b(u"\\pipe\\NobodyHere", kTestInterface);
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), plat::kRpcServerUnavailable);

  // An endpoint that is claimed but not listening yet.
  Server early(kTestInterface, ipc_test::testRoutines(nullptr));
  // Claiming the name and listening on it are separate steps, and a caller sees the same error
  // before the second step as for a name nobody claimed.
  ASSERT_EQ(early.useEndpoint(u"\\pipe\\NotYet"), 0u);
  Binding nb(u"\\pipe\\NotYet", kTestInterface);
  EXPECT_EQ(nb.call(ipc_test::kOpWhoAmI, reply), plat::kRpcServerUnavailable);
  ASSERT_EQ(early.listen(), 0u);
  EXPECT_EQ(nb.call(ipc_test::kOpWhoAmI, reply), 0u);
  ASSERT_EQ(early.stopListening(), 0u);
  // stopListening() only begins the shutdown; waitListen() has to return before the server may
  // listen again.
  ASSERT_EQ(early.waitListen(), 0u);
  EXPECT_EQ(nb.call(ipc_test::kOpWhoAmI, reply), plat::kRpcServerUnavailable);
  // It may listen again, and the old binding reconnects.
  ASSERT_EQ(early.listen(), 0u);
  EXPECT_EQ(nb.call(ipc_test::kOpWhoAmI, reply), 0u);
}

TEST_F(Rpc, InterfaceIdentityMustMatch) {
  // The major version must be equal and the requested minor no higher than the server's, under the
  // same uuid. Against a 1.0 server, 2.0 and 1.1 are both refused.
  struct Case {
    plat::rpc::InterfaceId id;
    plat::ErrorCode want;
  } cases[] = {
      {{kTestInterface.uuid, 1, 0}, 0},
      {{kTestInterface.uuid, 2, 0}, plat::kRpcUnknownInterface},
      {{kTestInterface.uuid, 1, 1}, plat::kRpcUnknownInterface},  // newer than the server
      {{makeGuid(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), 1, 0}, plat::kRpcUnknownInterface},
  };
  for (const auto& c : cases) {
    // The identity belongs to the binding, so each case needs its own.
    Binding b(kEndpoint, c.id);
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), c.want);
  }
}

TEST_F(Rpc, ListenerStateErrors) {
  EXPECT_EQ(server->listen(), plat::kRpcAlreadyListening);
  Server other(kTestInterface, ipc_test::testRoutines(nullptr));
  EXPECT_EQ(other.useEndpoint(kEndpoint), plat::kRpcDuplicateEndpoint);
  // The refused claim above left this server without an endpoint, which is why listen() reports
  // that and not a duplicate.
  EXPECT_EQ(other.listen(), plat::rpc::kRpcNoEndpoint);
  EXPECT_EQ(other.stopListening(), plat::kRpcNotListening);
  EXPECT_EQ(other.waitListen(), plat::kRpcNotListening);
  // A further backslash after the pipe prefix is not accepted in an endpoint name.
  EXPECT_EQ(other.useEndpoint(u"\\pipe\\a\\b"), plat::kErrorInvalidParameter);

  ASSERT_EQ(server->stopListening(), 0u);
  EXPECT_EQ(server->stopListening(), plat::kRpcNotListening);
  ASSERT_EQ(server->waitListen(), 0u);
  // Stopping does not release the name, since a stopped server may listen again. It takes the
  // destructor to free it for the next server.
  server.reset();  // gives the endpoint up
  Server next(kTestInterface, ipc_test::testRoutines(nullptr));
  EXPECT_EQ(next.useEndpoint(kEndpoint), 0u);
  EXPECT_EQ(next.listen(), 0u);
}

// Three parties are involved: one call parked in the block routine, one thread in waitListen(),
// and the stop call made from this thread. The stop must refuse new calls at once, yet
// waitListen() may return only after the parked call has ended.
TEST_F(Rpc, StopFromInsideARoutineWaitsForCallsInFlight) {
  Binding b(kEndpoint, kTestInterface);
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);  // connected and ready

  auto blocked = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> r;
    return b.call(ipc_test::kOpBlock, r);
  });
  ASSERT_TRUE(release.has_value());
  // The blocked call is in flight once the routine waits on the event.
  for (int i = 0; i < 20000 && release->waiterCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(release->waiterCount(), 1u);

  std::atomic<bool> returned{false};
  // Runs on its own thread because waitListen() blocks; the flag shows whether it has returned
  // without having to wait on the future.
  auto waiter = std::async(std::launch::async, [&] {
    plat::ErrorCode e = server->waitListen();
    returned = true;
    return e;
  });
  ASSERT_EQ(b.call(ipc_test::kOpStop, reply), 0u);
  Reader r(reply);
  // Two results are checked: the call's code says that the reply arrived, and the word in the
  // reply says what stopListening() returned inside the routine.
  EXPECT_EQ(r.u32(), 0u);  // the routine's own stop succeeded
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), plat::kRpcServerUnavailable);
  // The parked call still holds the event wait here, so a true flag would mean that waitListen()
  // had abandoned a running call.
  EXPECT_FALSE(returned.load());
  release->set();
  EXPECT_EQ(blocked.get(), 0u);  // finished normally, after the stop
  EXPECT_EQ(waiter.get(), 0u);
}

TEST_F(Rpc, SixtyFourCallsRunAtOnce) {
  constexpr int kCalls = 64;
  // The counter and the event are captured by reference in the routine, so they are declared
  // before the server and outlive it.
  std::atomic<int> inside{0};
  Event all = Event::createUnnamed(true, false);
  std::vector<plat::rpc::Routine> table(1);
  table[0] = [&](const plat::rpc::CallContext&, Reader&, Writer&) -> plat::ErrorCode {
    // fetch_add() returns the value before the addition, so the 64th caller sees 63 + 1 and opens
    // the gate for everyone. If fewer calls could run at once, none would reach 64, and each would
    // give up after 30 s with a timeout.
    if (inside.fetch_add(1) + 1 == kCalls) all.set();
    return all.wait(30000) == plat::WaitStatus::Signaled ? 0 : plat::kErrorTimeout;
  };
  Server wide(kTestInterface, table);
  ASSERT_EQ(wide.useEndpoint(u"\\pipe\\Wide"), 0u);
  ASSERT_EQ(wide.listen(), 0u);
  Binding b(u"\\pipe\\Wide", kTestInterface);
  std::vector<std::future<plat::ErrorCode>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> r;
      // Operation 0 is the only entry in the one-element table.
      return b.call(0, r);
    }));
  for (auto& c : calls) EXPECT_EQ(c.get(), 0u);
}

TEST_F(Rpc, CallsBeyondTheLimitAreTooBusy) {
  plat::rpc::ServerOptions opt;
  opt.maxCalls = 2;
  Server narrow(kTestInterface, ipc_test::testRoutines(nullptr), opt);
  ASSERT_EQ(narrow.useEndpoint(u"\\pipe\\Narrow"), 0u);
  ASSERT_EQ(narrow.listen(), 0u);
  Binding b(u"\\pipe\\Narrow", kTestInterface);
  std::vector<std::future<plat::ErrorCode>> blocked;
  // Two blocked calls use up maxCalls.
  for (int i = 0; i < 2; ++i)
    blocked.push_back(std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> r;
      return b.call(ipc_test::kOpBlock, r);
    }));
  // Both must be inside the routine before the third call is made, or that call might find a free
  // slot.
  for (int i = 0; i < 20000 && release->waiterCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(release->waiterCount(), 2u);
  std::vector<std::uint8_t> reply;
  // The extra call is refused straight away rather than queued, as nothing has released the first
  // two yet.
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), plat::kRpcServerTooBusy);
  release->set();
  for (auto& f : blocked) EXPECT_EQ(f.get(), 0u);
  // Finished calls give their slots back.
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
}

TEST_F(Rpc, MalformedFramesGetAnErrorAndTheServerKeepsServing) {
  // Created before the bad clients and used after them, to show that other callers are unaffected.
  Binding good(kEndpoint, kTestInterface);
  {  // a frame too short to hold an operation number: answered, connection kept
    RawClient c(kEndpoint);
    ASSERT_EQ(c.bind(kTestInterface), 0u);
    // Two bytes, where an operation number takes four. The frame boundary is still intact, so the
    // server can go on reading the next frame from the same connection.
    ASSERT_TRUE(c.sendFrame({1, 2}));
    EXPECT_EQ(c.readStatus(), plat::kRpcBadStubData);
    ASSERT_TRUE(c.sendFrame(ipc_test::request(ipc_test::kOpWhoAmI)));
    EXPECT_EQ(c.readStatus(), 0u);
  }
  {  // a length over the bound: answered, then the connection is closed
    RawClient c(kEndpoint);
    ASSERT_EQ(c.bind(kTestInterface), 0u);
    // The length reads as 4294967295. With no believable frame boundary left, the stream cannot be
    // continued, hence the close.
    ASSERT_TRUE(c.sendRaw({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(c.readStatus(), plat::kRpcProtocolError);
    EXPECT_TRUE(c.closedByServer());
  }
  {  // a bind that is not a bind
    RawClient c(kEndpoint);
    // bind() is avoided here because it would send a proper bind; the greeting is read by hand so
    // that the next frame is the first thing the server gets.
    ASSERT_EQ(c.readStatus(), 0u);  // greeting
    ASSERT_TRUE(c.sendFrame({'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(c.readStatus(), plat::kRpcProtocolError);
    EXPECT_TRUE(c.closedByServer());
  }
  {  // a frame cut short by the peer's end
    RawClient c(kEndpoint);
    ASSERT_EQ(c.bind(kTestInterface), 0u);
    // Announces 100 bytes and delivers 3; the client's destructor then closes the socket in the
    // middle of the frame.
    ASSERT_TRUE(c.sendRaw({100, 0, 0, 0, 1, 2, 3}));
  }
  EXPECT_EQ(echo(good, 1100), 0u);
}

TEST_F(Rpc, StalledFrameOnlyTiesUpItsOwnConnection) {
  plat::rpc::ServerOptions opt;
  // Short enough that the server gives up on the stalled body well within the 20 s that
  // readStatus() waits below.
  opt.frameBodyTimeoutMs = 200;
  Server s(kTestInterface, ipc_test::testRoutines(nullptr), opt);
  ASSERT_EQ(s.useEndpoint(u"\\pipe\\Stall"), 0u);
  ASSERT_EQ(s.listen(), 0u);
  RawClient c(u"\\pipe\\Stall");
  ASSERT_EQ(c.bind(kTestInterface), 0u);
  ASSERT_TRUE(c.sendRaw({100, 0, 0, 0, 1}));  // and then nothing
  Binding b(u"\\pipe\\Stall", kTestInterface);
  // Another connection is served although the stalled client has not finished its frame.
  EXPECT_EQ(echo(b, 10), 0u);
  EXPECT_EQ(c.readStatus(), plat::kRpcProtocolError);
  EXPECT_TRUE(c.closedByServer());
}

TEST_F(Rpc, OversizedRepliesAndRequestsAreRefusedByTheClient) {
  plat::rpc::BindingOptions opt;
  // Bounds this binding only; the server keeps its own options. An echo of 1000 bytes fits in
  // 4096, one of 5000 does not.
  opt.maxFrameBytes = 4096;
  Binding small(kEndpoint, kTestInterface, opt);
  EXPECT_EQ(echo(small, 1000), 0u);
  EXPECT_EQ(echo(small, 5000), plat::kRpcProtocolError);  // request over the bound, never sent
  // A refused request leaves the binding usable.
  EXPECT_EQ(echo(small, 1000), 0u);
}

TEST_F(Rpc, RestartedServerIsReachedThroughAPoolOfDeadConnections) {
  Binding b(kEndpoint, kTestInterface);
  {  // four calls at once leave four pooled connections
    std::vector<std::future<plat::ErrorCode>> calls;
    // The calls all block at once, so none can reuse another's connection and the binding has to
    // open four.
    for (int i = 0; i < 4; ++i)
      calls.push_back(std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> r;
        return b.call(ipc_test::kOpBlock, r);
      }));
    for (int i = 0; i < 20000 && release->waiterCount() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(release->waiterCount(), 4u);
    // One set() releases all four waiters, and their connections go back to the pool.
    release->set();
    for (auto& c : calls) EXPECT_EQ(c.get(), 0u);
  }
  server.reset();
  Server next(kTestInterface, ipc_test::testRoutines(nullptr));
  ASSERT_EQ(next.useEndpoint(kEndpoint), 0u);
  ASSERT_EQ(next.listen(), 0u);
  // A single call has to get past every dead connection to the new server; the caller must not see
  // an error for any of them.
  EXPECT_EQ(echo(b, 100), 0u);
  EXPECT_EQ(echo(b, 100), 0u);
}

TEST_F(Rpc, EndpointSocketLetsLocalUsersConnect) {
  plat::rpc_detail::EndpointPaths paths;
  ASSERT_TRUE(plat::rpc_detail::endpointPaths(kEndpoint, paths));
  struct stat st {};
  ASSERT_EQ(::stat(paths.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket needs write permission on it, so write must be open to others too.
  // The exact comparison also catches bits removed by the umask.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(RpcLongRoot, SocketPathsLongerThanAnAddressStillWork) {
  tamrel::test::TempRoot base;
  // A root deep enough that run/rpc-....sock cannot fit a socket address.
  auto deep = base.path() / std::string(60, 'd') / std::string(60, 'e');
  // The two directory names with their separators already take 122 characters, more than the 108
  // bytes of sun_path on Linux, whatever the base path is.
  std::filesystem::create_directories(deep);
  ::setenv("TAMREL_ROOT", deep.c_str(), 1);
  plat::rpc_detail::EndpointPaths paths;
  // The path is worked out after TAMREL_ROOT has changed, so it lies under the deep root.
  ASSERT_TRUE(plat::rpc_detail::endpointPaths(kEndpoint, paths));
  ASSERT_GT(paths.socket.string().size(), sizeof(sockaddr_un::sun_path));
  {
    // The inner block destroys the server and the binding before TAMREL_ROOT is put back.
    Server s(kTestInterface, ipc_test::testRoutines(nullptr));
    ASSERT_EQ(s.useEndpoint(kEndpoint), 0u);
    ASSERT_EQ(s.listen(), 0u);
    Binding b(kEndpoint, kTestInterface);
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
  }
  ::setenv("TAMREL_ROOT", base.path().c_str(), 1);
}

TEST_F(Rpc, ForkedChildIsSeenAsItself) {
  Binding b(kEndpoint, kTestInterface);
  std::vector<std::uint8_t> reply;
  // Without this call the child would inherit no open connection, and the test would not cover the
  // case it is for.
  ASSERT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);  // the parent's pooled connection
  // The child gets a copy of the binding, including the parent's connected socket. Calling over
  // that socket would make the server see the parent, so the child's call must be attributed to
  // its own pid.
  pid_t child = fork();
  if (child == 0) {
    std::vector<std::uint8_t> r;
    // Exit codes tell the outcomes apart: 3 means the call failed, 1 the wrong pid, 0 success.
    int rc = 3;
    if (b.call(ipc_test::kOpWhoAmI, r) == 0) {
      Reader rd(r);
      rc = rd.i32() == ::getpid() ? 0 : 1;
    }
    // Leaves without running destructors or the rest of the test program, which belong to the
    // parent.
    _exit(rc);
  }
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace

// Another process holds many idle connections: the bound is on calls in
// flight, so others still call; a user other than root and the server's own
// is held to its share of connections; idle ones are closed after a while.
TEST(RpcConnections, IdleConnectionsOfAnotherProcessLockNobodyOut) {
  tamrel::test::TempRoot root;
  constexpr int kHeld = 8;
  plat::rpc::ServerOptions opt;
  // Far below the 8 held connections, so a server that counted connections instead of running
  // calls would turn the parent away.
  opt.maxCalls = 2;
  opt.maxConnectionsPerUser = kHeld;
  opt.idleTimeoutMs = 400;
  Server server(kTestInterface, ipc_test::testRoutines(nullptr), opt);
  ASSERT_EQ(server.useEndpoint(u"\\pipe\\Idle"), 0u);
  ASSERT_EQ(server.listen(), 0u);
  // Run as another user when we can: the per-user share is then theirs.
  bool otherUser = ::geteuid() == 0;
  // Climbs from the root's parent towards the top: for /tmp/x it checks /tmp and stops at /. Each
  // directory needs the search bit for others, or the unprivileged child could not reach the
  // socket.
  for (auto p = root.path().parent_path(); otherUser && p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0001) == 0) otherUser = false;  // they cannot reach it
  }
  if (otherUser) {
    ::chmod(root.path().c_str(), 0755);
    std::error_code ec;
    // The directories below the root need the same bits, because the socket lies inside one of
    // them. An iteration error ends the loop.
    for (auto it = std::filesystem::recursive_directory_iterator(root.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }

  // The child writes to held once its connections are open; the parent writes to go once its own
  // calls are done.
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first, because after setuid() the process no longer has the right to
    // change it.
    if (otherUser && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    // Owns the clients, so their sockets stay open until the server closes them.
    std::vector<std::unique_ptr<RawClient>> conns;
    for (int i = 0; i < kHeld; ++i) {
      conns.push_back(std::make_unique<RawClient>(u"\\pipe\\Idle"));
      if (conns.back()->bind(kTestInterface) != std::optional<std::uint32_t>(0)) ::_exit(11);
    }
    if (otherUser) {
      // The ninth connection exceeds the user's share of 8. This is checked only when the child
      // really runs as another user, since the limit does not apply to root or the server's own
      // user.
      RawClient extra(u"\\pipe\\Idle");
      if (extra.bind(kTestInterface) != std::optional<std::uint32_t>(plat::kRpcServerTooBusy)) ::_exit(12);
    }
    char c = 1;
    // Waits here while the parent makes its calls.
    if (::write(held[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(13);
    // Nothing is sent on them: the server closes every one.
    for (auto& conn : conns)
      if (!conn->closedByServer()) ::_exit(14);
    // Connections that were closed for idling must no longer count towards the user's share.
    RawClient again(u"\\pipe\\Idle");
    ::_exit(again.bind(kTestInterface) == std::optional<std::uint32_t>(0) ? 0 : 15);
  }
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  // More connections exist than calls may run, yet every call is served.
  Binding b(u"\\pipe\\Idle", kTestInterface);
  std::vector<std::future<plat::ErrorCode>> calls;
  // Two at once is exactly maxCalls; a third could rightly be refused as too busy.
  for (int i = 0; i < 2; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> r;
      return b.call(ipc_test::kOpWhoAmI, r);
    }));
  for (auto& f : calls) EXPECT_EQ(f.get(), 0u);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 held, 12 extra not refused, 13 pipe, 14 not closed, 15 again";
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
  // A pooled connection the server closed while idle is replaced unseen.
  std::vector<std::uint8_t> r;
  ASSERT_EQ(b.call(ipc_test::kOpWhoAmI, r), 0u);
  // Bound after the binding's last call, so its idle time starts later. Once the server closes it,
  // the binding's pooled connection has reached its idle limit too, and the last call has to
  // replace it.
  RawClient watcher(u"\\pipe\\Idle");
  ASSERT_EQ(watcher.bind(kTestInterface), std::optional<std::uint32_t>(0));
  EXPECT_TRUE(watcher.closedByServer());
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, r), 0u);
}
