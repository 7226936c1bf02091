// The connect call's answers from the engine's presence, its status value
// and its first two operations.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "client/tests/client_test_support.h"
#include "common/logging.h"
#include "platform/core/registry.h"

namespace client::test {
namespace {

namespace reg = plat::reg;

// A failed ASSERT leaves this helper, not the test that called it, which would then run on without
// the value.
void writeServiceStatus(std::uint32_t value) {
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kEngineRegistryKey, u"ServiceStatus", value), 0u);
}

// An empty serviceStatus means the value is not written at all, which is a different case from
// writing 0.
struct AbsentCase {
  std::optional<std::uint32_t> serviceStatus;
  _KYStatus expected;
};

void PrintTo(const AbsentCase& c, std::ostream* os) {
  if (c.serviceStatus) *os << "ServiceStatus " << *c.serviceStatus;
  else *os << "no ServiceStatus";
}

class ConnectWithoutEngine : public ::testing::TestWithParam<AbsentCase> {};

// No ready event is created here, so the engine counts as absent and the status value merely picks
// the error. No transport may be made in any of the cases.
TEST_P(ConnectWithoutEngine, AnswersFromTheStatusValue) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  if (GetParam().serviceStatus) writeServiceStatus(*GetParam().serviceStatus);
  EXPECT_EQ(KYInitializeTamrelEngine(), GetParam().expected);
  EXPECT_EQ(engine.transportsMade(), 0);
}

// Values 4 and 5 have answers of their own; the rest fall back to not running. That includes 3,
// which means recovering only when the ready event exists, as ConnectTest shows.
INSTANTIATE_TEST_SUITE_P(Status, ConnectWithoutEngine,
                         ::testing::Values(AbsentCase{std::nullopt, STATUS_ENGINE_NOT_RUNNING},
                                           AbsentCase{5, STATUS_ENGINE_INIT_FAILED},
                                           AbsentCase{4, STATUS_UNSUPPORTED_PROCESSOR},
                                           AbsentCase{1, STATUS_ENGINE_NOT_RUNNING},
                                           AbsentCase{3, STATUS_ENGINE_NOT_RUNNING}));

// Holds the ready event, so the engine looks present, but leaves the connect to each test. Members
// are destroyed in reverse order, so the event and the fake engine go before the system root.
class ConnectTest : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
  NoticeCapture capture;
  FakeEngine engine;
  plat::Event syncEvent = makeEngineEvent(u"Global\\TamrelUtility2GlobalSyncEvent");
};

TEST_F(ConnectTest, RecoveringEngineAnswers18AndIsNotCalled) {
  writeServiceStatus(3);
  EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_ENGINE_RECOVERING);
  EXPECT_TRUE(engine.calls().empty());
  // The resume event of the engine's recovery wait.
  plat::Event resume = makeEngineEvent(u"Global\\TamrelUtility2ResumeSyncEvent");
  EXPECT_EQ(KYResumeAfterCrash(), STATUS_OK);
  // A zero wait only polls: the event must already be set when KYResumeAfterCrash returns.
  EXPECT_EQ(resume.wait(0), plat::WaitStatus::Signaled);

  writeServiceStatus(0);
  EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  // The refused connect sent nothing, so these two calls both come from the second one: the ping
  // as operation 0, then the security check as operation 1.
  EXPECT_EQ(engine.opnums(), (std::vector<std::uint32_t>{0, 1}));
}

// The ready event exists in this fixture but the resume event does not, and that alone makes the
// call fail.
TEST_F(ConnectTest, ResumeWithoutARecoveringEngineFails) { EXPECT_EQ(KYResumeAfterCrash(), STATUS_FAILED); }

TEST_F(ConnectTest, NotListeningYetIsSilent) {
  engine.failWith(plat::kRpcServerUnavailable);
  EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_ENGINE_UNREACHABLE);
  EXPECT_TRUE(capture.notices().empty());
  // Released: later calls have no binding.
  engine.setResponder({});
  std::int32_t count = 0;
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);
  // A single 0 shows two things: the security check is not tried after a failed ping, and the
  // profile call above failed without reaching the engine.
  EXPECT_EQ(engine.opnums(), std::vector<std::uint32_t>{0});
}

// Returns the same status as an engine that is not listening yet, but any other ping error also
// produces a notice that names the call.
TEST_F(ConnectTest, OtherPingFailuresAreShown) {
  engine.failWith(plat::kRpcCallFailed);
  EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_ENGINE_UNREACHABLE);
  ASSERT_EQ(capture.notices().size(), 1u);
  EXPECT_EQ(capture.notices()[0].caption, u"RTC Exception!");
  EXPECT_EQ(capture.notices()[0].text, u"Runtime reported exception 0x6be = 1726 in Ping() call\n");
}

TEST_F(ConnectTest, RefusedSecurityCheckReleasesSilently) {
  engine.setResponder([](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
    // The call itself succeeds and the refusal travels in the reply: operation 1 answers 5,
    // everything else 0. That is why no notice is expected, unlike when the call fails.
    w.u32(op == 1 ? 5u : 0u);
    return 0u;
  });
  EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_ENGINE_UNREACHABLE);
  EXPECT_TRUE(capture.notices().empty());
  EXPECT_EQ(engine.opnums(), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(ConnectTest, SecurityCheckFailureIsShown) {
  engine.setResponder([](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
    // Here the call fails before any reply is written, so the client has an error code to show:
    // 1727, or 0x6bf.
    if (op == 1) return plat::kRpcCallFailedDne;
    w.u32(0);
    return 0u;
  });
  EXPECT_EQ(KYInitializeTamrelEngine(), STATUS_ENGINE_UNREACHABLE);
  ASSERT_EQ(capture.notices().size(), 1u);
  EXPECT_EQ(capture.notices()[0].text, u"Runtime reported exception 0x6bf = 1727 in CheckSecurity() call\n");
}

TEST_F(ConnectTest, AConnectedClientHoldsNoEngineObject) {
  ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  // The engine ends: its ready event must vanish, or a restarted engine
  // would take itself for a second instance.
  syncEvent = plat::Event();
  plat::ErrorCode rc = 0;
  // The test has just dropped its own handle, so the name can still be opened only if the
  // connected client kept one.
  EXPECT_FALSE(plat::Event::open(u"Global\\TamrelUtility2GlobalSyncEvent", rc).has_value());
  EXPECT_EQ(rc, plat::kErrorFileNotFound);
  syncEvent = makeEngineEvent(u"Global\\TamrelUtility2GlobalSyncEvent");
  plat::ErrorCode created = 0;
  auto again = plat::Event::create(u"Global\\TamrelUtility2GlobalSyncEvent", true, false,
                                   plat::ObjectAccess::LocalUsers, created);
  EXPECT_EQ(created, plat::kErrorAlreadyExists);  // only the engine's own handle holds it
  KYUninitializeTamrelEngine();
}

TEST_F(ConnectTest, ASecondConnectReplacesTheBinding) {
  ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  // One transport per connect: the second call builds a new binding instead of reusing the first.
  EXPECT_EQ(engine.transportsMade(), 2);
  std::int32_t count = 0;
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_OK);
  EXPECT_EQ(KYUninitializeTamrelEngine(), STATUS_OK);
  // Disconnecting with nothing connected is also a success.
  EXPECT_EQ(KYUninitializeTamrelEngine(), STATUS_OK);
  EXPECT_EQ(KYGetProfileCount(&count), STATUS_FAILED);
}

TEST_F(ConnectTest, ConcurrentCallsShareTheBinding) {
  ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
  // Drops the connect's own two calls, so that the total below is exactly 8 threads times 50
  // calls, or 400.
  engine.clearCalls();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::int32_t count = 0;
        if (KYGetProfileCount(&count) == STATUS_OK) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(engine.calls().size(), 400u);
  // The one transport is the connect's; no thread caused another to be made.
  EXPECT_EQ(engine.transportsMade(), 1);
}

}  // namespace
}  // namespace client::test
