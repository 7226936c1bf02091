// Local RPC between real processes: the helper serves or calls.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ipc/event.h"
#include "platform/ipc/rpc.h"
#include "platform/tests/ipc/child_process.h"
#include "platform/tests/ipc/raw_client.h"
#include "platform/tests/ipc/test_interface.h"
#include "tests/support/temp_root.h"

namespace {

using ipc_test::ChildProcess;
using ipc_test::kTestInterface;
using plat::rpc::Binding;
using plat::rpc::Reader;
using plat::rpc::Writer;

// The two spellings must stay equal: the UTF-16 one goes to the API in this process, the narrow
// one to the helper's command line.
constexpr char16_t kEndpoint[] = u"\\pipe\\ORV_KY20_ServiceEngine";
constexpr char kEndpointArg[] = "\\pipe\\ORV_KY20_ServiceEngine";

class RpcAcrossProcesses : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
};

TEST_F(RpcAcrossProcesses, ThirtyTwoThreadsCompleteWhileOneCallIsBlocked) {
  plat::ErrorCode e;
  // Held by the test so that it can count the waiters and choose when to release them; the
  // helper's block routine waits on it from the other process.
  auto release = plat::Event::create(ipc_test::kReleaseEvent, true, false, plat::ObjectAccess::Private, e);
  ASSERT_TRUE(release);
  ChildProcess server({"rpc-server", kEndpointArg});
  // Wait for this line before calling: until the helper listens, a call would fail as unavailable.
  ASSERT_EQ(server.readLine(), "ready");
  Binding b(kEndpoint, kTestInterface);

  auto blocked = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> r;
    return b.call(ipc_test::kOpBlock, r);
  });
  // Gives the blocked call up to 20000 sleeps of 1 ms, at least 20 s, to reach its wait. Starting
  // the threads earlier would not prove that they ran beside a blocked call.
  for (int i = 0; i < 20000 && release->waiterCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(release->waiterCount(), 1u);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Writer w;
        // Length and fill differ per thread: thread 5 sends 105 bytes of value 5. A reply handed
        // to the wrong thread therefore fails the comparison below.
        std::vector<std::uint8_t> data(100 + t, static_cast<std::uint8_t>(t));
        w.conformantBytes(data, 1 << 20);
        std::vector<std::uint8_t> reply;
        if (b.call(ipc_test::kOpEcho, w, reply) != 0) {
          failures.fetch_add(1);
          continue;
        }
        Reader r(reply);
        auto back = r.conformantBytes(1 << 20);
        // done() also rejects a reply with bytes left over after the buffer.
        if (!r.done() || !std::equal(back.begin(), back.end(), data.begin(), data.end())) failures.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // All of them finished while the blocked call was still waiting.
  EXPECT_EQ(release->waiterCount(), 1u);
  // Only now may the event be set; before the check above, it would let the blocked call finish
  // early and empty that check of meaning.
  release->set();
  EXPECT_EQ(blocked.get(), 0u);

  std::vector<std::uint8_t> reply;
  ASSERT_EQ(b.call(ipc_test::kOpStop, reply), 0u);
  EXPECT_EQ(server.wait(), 0);  // the listener returned after the stop call
}

TEST_F(RpcAcrossProcesses, CallerPidAndUidReachTheRoutine) {
  {  // the helper serves, we call
    ChildProcess server({"rpc-server", kEndpointArg});
    ASSERT_EQ(server.readLine(), "ready");
    Binding b(kEndpoint, kTestInterface);
    std::vector<std::uint8_t> reply;
    ASSERT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
    Reader r(reply);
    // This process is the caller, so the helper must report our pid and not its own.
    EXPECT_EQ(r.i32(), ::getpid());
    EXPECT_EQ(r.u32(), ::getuid());
    ASSERT_EQ(b.call(ipc_test::kOpStop, reply), 0u);
    EXPECT_EQ(server.wait(), 0);
  }
  {  // we serve, the helper calls and checks what we saw
    plat::rpc::Server* self = nullptr;
    plat::rpc::Server server(kTestInterface, ipc_test::testRoutines(&self));
    ASSERT_EQ(server.useEndpoint(kEndpoint), 0u);
    // Listening has to start before the helper is launched, since the helper calls straight into
    // this server.
    ASSERT_EQ(server.listen(), 0u);
    ChildProcess client({"rpc-whoami", kEndpointArg});
    EXPECT_EQ(client.wait(), 0);
  }
}

TEST_F(RpcAcrossProcesses, MalformedFrameGetsAnErrorAndTheServerKeepsServing) {
  ChildProcess server({"rpc-server", kEndpointArg});
  ASSERT_EQ(server.readLine(), "ready");
  {
    ipc_test::RawClient c(kEndpoint);
    ASSERT_EQ(c.bind(kTestInterface), 0u);
    ASSERT_TRUE(c.sendRaw({0x00, 0x00, 0x00, 0x80}));  // 2 GiB announced
    EXPECT_EQ(c.readStatus(), plat::kRpcProtocolError);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    ipc_test::RawClient c(kEndpoint);
    ASSERT_EQ(c.bind(kTestInterface), 0u);
    Writer lie;
    // The frame itself is well formed; only the count inside it has no data behind it. The error
    // thus comes from unpacking the arguments, not from the framing as in the block above.
    lie.u32(1 << 30);  // an echo whose buffer is not there
    ASSERT_TRUE(c.sendFrame(ipc_test::request(ipc_test::kOpEcho, lie)));
    EXPECT_EQ(c.readStatus(), plat::kRpcBadStubData);
  }
  Binding b(kEndpoint, kTestInterface);
  std::vector<std::uint8_t> reply;
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
  ASSERT_EQ(b.call(ipc_test::kOpStop, reply), 0u);
  EXPECT_EQ(server.wait(), 0);
}

TEST_F(RpcAcrossProcesses, KilledServerFreesItsEndpoint) {
  ChildProcess server({"rpc-server", kEndpointArg});
  ASSERT_EQ(server.readLine(), "ready");
  Binding b(kEndpoint, kTestInterface);
  std::vector<std::uint8_t> reply;
  // Leaves a connection in the binding's pool, which the kill below turns into a dead one.
  ASSERT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
  {
    // While the helper lives, its claim on the endpoint holds against another process.
    plat::rpc::Server rival(kTestInterface, ipc_test::testRoutines(nullptr));
    EXPECT_EQ(rival.useEndpoint(kEndpoint), plat::kRpcDuplicateEndpoint);
  }
  // SIGKILL cannot be handled, so the helper gets no chance to clean up. wait() makes sure it is
  // gone before the next call.
  server.kill(SIGKILL);
  server.wait();
  // The pooled connection is dead and the socket left behind refuses.
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), plat::kRpcServerUnavailable);

  plat::rpc::Server next(kTestInterface, ipc_test::testRoutines(nullptr));
  // The claim must succeed although the killed server's socket is still there. The old binding
  // then reaches the new server without being rebuilt.
  ASSERT_EQ(next.useEndpoint(kEndpoint), 0u);
  ASSERT_EQ(next.listen(), 0u);
  EXPECT_EQ(b.call(ipc_test::kOpWhoAmI, reply), 0u);
}

}  // namespace
