// The notification channel with real client processes: set-up and take-over,
// broadcast rounds, time-outs and the removal of ended clients, the shut-down
// record, and cleanup that waits for the worker.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <chrono>
#include <string>
#include <thread>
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

namespace {

// A receiver that never acknowledges costs three rounds their full wait and
// is then dropped; the others hear every record and are never dropped.
TEST_F(Channel, AClientThatNeverAcknowledgesIsDroppedAfterThreeRoundsInARow) {
  shortenBroadcastWait(300);
  ASSERT_TRUE(NotificationMechanismInit());
  ClientProcess good(file("good.txt"), "good");
  ClientProcess silent(file("silent.txt"), "silent", true);
  ASSERT_TRUE(good.started());
  ASSERT_TRUE(silent.started());
  const auto goodPid = static_cast<std::uint32_t>(good.pid());
  const auto silentPid = static_cast<std::uint32_t>(silent.pid());
  ASSERT_EQ(RegisterClient(goodPid), STATUS_OK);
  ASSERT_EQ(RegisterClient(silentPid), STATUS_OK);

  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i < 5; ++i) {
    _KYNotificationInfo r = makeRecord(PropertyValueChanged, i);
    expected.push_back(recordLine(r));
    ASSERT_EQ(PushNotification(&r), 0);
  }
  _KYNotificationInfo end = shutdownRecord();
  expected.push_back(recordLine(end));
  ASSERT_EQ(PushNotification(&end), 0);
  EXPECT_EQ(good.wait(), 0);
  EXPECT_EQ(good.lines(), expected);

  EXPECT_EQ(log.count("RefreshClientsList: client with PID " + std::to_string(silentPid) +
                      " missed 3 acknowledgements in a row!  Removing from list!"),
            1u);
  EXPECT_EQ(log.count("Timeout("), 3u) << "once dropped, it delays no round";
  EXPECT_EQ(log.count("RefreshClientsList: client with PID " + std::to_string(goodPid)), 0u);
  EXPECT_FALSE(EngineNotificationChannel().clients().isRegistered(silentPid));
  // Alive, it may register again.
  EXPECT_EQ(RegisterClient(silentPid), STATUS_OK);
}

// The queue is bounded; overflow drops the oldest records but never the
// Engine_Shutdown record, and is logged once.
TEST_F(Channel, AFullQueueDropsTheOldestButNeverTheShutdown) {
  NotificationChannel channel;
  _KYNotificationInfo shutdown = shutdownRecord();
  ASSERT_EQ(channel.push(&shutdown), 0);
  for (std::size_t i = 0; i < kMaxQueuedNotifications + 100; ++i) {
    _KYNotificationInfo r = makeRecord(ProfileInfoChanged, static_cast<std::uint32_t>(i));
    ASSERT_EQ(channel.push(&r), 0);
  }
  EXPECT_EQ(channel.queuedCount(), kMaxQueuedNotifications);
  EXPECT_EQ(log.count("PushNotification: the queue holds"), 1u);
  // Without clients every queued record is dropped at broadcast, each with
  // its kind: the shutdown is among them.
  ASSERT_TRUE(channel.init());
  ASSERT_TRUE(log.waitFor("[BroadcastNotificationToClients] Dropped ProfileInfoChanged",
                          kMaxQueuedNotifications - 1, 60000));
  EXPECT_EQ(log.count("[BroadcastNotificationToClients] Dropped Engine_Shutdown"), 1u);
  channel.cleanup();
}

}  // namespace

namespace {

// Another local user (not the engine's, not in its group) can open none of
// the channel's objects, so can neither forge a record (an Engine_Shutdown
// that ends every GUI) nor hold or signal the events. Needs root to act as
// that user; skipped otherwise.
TEST_F(Channel, AnotherLocalUserCanNeitherReadNorForgeTheChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a second user";
  for (auto p = root.path().parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0001) == 0) GTEST_SKIP() << "the root is out of reach of others";
  }
  constexpr uid_t kOther = 65534;  // nobody
  ASSERT_TRUE(NotificationMechanismInit());
  // An object every local user may open, to show that the second user does
  // reach the objects folder at all.
  plat::ErrorCode rc = 0;
  auto open = plat::Event::create(u"Global\\ChannelTestOpenToAll", true, false, plat::ObjectAccess::LocalUsers, rc);
  ASSERT_TRUE(open.has_value()) << rc;
  std::error_code ec;
  ::chmod(root.path().c_str(), 0755);
  for (auto it = std::filesystem::recursive_directory_iterator(root.path(), ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(10);
    plat::ErrorCode e = 0;
    if (!plat::Event::open(u"Global\\ChannelTestOpenToAll", e)) ::_exit(11);
    if (plat::SharedMemory::open(kNotificationMemoryName, e) || e != plat::kErrorAccessDenied) ::_exit(12);
    for (const char16_t* name : {kNotificationEvent1Name, kNotificationEvent2Name, kNotificationCompletionEventName})
      if (plat::Event::open(name, e) || e != plat::kErrorAccessDenied) ::_exit(13);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 folder out of reach, 12 memory opened, 13 an event opened";

  // Objects in a folder another user owns are not trusted: no channel.
  NotificationMechanismCleanup();
  const auto objects = root.path() / "run" / "objects";
  ASSERT_EQ(::chown(objects.c_str(), kOther, kOther), 0);
  EXPECT_FALSE(NotificationMechanismInit());
  ASSERT_EQ(::chown(objects.c_str(), 0, 0), 0);
  EXPECT_TRUE(NotificationMechanismInit());
}

}  // namespace

namespace {

// With no client counted (a receiver dropped for missed acknowledgements
// and not registered again), the shutdown still reaches every receiver.
TEST_F(Channel, TheShutdownReachesReceiversThatAreNotCounted) {
  ASSERT_TRUE(NotificationMechanismInit());
  ClientProcess listener(file("listener.txt"), "uncounted");
  ASSERT_TRUE(listener.started());
  _KYNotificationInfo other = makeRecord(ProfileAdded, 3);
  ASSERT_EQ(PushNotification(&other), 0);
  ASSERT_TRUE(log.waitFor("[BroadcastNotificationToClients] Dropped ProfileAdded"));
  // Its receiver is waiting for a record (the round counts those waiting).
  plat::Event event1 = openEvent(kNotificationEvent1Name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (event1.waiterCount() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(event1.waiterCount(), 1u);
  _KYNotificationInfo end = shutdownRecord();
  ASSERT_EQ(PushNotification(&end), 0);
  EXPECT_EQ(listener.wait(), 0);
  EXPECT_EQ(listener.lines(), std::vector<std::string>{recordLine(end)});
  EXPECT_EQ(log.count("Dropped Engine_Shutdown"), 0u);
  EXPECT_EQ(log.count("Timeout("), 0u);
}

}  // namespace
