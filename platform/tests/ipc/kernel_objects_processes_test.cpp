// Kernel objects between real processes: the helper is a second process.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "platform/ipc/object_name.h"
#include "platform/ipc/shared_memory.h"
#include "platform/tests/ipc/child_process.h"
#include "tests/support/temp_root.h"

namespace {

using ipc_test::ChildProcess;
using plat::Event;
using plat::ObjectAccess;
using plat::WaitStatus;

// The root exists before a helper starts, so both processes look up the names in the same place.
class KernelObjectsAcrossProcesses : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
};

TEST_F(KernelObjectsAcrossProcesses, EventSetInOneProcessReleasesAWaiterInAnother) {
  plat::ErrorCode e;
  auto ready = Event::create(u"Global\\TamrelUtility2GlobalSyncEvent", true, false, ObjectAccess::LocalUsers, e);
  ASSERT_TRUE(ready);
  // Child waits, we set.
  ChildProcess waiter({"event-wait", "Global\\TamrelUtility2GlobalSyncEvent", "20000"});
  // The helper prints this after opening but before waiting. The event is manual reset, so a set
  // that arrives before the wait begins is not lost.
  ASSERT_EQ(waiter.readLine(), "ready");
  ready->set();
  EXPECT_EQ(waiter.wait(), 0);

  // We wait (on a named and an unnamed event at once), the child sets.
  auto named = Event::create(u"Global\\FromChild", false, false, ObjectAccess::Private, e);
  ASSERT_TRUE(named);
  Event stop = Event::createUnnamed(true, false);
  // The position in this array is what waitAny reports: index 1 is the named event, and the
  // unnamed one at index 0 is never set.
  Event* both[] = {&stop, &*named};
  ChildProcess setter({"event-set", "Global\\FromChild"});
  // The child may set the event before this wait starts; an auto-reset event stays signaled until
  // a wait consumes it.
  auto r = Event::waitAny(both, 20000);
  EXPECT_EQ(r.status, WaitStatus::Signaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(setter.wait(), 0);
}

TEST_F(KernelObjectsAcrossProcesses, WaiterInAnotherProcessTimesOut) {
  plat::ErrorCode e;
  auto ev = Event::create(u"Global\\NeverSet", true, false, ObjectAccess::Private, e);
  ASSERT_TRUE(ev);
  ChildProcess waiter({"event-wait", "Global\\NeverSet", "100"});
  // Exit code 1 is the helper's time-out; a failed open would have given 2.
  EXPECT_EQ(waiter.wait(), 1);
}

TEST_F(KernelObjectsAcrossProcesses, MappingWrittenByOneIsReadByAnother) {
  ChildProcess writer({"mapping-write", "Global\\TamrelUtility2EngineNotificationMemory", "80", "hello"});
  ASSERT_EQ(writer.readLine(), "ready");
  plat::ErrorCode e;
  auto m = plat::SharedMemory::open(u"Global\\TamrelUtility2EngineNotificationMemory", e);
  ASSERT_TRUE(m);
  // Opening names no size, so the 80 comes from the object itself.
  EXPECT_EQ(m->size(), 80u);
  EXPECT_STREQ(static_cast<const char*>(m->data()), "hello");

  // And back: the other process decrements a word we set, atomically.
  m->word32(76).store(0);
  // The word covers the first four bytes of "hello", so the text is gone from here on and "world"
  // is copied in afresh for the reader below.
  m->word32(0).store(2);
  ChildProcess dec({"mapping-decrement", "Global\\TamrelUtility2EngineNotificationMemory"});
  EXPECT_EQ(dec.readLine(), "1");
  EXPECT_EQ(dec.wait(), 0);
  EXPECT_EQ(m->word32(0).load(), 1u);
  // Six bytes take the terminating zero along, which the reader's string comparison needs.
  std::memcpy(m->data(), "world", 6);
  ChildProcess reader({"mapping-read", "Global\\TamrelUtility2EngineNotificationMemory", "world"});
  EXPECT_EQ(reader.wait(), 0);
  // The writer has been holding the mapping all along; end of input lets it leave its hold and
  // exit with 0.
  writer.closeInput();
  EXPECT_EQ(writer.wait(), 0);
}

TEST_F(KernelObjectsAcrossProcesses, NameOfAKilledCreatorCanBeCreatedAgain) {
  ChildProcess holder({"event-hold", "Global\\TamrelUtility2GlobalSyncEvent"});
  // "0" means that the helper created the event and did not find an existing one; a failed
  // creation would print 1000 plus the error.
  ASSERT_EQ(holder.readLine(), "0");
  plat::ErrorCode e;
  {
    // The inner scope matters: a handle still open here would count as a live holder, and the name
    // would not be free after the kill.
    auto seen = Event::create(u"Global\\TamrelUtility2GlobalSyncEvent", true, false, ObjectAccess::LocalUsers, e);
    ASSERT_TRUE(seen);
    EXPECT_EQ(e, plat::kErrorAlreadyExists);  // a live engine holds it
  }
  holder.kill(SIGKILL);
  // Waiting for the child to end ensures that its descriptors are closed before the name is tried
  // again.
  EXPECT_EQ(holder.wait(), -SIGKILL);
  auto mine = Event::create(u"Global\\TamrelUtility2GlobalSyncEvent", true, false, ObjectAccess::LocalUsers, e);
  ASSERT_TRUE(mine);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(mine->wait(0), WaitStatus::Timeout);  // not the dead one's signaled state
  // The dead one was private; the new one has its own creator's modes.
  auto path = plat::ipc_detail::objectPath(u"Global\\TamrelUtility2GlobalSyncEvent", e);
  ASSERT_TRUE(path);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(KernelObjectsAcrossProcesses, MappingOfAKilledCreatorStartsZeroed) {
  ChildProcess writer({"mapping-write", "Global\\Block", "80", "stale"});
  ASSERT_EQ(writer.readLine(), "ready");
  writer.kill(SIGKILL);
  writer.wait();
  plat::ErrorCode e;
  // A killed process runs no clean-up of its own, yet its mapping must not be found any more.
  EXPECT_FALSE(plat::SharedMemory::open(u"Global\\Block", e));
  EXPECT_EQ(e, plat::kErrorFileNotFound);
  auto m = plat::SharedMemory::create(u"Global\\Block", 80, ObjectAccess::Private, e);
  ASSERT_TRUE(m);
  EXPECT_EQ(e, 0u);
  // A leftover block would begin with the 's' of "stale".
  EXPECT_EQ(static_cast<const char*>(m->data())[0], '\0');
}

TEST_F(KernelObjectsAcrossProcesses, MutexOfAKilledOwnerComesBackAbandoned) {
  ChildProcess owner({"mutex-hold", "Global\\Owned"});
  ASSERT_EQ(owner.readLine(), "ready");
  plat::ErrorCode e;
  // Opened while the owner is alive, so this handle keeps the mutex in existence when the owner
  // dies.
  auto m = plat::Mutex::open(u"Global\\Owned", e);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lock(20), WaitStatus::Timeout);
  owner.kill(SIGKILL);
  owner.wait();
  // Abandoned still hands over ownership, which is why the unlock after it succeeds. The state is
  // reported once: the next lock is an ordinary Signaled.
  EXPECT_EQ(m->lock(20000), WaitStatus::Abandoned);
  EXPECT_EQ(m->unlock(), 0u);
  EXPECT_EQ(m->lock(0), WaitStatus::Signaled);
  EXPECT_EQ(m->unlock(), 0u);
}

}  // namespace
