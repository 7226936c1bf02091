// The control handler and the status reports of the engine host, without a
// service dispatcher (reports then fail, but their bookkeeping still runs).
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/service/service_host.h"
#include "platform/core/registry.h"
#include "platform/service/service_control.h"
#include "tests/support/temp_root.h"

namespace {

namespace svc = plat::svc;
using namespace engine::host;

// The fixture replaces the host's event hooks with recorders, so a test reads from sessions_ and
// powerEvents_ what HandlerEx and the status reports passed on. The other hook members stay empty.
class EngineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    EventHooks hooks;
    hooks.sessionNotification = [this](std::uint32_t type, std::uint32_t session) {
      sessions_.emplace_back(type, session);
    };
    hooks.powerEvent = [this](std::uint32_t type, void*) { powerEvents_.push_back(type); };
    SetEventHooks(hooks);
    SetConsoleMode(false);
  }
  // The installed hooks capture this fixture, so they have to be replaced before it is destroyed.
  void TearDown() override { SetEventHooks({}); }

  // Calls HandlerEx as the service layer would: the event type as an argument, the session id
  // inside the event data. The result is the handler's own code, 0 when it took the event.
  static std::uint32_t session(std::uint32_t type, std::uint32_t id) {
    svc::SessionChangeData data;
    data.sessionId = id;
    return HandlerEx(svc::kControlSessionChange, type, &data, nullptr);
  }

  tamrel::test::TempRoot root_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sessions_;
  std::vector<std::uint32_t> powerEvents_;
};

TEST_F(EngineHost, LogonDuringStartPendingIsDeliveredOnceAfterTheRunningReport) {
  // The report itself fails here, but the start-pending state it records is what makes the handler
  // hold back logons.
  ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint);
  EXPECT_EQ(session(kSessionLogon, 1), 0u);
  EXPECT_EQ(session(kSessionLogon, 2), 0u);  // a later logon replaces the earlier
  EXPECT_TRUE(sessions_.empty());
  // Other session events pass at once even while start-pending.
  EXPECT_EQ(session(6, 3), 0u);
  ASSERT_EQ(sessions_.size(), 1u);

  // The running report releases the held logon, so sessions_ grows from {(6,3)} to {(6,3),(5,2)};
  // session 1 never appears.
  ReportStatusToSCMgr(svc::kStateRunning, 0, 0);
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(sessions_[1], std::make_pair(kSessionLogon, 2u));
  // Nothing is held any more, so a repeated running report must not deliver the logon again.
  ReportStatusToSCMgr(svc::kStateRunning, 0, 0);
  EXPECT_EQ(sessions_.size(), 2u);

  EXPECT_EQ(session(kSessionLogon, 4), 0u);
  ASSERT_EQ(sessions_.size(), 3u);
  EXPECT_EQ(sessions_[2], std::make_pair(kSessionLogon, 4u));
}

TEST_F(EngineHost, ControlsTheHandlerDoesNotKnowAreRefused) {
  for (std::uint32_t control : {svc::kControlPause, svc::kControlInterrogate, svc::kControlParamChange, 200u})
    EXPECT_EQ(HandlerEx(control, 0, nullptr, nullptr), kErrorCallNotImplemented) << control;
  EXPECT_EQ(HandlerEx(svc::kControlContinue, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(HandlerEx(svc::kControlPowerEvent, 10, nullptr, nullptr), 0u);
  EXPECT_EQ(powerEvents_, std::vector<std::uint32_t>{10});
}

// Console mode is kept outside the fixture; the test switches it off again to show that the same
// report then fails.
TEST_F(EngineHost, ConsoleModeReportsSucceedWithoutAServiceLayer) {
  SetConsoleMode(true);
  EXPECT_TRUE(ReportStatusToSCMgr(svc::kStateStartPending, 0, kPendingWaitHint));
  EXPECT_TRUE(ReportStatusToSCMgr(svc::kStateRunning, 0, 0));
  SetConsoleMode(false);
  // Without a dispatcher a real report fails.
  EXPECT_FALSE(ReportStatusToSCMgr(svc::kStateRunning, 0, 0));
}

TEST_F(EngineHost, EngineStatusValueAndTuningValues) {
  EXPECT_TRUE(SetServiceStatusRegistryCode(SERVICE_STATUS_RECOVERY));
  EXPECT_EQ(plat::reg::readDword(plat::reg::Hive::Machine, u"Software\\ORV\\TamrelUtility2", u"ServiceStatus"), 3u);
  std::uint32_t v = 0;
  EXPECT_FALSE(ReadEngineDword(u"", &v));
  // Has to come before the write below: a value that does not exist is reported as false.
  EXPECT_FALSE(ReadEngineDword(u"LastTuneStatus", &v));
  EXPECT_TRUE(WriteLastTuneStatus(2));
  EXPECT_TRUE(ReadEngineDword(u"LastTuneStatus", &v));
  EXPECT_EQ(v, 2u);
  // Starts from Private so that LocalUsers can only come from the call.
  plat::ObjectAccess access = plat::ObjectAccess::Private;
  EXPECT_TRUE(CreateMyDACL(&access));
  EXPECT_EQ(access, plat::ObjectAccess::LocalUsers);
  EXPECT_FALSE(CreateMyDACL(nullptr));
}

TEST_F(EngineHost, SingleInstanceHeldUntilReleased) {
  // Refusal of a second process is an end-to-end case; here: released means free.
  ASSERT_EQ(CheckSingleInstance(), 0);
  CloseEngineReadyEvent();
  // Succeeds only if the close gave back what the first check took.
  ASSERT_EQ(CheckSingleInstance(), 0);
  CloseEngineReadyEvent();
}

}  // namespace
