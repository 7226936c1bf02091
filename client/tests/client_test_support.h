#pragma once
// A client connected to the fake engine on a fresh system root: the test
// plays the engine's part by holding its ready event.
#include <gtest/gtest.h>

#include <optional>

#include "client/tests/fake_engine.h"
#include "ky_client.h"
#include "platform/ipc/event.h"
#include "tests/support/temp_root.h"

namespace client::test {

inline constexpr GUID kProfile = guidLiteral("{11111111-2222-3333-4444-555555555555}");
inline constexpr GUID kModule = guidLiteral("{21111111-2222-3333-4444-555555555555}");
inline constexpr GUID kGroup = guidLiteral("{31111111-2222-3333-4444-555555555555}");
inline constexpr GUID kProperty = guidLiteral("{41111111-2222-3333-4444-555555555555}");

inline plat::Event makeEngineEvent(const char16_t* name) {
  plat::ErrorCode rc = 0;
  auto e = plat::Event::create(name, true, false, plat::ObjectAccess::LocalUsers, rc);
  EXPECT_TRUE(e.has_value()) << "error " << rc;
  return e ? std::move(*e) : plat::Event();
}

class ConnectedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    syncEvent = makeEngineEvent(u"Global\\TamrelUtility2GlobalSyncEvent");
    ASSERT_EQ(KYInitializeTamrelEngine(), STATUS_OK);
    engine.clearCalls();
  }
  void TearDown() override { KYUninitializeTamrelEngine(); }

  tamrel::test::TempRoot root;
  NoticeCapture capture;
  FakeEngine engine;
  plat::Event syncEvent;
};

}  // namespace client::test
