// The notification channel with real client processes: set-up and take-over,
// broadcast rounds, time-outs and the removal of ended clients, the shut-down
// record, and cleanup that waits for the worker.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "engine/channel/channel_log.h"
#include "engine/channel/engine_channel.h"
#include "engine/channel/notification_names.h"
#include "engine/channel/tests/channel_test_support.h"
#include "platform/ipc/event.h"
#include "platform/ipc/shared_memory.h"
#include "tests/support/temp_root.h"

namespace {

using namespace engine::channel;
using channel_test::ClientProcess;
using channel_test::LogCapture;
using channel_test::makeRecord;
using channel_test::recordLine;

class Channel : public ::testing::Test {
 protected:
  void TearDown() override { NotificationMechanismCleanup(); }

  void shortenBroadcastWait(std::uint32_t ms) {
    ChannelTimings t;
    t.broadcastTimeoutMs = ms;
    EngineNotificationChannel().setTimings(t);
  }

  plat::Event openEvent(const char16_t* name) {
    plat::ErrorCode rc = 0;
    auto ev = plat::Event::open(name, rc);
    EXPECT_TRUE(ev.has_value()) << rc;
    return ev ? std::move(*ev) : plat::Event();
  }

  std::filesystem::path file(const std::string& name) { return root.path() / name; }

  static _KYNotificationInfo shutdownRecord() {
    _KYNotificationInfo r{};
    r.notificationType = Engine_Shutdown;
    return r;
  }

  tamrel::test::TempRoot root;
  LogCapture log;
};

TEST_F(Channel, WithoutClientsEveryRecordIsDroppedWithItsKind) {
  // Queued before the channel opened: handled once the worker runs.
  const _KYNotificationInfo early = makeRecord(ProfileClassInfoChanged, 9);
  EXPECT_EQ(PushNotification(&early), 0);
  ASSERT_TRUE(NotificationMechanismInit());
  EXPECT_TRUE(log.waitFor("[BroadcastNotificationToClients] Dropped ProfileClassInfoChanged"));
  struct Kind {
    std::uint32_t type;
    const char* name;
  };
  const Kind kinds[] = {{1, "PropertyValueChanged"},   {4, "PropertyArrayValueAdded"},
                        {9, "ActiveProfileChanged"},   {10, "PowerConditionChanged"},
                        {13, "PropertyInfoChanged_RORW"}, {15, "Engine_Shutdown"},
                        {0, "unknown"},                {99, "unknown"}};
  for (const Kind& k : kinds) {
    _KYNotificationInfo r{};
    r.notificationType = static_cast<_KYNotificationType>(k.type);
    EXPECT_EQ(BroadcastNotificationToClients(&r), 0);
    const std::string text = std::string("[BroadcastNotificationToClients] Dropped ") + k.name;
    auto at = log.indexOf(text);
    ASSERT_TRUE(at.has_value()) << text;
    auto e = log.entries()[*at];
    EXPECT_EQ(e.text, text);
    EXPECT_EQ(e.group, kGroupBroadcast);
    EXPECT_EQ(e.level, kLogInfo);
  }

  // Through the queue the drop happens at broadcast time, once per record.
  _KYNotificationInfo r = makeRecord(ProfileAdded, 1);
  EXPECT_EQ(PushNotification(&r), 0);
  EXPECT_EQ(PushNotification(&r), 0);
  EXPECT_TRUE(log.waitFor("[BroadcastNotificationToClients] Dropped ProfileAdded", 2));

  EXPECT_EQ(PushNotification(nullptr), STATUS_INVALID_ARG);
  EXPECT_EQ(BroadcastNotificationToClients(nullptr), STATUS_INVALID_ARG);
}

TEST_F(Channel, TwoClientsReceiveEveryRecordOnceAndInOrder) {
  ASSERT_TRUE(NotificationMechanismInit());
  ClientProcess first(file("first.txt"), "first");
  ClientProcess second(file("second.txt"), "second");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(first.pid())), STATUS_OK);
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(second.pid())), STATUS_OK);

  std::vector<_KYNotificationInfo> records = {makeRecord(PropertyValueChanged, 1), makeRecord(PropertyValueChanged, 2),
                                              makeRecord(ActiveProfileChanged, 3), makeRecord(PowerConditionChanged, 4),
                                              shutdownRecord()};
  std::vector<std::string> expected;
  for (const auto& r : records) {
    ASSERT_EQ(PushNotification(&r), 0);
    expected.push_back(recordLine(r));
  }

  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(first.lines(), expected);
  EXPECT_EQ(second.lines(), expected);
  EXPECT_EQ(log.count("Timeout("), 0u);
}

TEST_F(Channel, AKilledClientCostsOneTimeoutAndIsRemoved) {
  shortenBroadcastWait(1000);
  ASSERT_TRUE(NotificationMechanismInit());
  ClientProcess client(file("client.txt"), "killed");
  ASSERT_TRUE(client.started());
  const auto pid = static_cast<std::uint32_t>(client.pid());
  ASSERT_EQ(RegisterClient(pid), STATUS_OK);
  client.kill();

  _KYNotificationInfo r = makeRecord(PropertyInfoChanged, 7);
  ASSERT_EQ(PushNotification(&r), 0);
  ASSERT_TRUE(log.waitFor("RefreshClientsList: registered clients: 0, active clients: 0"));

  auto entries = log.entries();
  auto timeout = log.indexOf("Timeout(");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(entries[*timeout].text,
            "[BroadcastNotificationToClients] Timeout( 1s ): Heard from 0 out of 1 known clients");
  EXPECT_EQ(entries[*timeout].level, kLogWarn);
  EXPECT_EQ(entries[*timeout].group, kGroupBroadcast);
  auto removal = log.indexOf("RefreshClientsList: client with PID " + std::to_string(pid) +
                             " has terminated!  Removing from list!");
  ASSERT_TRUE(removal.has_value());
  EXPECT_GT(*removal, *timeout);
  EXPECT_EQ(EngineNotificationChannel().clients().registeredCount(), 0);

  // The next record finds nobody and costs no further wait.
  ASSERT_EQ(PushNotification(&r), 0);
  EXPECT_TRUE(log.waitFor("[BroadcastNotificationToClients] Dropped PropertyInfoChanged"));
  EXPECT_EQ(log.count("Timeout("), 1u);
}

TEST_F(Channel, TheSurvivorOfTwoKeepsReceivingAfterTheOtherDied) {
  shortenBroadcastWait(1000);
  ASSERT_TRUE(NotificationMechanismInit());
  ClientProcess survivor(file("survivor.txt"), "survivor");
  ClientProcess victim(file("victim.txt"), "victim");
  ASSERT_TRUE(survivor.started());
  ASSERT_TRUE(victim.started());
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(survivor.pid())), STATUS_OK);
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(victim.pid())), STATUS_OK);
  victim.kill();

  const _KYNotificationInfo a = makeRecord(ProfileDeleted, 1);
  const _KYNotificationInfo b = makeRecord(ProfileInfoChanged, 2);
  const _KYNotificationInfo end = shutdownRecord();
  ASSERT_EQ(PushNotification(&a), 0);
  ASSERT_EQ(PushNotification(&b), 0);
  ASSERT_EQ(PushNotification(&end), 0);

  EXPECT_EQ(survivor.wait(), 0);
  EXPECT_EQ(survivor.lines(), (std::vector<std::string>{recordLine(a), recordLine(b), recordLine(end)}));
  EXPECT_EQ(log.count("[BroadcastNotificationToClients] Timeout( 1s ): Heard from 1 out of 2 known clients"), 1u);
  EXPECT_EQ(log.count("Timeout("), 1u);
  EXPECT_EQ(EngineNotificationChannel().clients().registeredCount(), 1);
}

TEST_F(Channel, ShutdownDiscardsTheQueueAndSendsABareShutdownRecord) {
  shortenBroadcastWait(1000);
  ASSERT_TRUE(NotificationMechanismInit());
  plat::Event event1 = openEvent(kNotificationEvent1Name);
  ClientProcess client(file("client.txt"), "shutdown");
  ASSERT_TRUE(client.started());
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(client.pid())), STATUS_OK);
  // This process never acknowledges, so each round lasts its full wait and
  // later records stay queued meanwhile.
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(::getpid())), STATUS_OK);

  const _KYNotificationInfo a = makeRecord(PropertyValueChanged, 1);
  ASSERT_EQ(PushNotification(&a), 0);
  ASSERT_EQ(event1.wait(20000), plat::WaitStatus::Signaled);  // the worker broadcasts `a`
  const _KYNotificationInfo b = makeRecord(PropertyValueChanged, 2);
  const _KYNotificationInfo c = makeRecord(ProfileAdded, 3);
  ASSERT_EQ(PushNotification(&b), 0);
  ASSERT_EQ(PushNotification(&c), 0);
  ASSERT_EQ(QueueEngineShutdownNotification(), 0);
  EXPECT_EQ(EngineNotificationChannel().queuedCount(), 1u);

  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.lines(),
            (std::vector<std::string>{recordLine(a), "15 {00000000-0000-0000-0000-000000000000} "
                                                     "{00000000-0000-0000-0000-000000000000} "
                                                     "{00000000-0000-0000-0000-000000000000} "
                                                     "{00000000-0000-0000-0000-000000000000} 0 0"}));
}

TEST_F(Channel, CleanupWaitsForTheWorkerBeforeClosingAnything) {
  ASSERT_TRUE(NotificationMechanismInit());  // the full 3000 ms wait
  plat::Event event1 = openEvent(kNotificationEvent1Name);
  plat::Event event2 = openEvent(kNotificationEvent2Name);
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(::getpid())), STATUS_OK);  // never acknowledges

  const _KYNotificationInfo a = makeRecord(PropertyValueChanged, 1);
  ASSERT_EQ(PushNotification(&a), 0);
  ASSERT_EQ(event1.wait(20000), plat::WaitStatus::Signaled);
  // Queued while the worker broadcasts: still broadcast, in its own round.
  const _KYNotificationInfo b = makeRecord(PropertyValueChanged, 2);
  ASSERT_EQ(PushNotification(&b), 0);

  EXPECT_TRUE(NotificationMechanismCleanup());

  auto texts = log.texts();
  auto joinTimeout = log.indexOf("NotificationMechanismCleanup: TIMEOUT! NotificationsWorkerThread still running!");
  auto terminated = log.indexOf("hNotificationsWorkerThread terminated");
  ASSERT_TRUE(joinTimeout.has_value());
  ASSERT_TRUE(terminated.has_value());
  EXPECT_LT(*joinTimeout, *terminated);
  std::vector<std::size_t> rounds;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == "[BroadcastNotificationToClients] Timeout( 3s ): Heard from 0 out of 1 known clients")
      rounds.push_back(i);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_LT(rounds.back(), *terminated);
  // The last round finished its closing steps before the events were closed.
  EXPECT_EQ(event2.wait(0), plat::WaitStatus::Signaled);
  EXPECT_EQ(event1.wait(0), plat::WaitStatus::Timeout);
  EXPECT_EQ(EngineNotificationChannel().clients().registeredCount(), 0);
  EXPECT_FALSE(EngineNotificationChannel().running());
}

TEST_F(Channel, ASecondEngineIsRefusedWhileTheFirstHoldsTheChannel) {
  ASSERT_TRUE(NotificationMechanismInit());
  NotificationChannel other;
  EXPECT_FALSE(other.init());
  EXPECT_EQ(log.count("NotificationMechanismInit: another engine still holds the notification channel!"), 1u);
  EXPECT_FALSE(other.running());

  EXPECT_TRUE(NotificationMechanismCleanup());
  EXPECT_TRUE(other.init());
  EXPECT_TRUE(other.cleanup());
}

TEST_F(Channel, ClientsStillHoldingTheChannelDoNotKeepTheNextEngineFromStarting) {
  ASSERT_TRUE(NotificationMechanismInit());
  // What the receivers of an ended engine's clients keep open, left in a
  // mid-broadcast state.
  plat::ErrorCode rc = 0;
  auto staleMemory = plat::SharedMemory::open(kNotificationMemoryName, rc);
  ASSERT_TRUE(staleMemory.has_value());
  plat::Event event1 = openEvent(kNotificationEvent1Name);
  plat::Event event2 = openEvent(kNotificationEvent2Name);
  plat::Event completion = openEvent(kNotificationCompletionEventName);
  EXPECT_TRUE(NotificationMechanismCleanup());
  staleMemory->word32(0).store(5);
  event1.set();
  event2.set();
  completion.set();

  ASSERT_TRUE(NotificationMechanismInit());
  EXPECT_EQ(staleMemory->word32(0).load(), 0u);
  EXPECT_EQ(event1.wait(0), plat::WaitStatus::Timeout);
  EXPECT_EQ(event2.wait(0), plat::WaitStatus::Timeout);
  EXPECT_EQ(completion.wait(0), plat::WaitStatus::Timeout);

  // And the taken-over channel serves a new client.
  ClientProcess client(file("client.txt"), "takeover");
  ASSERT_TRUE(client.started());
  ASSERT_EQ(RegisterClient(static_cast<std::uint32_t>(client.pid())), STATUS_OK);
  const _KYNotificationInfo end = shutdownRecord();
  ASSERT_EQ(PushNotification(&end), 0);
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(client.lines(), std::vector<std::string>{recordLine(end)});
}

TEST_F(Channel, AFailedInitLeavesNothingOpen) {
  {
    // Another kind of object under the memory's name makes the set-up fail
    // after the owner object was made.
    plat::ErrorCode rc = 0;
    auto blocker = plat::Event::create(kNotificationMemoryName, true, false, plat::ObjectAccess::Private, rc);
    ASSERT_TRUE(blocker.has_value());
    EXPECT_FALSE(NotificationMechanismInit());
    EXPECT_FALSE(EngineNotificationChannel().running());
    EXPECT_EQ(log.count("NotificationMechanismInit: creating the notification memory failed with error 6"), 1u);
  }
  // The owner object went with the failed call, so a retry succeeds.
  EXPECT_TRUE(NotificationMechanismInit());
}

}  // namespace
