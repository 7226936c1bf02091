// Simulated sessions and their notifications.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/core/known_folders.h"
#include "platform/core/text.h"
#include "platform/power/session.h"
#include "platform/tests/power/power_test_util.h"
#include "tests/support/temp_root.h"

using namespace plat;
using namespace plat::session;

namespace {

// Records the notifications of one subscriber. The handler captures this object's address, so an
// Events must be declared before the subscriber that uses it and so outlive it.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  SessionHandler handler() {
    return [this](std::uint32_t type, std::uint32_t id) {
      std::lock_guard lk(m);
      got.emplace_back(type, id);
      cv.notify_all();
    };
  }
  bool waitCount(std::size_t n) {
    std::unique_lock lk(m);
    // The predicate is checked under the lock before the first sleep, so events that arrived
    // before the call count too. After 20 seconds without enough events the result is false.
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return got.size() >= n; });
  }
};

TEST(Sessions, AFreshRootHasOneActiveConsoleSessionOfTheCurrentUser) {
  tamrel::test::TempRoot root;
  EXPECT_EQ(activeConsoleSessionId(), 1u);
  std::vector<SessionInfo> all;
  ASSERT_EQ(enumerateSessions(all), kErrorSuccess);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, 1u);
  EXPECT_EQ(all[0].state, State::Active);
  EXPECT_EQ(all[0].user, toUtf16(currentUserName()));
  EXPECT_EQ(std::u16string(stateName(all[0].state)), u"Active");
  std::uint32_t sid = 0;
  ASSERT_EQ(processIdToSessionId(static_cast<std::uint32_t>(getpid()), &sid), kErrorSuccess);
  EXPECT_EQ(sid, 1u);
  SessionInfo info;
  EXPECT_EQ(querySession(7, info), kErrorFileNotFound);
  EXPECT_EQ(lockSession(7), kErrorFileNotFound);
}

TEST(Sessions, ChangesAreNotifiedInOrderAndRepeatsAreNot) {
  tamrel::test::TempRoot root;
  Events ev;
  SessionSubscriber sub(ev.handler());
  ASSERT_EQ(sub.start(), kErrorSuccess);
  // The lock is made by the worker process, so this first event has to cross a process boundary to
  // reach the handler.
  ASSERT_EQ(powertest::run(powertest::worker(), {"lock", "1"}).exitCode, 0);  // another process
  ASSERT_EQ(lockSession(1), kErrorSuccess);  // already locked: nothing
  ASSERT_EQ(unlockSession(1), kErrorSuccess);
  ASSERT_EQ(disconnectSession(1), kErrorSuccess);
  ASSERT_EQ(connectSession(1), kErrorSuccess);
  ASSERT_EQ(logonSession(2, u"guest"), kErrorSuccess);
  ASSERT_EQ(logoffSession(2), kErrorSuccess);
  // Lock, unlock, disconnect and connect give four events, the logon of session 2 gives two, and
  // its logoff one. A notification for the repeated lock would sit second in the list and break
  // the comparison below.
  ASSERT_TRUE(ev.waitCount(7));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {
      {kSessionLock, 1},   {kSessionUnlock, 1}, {kConsoleDisconnect, 1}, {kConsoleConnect, 1},
      {kRemoteConnect, 2}, {kSessionLogon, 2},  {kSessionLogoff, 2}};
  // The subscriber is still running and may call the handler, so the list is read under its mutex.
  std::lock_guard lk(ev.m);
  EXPECT_EQ(ev.got, want);
  std::vector<SessionInfo> all;
  ASSERT_EQ(enumerateSessions(all), kErrorSuccess);
  EXPECT_EQ(all.size(), 1u) << "a remote session ends with its user";
}

}  // namespace
