// The notification receiver against an engine side played by the test:
// the shared block and its three events, and broadcast rounds as the
// engine runs them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "client/receiver.h"
#include "client/tests/client_test_support.h"
#include "platform/ipc/shared_memory.h"

namespace client::test {
namespace {

using namespace std::chrono_literals;

// Polls every millisecond and looks at the condition before the clock, so one that already holds
// succeeds at once. The steady clock keeps the limit unaffected by changes to the system time.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Owns the engine's side of the channel: the shared block and its events. They must exist before a
// client registers, because the client opens them by name and does not create them.
class EngineChannel {
 public:
  EngineChannel() {
    plat::ErrorCode rc = 0;
    auto m = plat::SharedMemory::create(kNotificationMemoryName, sizeof(KYNotificationMemory),
                                        plat::ObjectAccess::LocalUsers, rc);
    // A constructor cannot use ASSERT macros, which return from the function, so a failure is
    // recorded and the move below is guarded.
    EXPECT_TRUE(m.has_value()) << rc;
    if (m) memory = std::move(*m);
    event1 = makeEngineEvent(kNotificationEvent1Name);
    event2 = makeEngineEvent(kNotificationEvent2Name);
    completion = makeEngineEvent(kNotificationCompletionEventName);
  }

  // One round for `clients` receivers; true when all acknowledged in time.
  bool broadcast(_KYNotificationType type, std::uint32_t clients = 1, std::uint32_t timeoutMs = 10000) {
    _KYNotificationInfo record{};
    record.notificationType = type;
    record.profileGuid = kProfile;
    record.arrayIndex = 77;
    // The record follows the 32-bit count at the start of the block, hence the offset of 4. It is
    // written before Event1 is set, so a woken receiver finds it complete.
    std::memcpy(static_cast<char*>(memory.data()) + 4, &record, sizeof record);
    memory.word32(0).store(clients);
    // Clears what the previous round left set. A stale completion signal would make this round
    // look acknowledged before any receiver had run.
    completion.reset();
    event2.reset();
    // Taken before the wake-up, as the number of receivers that should be waiting again when the
    // round is over.
    const std::uint32_t waiting = event1.waiterCount();
    event1.set();
    const bool heard = completion.wait(timeoutMs) == plat::WaitStatus::Signaled;
    // Event1 goes down before Event2 goes up, so a receiver released by Event2 does not find
    // Event1 still set and take the same record again.
    event1.reset();
    event2.set();
    // After a timeout the count may still be above zero; clearing it closes the round.
    memory.word32(0).store(0);
    // As the engine does: the round ends once the receivers are back (bounded,
    // a held or ending receiver does not come back).
    waitUntil([&] { return event1.waiterCount() >= waiting; }, 2s);
    return heard;
  }

  bool receiverWaiting() {
    return waitUntil([&] { return event1.waiterCount() >= 1; });
  }
  bool noReceiver() {
    return waitUntil([&] { return event1.waiterCount() == 0; });
  }
  std::uint32_t pending() { return memory.word32(0).load(); }

  plat::SharedMemory memory;
  plat::Event event1, event2, completion;
};

// Filled in by the receiver thread, so the handler takes the lock for each record. The thread id
// is that of the latest call.
struct Seen {
  std::mutex lock;
  std::vector<_KYNotificationType> types;
  std::vector<std::uint32_t> indexes;
  std::thread::id thread;
};

void recordHandler(void* context, const _KYNotificationInfo* info) {
  auto* seen = static_cast<Seen*>(context);
  std::lock_guard guard(seen->lock);
  seen->types.push_back(info->notificationType);
  seen->indexes.push_back(info->arrayIndex);
  seen->thread = std::this_thread::get_id();
}

// The channel is a fixture member and so exists before the test body registers anything.
class ReceiverTest : public ConnectedClient {
 protected:
  EngineChannel channel;
  Seen seen;
};

// Follows a whole registration: operation 3 with the process id, three rounds, then operation 4
// and the end of the receiver.
TEST_F(ReceiverTest, EachRecordReachesTheHandlerOnceOnTheReceiverThread) {
  ASSERT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_OK);
  ASSERT_EQ(engine.opnums(), std::vector<std::uint32_t>{3});
  {
    const auto calls = engine.calls();
    plat::rpc::Reader r(calls[0].request);
    EXPECT_EQ(r.i32(), static_cast<std::int32_t>(getpid()));
  }
  // broadcast uses the number of waiters as its target for the end of a round. With none waiting
  // yet the target would be 0 and the round would not wait for the receiver to come back.
  ASSERT_TRUE(channel.receiverWaiting());
  for (auto type : {ActiveProfileChanged, ProfileAdded, PropertyValueChanged}) EXPECT_TRUE(channel.broadcast(type));
  {
    std::lock_guard guard(seen.lock);
    EXPECT_EQ(seen.types, (std::vector<_KYNotificationType>{ActiveProfileChanged, ProfileAdded, PropertyValueChanged}));
    EXPECT_EQ(seen.indexes, (std::vector<std::uint32_t>{77, 77, 77}));
    EXPECT_NE(seen.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(KYUnregisterNotificationHandler(nullptr, nullptr), STATUS_OK);
  EXPECT_EQ(engine.opnums(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_TRUE(channel.noReceiver());
  EXPECT_TRUE(capture.notices().empty());
}

TEST_F(ReceiverTest, ARefusedRegistrationIsReportedAndReceivesNothing) {
  engine.setResponder([](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
    // Only operation 3 is refused, so the unregistration between the two attempts succeeds.
    writeDefaultReply(op, w, op == 3 ? STATUS_FAILED : STATUS_OK);
    return 0u;
  });
  EXPECT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_FAILED);
  // One retry after dropping a possible stale entry of this process.
  EXPECT_EQ(engine.opnums(), (std::vector<std::uint32_t>{3, 4, 3}));
  EXPECT_FALSE(isRegistered());
  EXPECT_TRUE(channel.noReceiver());
  // With nobody listening the round runs out after 200 ms, and broadcast reports that it was not
  // heard.
  EXPECT_FALSE(channel.broadcast(ProfileAdded, 1, 200));
  EXPECT_TRUE(seen.types.empty());
  engine.clearCalls();
  EXPECT_EQ(KYUnregisterNotificationHandler(nullptr, nullptr), STATUS_OK);
  // Nothing is registered after the refusal, so unregistering succeeds without asking the engine.
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(ReceiverTest, AStaleEntryOfThisProcessIsReplaced) {
  std::atomic<int> registrations{0};
  engine.setResponder([&](std::uint32_t op, plat::rpc::Reader&, plat::rpc::Writer& w) {
    _KYStatus status = STATUS_OK;
    // The count goes up only for operation 3, because the test before it is evaluated first. The
    // first attempt reads 0 and is refused, the second reads 1 and is accepted.
    if (op == 3 && registrations.fetch_add(1) == 0) status = STATUS_FAILED;
    writeDefaultReply(op, w, status);
    return 0u;
  });
  EXPECT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_OK);
  EXPECT_EQ(engine.opnums(), (std::vector<std::uint32_t>{3, 4, 3}));
  ASSERT_TRUE(channel.receiverWaiting());
  EXPECT_TRUE(channel.broadcast(ProfileDeleted));
  KYUnregisterNotificationHandler(nullptr, nullptr);
}

// A refusal is tried again, a failed call is not: the list stays at {3} instead of {3, 4, 3}, and
// the failure raises a notice.
TEST_F(ReceiverTest, AFailedRegistrationCallLeavesNothingRunning) {
  engine.failWith(plat::kRpcCallFailed);
  EXPECT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_FAILED);
  EXPECT_EQ(capture.notices().size(), 1u);
  EXPECT_EQ(engine.opnums(), std::vector<std::uint32_t>{3});
  EXPECT_FALSE(isRegistered());
  EXPECT_TRUE(channel.noReceiver());
}

TEST_F(ReceiverTest, NullHandlerAndUnregisteredUnregistrationMakeNoCall) {
  EXPECT_EQ(KYRegisterNotificationHandler(nullptr, &seen), STATUS_INVALID_ARG);
  EXPECT_EQ(KYUnregisterNotificationHandler(nullptr, nullptr), STATUS_OK);
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_EQ(channel.event1.waiterCount(), 0u);
}

// Registering again replaces the handler and its context without a second call to the engine or a
// second thread. The record must reach the new context and not the old one.
TEST_F(ReceiverTest, ASecondRegistrationKeepsTheOneReceiver) {
  Seen other;
  ASSERT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_OK);
  ASSERT_EQ(KYRegisterNotificationHandler(&recordHandler, &other), STATUS_OK);
  EXPECT_EQ(engine.opnums(), std::vector<std::uint32_t>{3});
  ASSERT_TRUE(channel.receiverWaiting());
  EXPECT_TRUE(channel.broadcast(ProfileAdded));
  EXPECT_EQ(channel.event1.waiterCount(), 1u);
  EXPECT_TRUE(seen.types.empty());
  EXPECT_EQ(other.types, std::vector<_KYNotificationType>{ProfileAdded});
  KYUnregisterNotificationHandler(nullptr, nullptr);
}

// A handler that the test lets go of.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  // The handler sets entered, waits for open and then sets left, all under the lock. Once open is
  // true it stays so, and later rounds pass straight through.
  bool open = false;
  bool entered = false;
  bool left = false;
  void release() {
    std::lock_guard g(lock);
    open = true;
    cv.notify_all();
  }
  bool waitEntered() {
    std::unique_lock lk(lock);
    return cv.wait_for(lk, 10s, [&] { return entered; });
  }
  bool waitLeft() {
    std::unique_lock lk(lock);
    return cv.wait_for(lk, 20s, [&] { return left; });
  }
};

void gatedHandler(void* context, const _KYNotificationInfo*) {
  auto* gate = static_cast<Gate*>(context);
  std::unique_lock lk(gate->lock);
  gate->entered = true;
  gate->cv.notify_all();
  // The predicate makes the order harmless: if release() came first, the handler does not wait at
  // all.
  gate->cv.wait(lk, [&] { return gate->open; });
  gate->left = true;
  gate->cv.notify_all();
}

// The first round gives up after 300 ms while the handler is held. The handler is released only
// after that round has ended, so the acknowledgement comes too late and must change nothing.
TEST_F(ReceiverTest, ALateAcknowledgementDoesNotCountForTheNextRound) {
  Gate gate;
  ASSERT_EQ(KYRegisterNotificationHandler(&gatedHandler, &gate), STATUS_OK);
  ASSERT_TRUE(channel.receiverWaiting());
  // Runs on its own thread because the test has to watch the gate meanwhile. With the receiver
  // held, broadcast also spends its 2 s limit waiting for it to come back.
  std::thread engineSide([&] { EXPECT_FALSE(channel.broadcast(ProfileAdded, 1, 300)); });
  ASSERT_TRUE(gate.waitEntered());
  engineSide.join();  // the round has timed out and ended
  gate.release();
  ASSERT_TRUE(gate.waitLeft());
  ASSERT_TRUE(channel.receiverWaiting());
  // A late acknowledgement that still lowered the count would take it below 0, and it would wrap
  // to 4294967295.
  EXPECT_EQ(channel.pending(), 0u);
  EXPECT_TRUE(channel.broadcast(ProfileDeleted));
  KYUnregisterNotificationHandler(nullptr, nullptr);
}

// The engine clears a client's acknowledgement event at every round it
// counts the client in and leaves it set when it drops the client: the
// receiver then registers again instead of acknowledging, and is counted in
// the rounds after.
TEST_F(ReceiverTest, AReceiverTheEngineDroppedRegistersAgain) {
  // The event name is the prefix followed by the process id in decimal, so process 4242 gets the
  // prefix and then 4242. The digits are ASCII and can be widened one by one.
  std::u16string name(kNotificationAckPrefix);
  for (char c : std::to_string(::getpid())) name.push_back(static_cast<char16_t>(c));
  plat::Event ack = makeEngineEvent(name.c_str());
  ASSERT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_OK);
  ASSERT_TRUE(channel.receiverWaiting());
  // A counted round: acknowledged, and the event says so.
  ack.reset();
  EXPECT_TRUE(channel.broadcast(ProfileAdded));
  // A zero timeout only asks for the state. The round has been acknowledged by now, so the event
  // must already be set.
  EXPECT_EQ(ack.wait(0), plat::WaitStatus::Signaled);

  // Dropped: the event stays set, so the receiver registers again.
  engine.clearCalls();
  // The event was not reset this time, which marks the client as dropped. The receiver does not
  // acknowledge and the round times out, though the handler still gets the record, as the final
  // list shows.
  EXPECT_FALSE(channel.broadcast(ProfileDeleted, 1, 300));
  const auto registrations = [&] {
    const auto ops = engine.opnums();
    return std::count(ops.begin(), ops.end(), static_cast<std::uint32_t>(KYRpcOperation::rpcfnRegisterClient));
  };
  // The new registration is made by the receiver on its own time, so the test polls for it.
  EXPECT_TRUE(waitUntil([&] { return registrations() == 1; }));
  ASSERT_TRUE(channel.receiverWaiting());
  ack.reset();
  EXPECT_TRUE(channel.broadcast(ProfileInfoChanged));
  // Still one: a round in which the client is counted does not make it register again.
  EXPECT_EQ(registrations(), 1);
  std::lock_guard guard(seen.lock);
  EXPECT_EQ(seen.types, (std::vector<_KYNotificationType>{ProfileAdded, ProfileDeleted, ProfileInfoChanged}));
}

// Unregistering waits for the worker, and the worker waits for the gate. The notice raised when
// that wait times out runs the hook, which opens the gate and lets both finish.
TEST_F(ReceiverTest, UnregistrationShowsItsNoticeSoAWaitingHandlerCanFinish) {
  Gate gate;
  // A GUI's notifier runs its event loop, which serves the handler's request.
  capture.onNotice([&](const NoticeCapture::Notice& n) {
    if (n.caption == u"CRITICAL ERROR!") gate.release();
  });
  ASSERT_EQ(KYRegisterNotificationHandler(&gatedHandler, &gate), STATUS_OK);
  ASSERT_TRUE(channel.receiverWaiting());
  // Thirty seconds is meant to outlast the wait inside the unregistration, so the engine's round
  // is still open while it runs.
  std::thread engineSide([&] { channel.broadcast(ProfileAdded, 1, 30000); });
  ASSERT_TRUE(gate.waitEntered());
  EXPECT_EQ(KYUnregisterNotificationHandler(nullptr, nullptr), STATUS_OK);
  engineSide.join();
  ASSERT_EQ(capture.notices().size(), 1u);
  EXPECT_EQ(capture.notices()[0].text,
            u"Timeout wating for worker thread to terminate in KYUnregisterNotificationHandler");
  EXPECT_TRUE(gate.left);
  EXPECT_TRUE(channel.noReceiver());
}

// The same situation without a hook, so nothing opens the gate. Unregistration must give up
// waiting and return STATUS_OK with the handler still inside.
TEST_F(ReceiverTest, AHandlerThatNeverReturnsDoesNotHoldUnregistration) {
  Gate gate;
  ASSERT_EQ(KYRegisterNotificationHandler(&gatedHandler, &gate), STATUS_OK);
  ASSERT_TRUE(channel.receiverWaiting());
  std::thread engineSide([&] { channel.broadcast(ProfileAdded, 1, 30000); });
  ASSERT_TRUE(gate.waitEntered());
  EXPECT_EQ(KYUnregisterNotificationHandler(nullptr, nullptr), STATUS_OK);
  EXPECT_EQ(engine.opnums(), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_FALSE(gate.left);
  gate.release();  // the handler comes back later; its receiver then ends
  engineSide.join();
  // The gate lives on this stack, so the test must not return before the handler has left it.
  EXPECT_TRUE(gate.waitLeft());
  EXPECT_TRUE(channel.noReceiver());
}

// Runs on the receiver thread, where unregistering cannot wait for that same thread to end.
void unregisteringHandler(void* context, const _KYNotificationInfo*) {
  *static_cast<_KYStatus*>(context) = KYUnregisterNotificationHandler(nullptr, nullptr);
}

TEST_F(ReceiverTest, AHandlerThatUnregistersDoesNotDeadlock) {
  // Starts as a value the handler should not produce, so a handler that never ran is not mistaken
  // for success.
  _KYStatus fromHandler = STATUS_INVALID_ARG;
  ASSERT_EQ(KYRegisterNotificationHandler(&unregisteringHandler, &fromHandler), STATUS_OK);
  ASSERT_TRUE(channel.receiverWaiting());
  // The round counts as heard even though its receiver unregistered while handling it.
  EXPECT_TRUE(channel.broadcast(ProfileAdded));
  EXPECT_TRUE(channel.noReceiver());
  EXPECT_EQ(fromHandler, STATUS_OK);
  EXPECT_FALSE(isRegistered());
}

TEST(ReceiverWithoutEngine, RegistrationFailsAndLeavesNothingOpen) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  Seen seen;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_FAILED);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OpenFileMapping failed with error 2 (0x2)!\n");
  // The shared block is opened before the engine is asked, so a failure there leaves no
  // registration behind.
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_FALSE(isRegistered());
}

// The block and Event1 exist but the other events do not, so opening stops halfway and has to give
// back what it already holds.
TEST(ReceiverWithoutEngine, AMissingEventClosesWhatWasOpened) {
  tamrel::test::TempRoot root;
  FakeEngine engine;
  Seen seen;
  plat::ErrorCode rc = 0;
  auto memory = plat::SharedMemory::create(kNotificationMemoryName, sizeof(KYNotificationMemory),
                                           plat::ObjectAccess::LocalUsers, rc);
  ASSERT_TRUE(memory.has_value());
  plat::Event e1 = makeEngineEvent(kNotificationEvent1Name);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(KYRegisterNotificationHandler(&recordHandler, &seen), STATUS_FAILED);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OpenEvent failed with error 2 (0x2)!\n");
  // Drops the test's own handle. A named event lasts as long as someone holds it, so if it can
  // still be opened the client kept one.
  e1 = plat::Event();
  EXPECT_FALSE(plat::Event::open(kNotificationEvent1Name, rc).has_value()) << "the client kept Event1 open";
}

}  // namespace
}  // namespace client::test
