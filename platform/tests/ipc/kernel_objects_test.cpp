// Events, mutexes and shared memory within one process: semantics of
// create/open, reset modes, waits, names and access modes.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/root.h"
#include "platform/ipc/futex.h"
#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "platform/ipc/shared_memory.h"
#include "tests/support/temp_root.h"

namespace {

using plat::Event;
using plat::Mutex;
using plat::ObjectAccess;
using plat::SharedMemory;
using plat::WaitStatus;

// A new root for each test lets several tests use the same object names without meeting each
// other's objects.
class KernelObjects : public ::testing::Test {
 protected:
  tamrel::test::TempRoot root;
};

// Creates a private event and checks that it is really new: error 0 means created, whereas joining
// an existing one gives kErrorAlreadyExists. The start value 99 exposes a create that leaves the
// error unset. On failure it returns an empty Event, whose calls report errors, so the test goes
// on and fails in its checks.
Event mustCreate(std::u16string_view name, bool manual, bool initial) {
  plat::ErrorCode e = 99;
  auto ev = Event::create(name, manual, initial, ObjectAccess::Private, e);
  EXPECT_TRUE(ev.has_value());
  EXPECT_EQ(e, 0u);
  return ev ? std::move(*ev) : Event();
}

// One combination of reset mode and start state, with the results of two zero-time waits in a row.
struct ResetCase {
  bool manual;
  bool initial;
  WaitStatus first;
  WaitStatus second;  // a second zero-time wait right after the first
};

TEST_F(KernelObjects, InitialStateAndResetModeDecideZeroTimeWaits) {
  // The second row is the telling one: an auto-reset event that starts signaled satisfies the
  // first wait and is consumed by it, so the second times out. A manual one stays signaled through
  // both.
  const ResetCase cases[] = {
      {true, true, WaitStatus::Signaled, WaitStatus::Signaled},
      {false, true, WaitStatus::Signaled, WaitStatus::Timeout},
      {true, false, WaitStatus::Timeout, WaitStatus::Timeout},
      {false, false, WaitStatus::Timeout, WaitStatus::Timeout},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    for (bool named : {true, false}) {
      // Each case gets its own name, ResetCase0 to ResetCase3, and runs again with an unnamed
      // event, which has to behave the same.
      std::u16string name = named ? u"Global\\ResetCase" + std::u16string(1, char16_t(u'0' + i)) : u"";
      Event ev = named ? mustCreate(name, c.manual, c.initial) : Event::createUnnamed(c.manual, c.initial);
      EXPECT_EQ(ev.wait(0), c.first);
      EXPECT_EQ(ev.wait(0), c.second);
      ev.set();
      EXPECT_EQ(ev.wait(0), WaitStatus::Signaled);
      // After a set, manual reset answers Signaled again, while auto reset has used its signal up
      // in the wait above.
      EXPECT_EQ(ev.wait(0), c.manual ? WaitStatus::Signaled : WaitStatus::Timeout);
      ev.reset();
      EXPECT_EQ(ev.wait(0), WaitStatus::Timeout);
    }
    ++i;
  }
}

TEST_F(KernelObjects, WaitTimesOutAfterRoughlyItsTimeout) {
  Event ev = Event::createUnnamed(true, false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ev.wait(50), WaitStatus::Timeout);
  // Just the lower bound is checked, since a busy machine may wake the thread much later. The
  // steady clock does not jump when the system time is changed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST_F(KernelObjects, AutoResetReleasesExactlyOneWaiterPerSet) {
  Event ev = mustCreate(u"Global\\AutoOne", false, false);
  plat::ErrorCode e;
  // The sets go through a second handle and each waiter opens its own, so the signal has to travel
  // through the shared object and not through one Event instance.
  auto opened = Event::open(u"Global\\AutoOne", e);
  ASSERT_TRUE(opened);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      plat::ErrorCode err;
      auto h = Event::open(u"Global\\AutoOne", err);
      if (h && h->wait(20000) == WaitStatus::Signaled) released.fetch_add(1);
    });
  // The next set has to wait until the previous one was consumed. Two sets in a row on an
  // auto-reset event merge into one signal, and one of the four waiters would then be left to time
  // out.
  for (int n = 1; n <= 4; ++n) {
    opened->set();
    // Each set lets one waiter through; wait until it has, then check no
    // second one slipped out with it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (released.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(released.load(), n);
  }
  for (auto& t : waiters) t.join();
  // Four sets met four waiters, so no signal may be left over.
  EXPECT_EQ(ev.wait(0), WaitStatus::Timeout);
}

TEST_F(KernelObjects, ManualResetReleasesAllWaitersEvenIfResetAtOnce) {
  Event ev = mustCreate(u"Global\\ManualAll", true, false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      plat::ErrorCode err;
      auto h = Event::open(u"Global\\ManualAll", err);
      if (h && h->wait(20000) == WaitStatus::Signaled) released.fetch_add(1);
    });
  // A counted waiter has taken its start; the set below releases it even
  // though the event is reset before it runs.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ev.waiterCount() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // A thread that was not yet waiting would miss the short signaled moment between set and reset,
  // so all four have to be counted before it.
  EXPECT_EQ(ev.waiterCount(), 4u);
  ev.set();
  ev.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 4);
}

TEST_F(KernelObjects, WaitAnyPicksLowestSignaledAndResetsOnlyThatOne) {
  Event named = mustCreate(u"Global\\AnyNamed", false, false);
  Event local = Event::createUnnamed(false, false);
  Event manual = Event::createUnnamed(true, false);
  // The order gives the priority: named is index 0, local 1 and manual 2.
  Event* all[] = {&named, &local, &manual};

  EXPECT_EQ(Event::waitAny(all, 0).status, WaitStatus::Timeout);
  local.set();
  manual.set();
  // Indexes 1 and 2 are both signaled and the lower one wins. manual must be left alone, and the
  // next call finds it still signaled.
  auto r = Event::waitAny(all, 0);
  EXPECT_EQ(r.status, WaitStatus::Signaled);
  EXPECT_EQ(r.index, 1u);
  r = Event::waitAny(all, 0);  // the auto-reset one was consumed
  EXPECT_EQ(r.index, 2u);
  // Being picked by waitAny does not reset a manual event.
  EXPECT_EQ(manual.wait(0), WaitStatus::Signaled);

  // Without this the wait below would return index 2 at once and not test a wake-up by another
  // thread.
  manual.reset();
  std::thread setter([&] {
    plat::ErrorCode e;
    auto h = Event::open(u"Global\\AnyNamed", e);
    // Gives the main thread time to block in waitAny, so that the set has to wake it; the result
    // is the same if it comes too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (h) h->set();
  });
  r = Event::waitAny(all, 20000);
  setter.join();
  EXPECT_EQ(r.status, WaitStatus::Signaled);
  EXPECT_EQ(r.index, 0u);
}

TEST_F(KernelObjects, WaitAnyWorksWithoutVectoredKernelWaits) {
  // Forces waitAny onto its other waiting method. The setting outlasts this test's objects, so it
  // is turned off again at the end for the tests that follow.
  plat::ipc_detail::useNapWaitsOnly(true);
  Event named = mustCreate(u"Global\\AnyNap", false, false);
  Event local = Event::createUnnamed(true, false);
  Event* all[] = {&local, &named};
  // Neither event is signaled, so this method has to honour the time-out as well.
  EXPECT_EQ(Event::waitAny(all, 30).status, WaitStatus::Timeout);
  std::thread setter([&] {
    plat::ErrorCode e;
    auto h = Event::open(u"Global\\AnyNap", e);
    if (h) h->set();
  });
  auto r = Event::waitAny(all, 20000);
  setter.join();
  EXPECT_EQ(r.status, WaitStatus::Signaled);
  // local was never set, so the result must name the second entry.
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(named.wait(0), WaitStatus::Timeout);  // auto reset by the release
  plat::ipc_detail::useNapWaitsOnly(false);
}

TEST_F(KernelObjects, ConcurrentCreatorsAgreeOnOneCreator) {
  // Each handle is its own holder (its own descriptor), so threads race here
  // exactly as processes would.
  for (int round = 0; round < 20; ++round) {
    // A new name for each round, Racea to Racet, so that no round meets an object from the one
    // before.
    std::u16string name = u"Global\\Race" + std::u16string(1, char16_t(u'a' + round));
    std::atomic<int> created{0}, existed{0}, failed{0};
    std::atomic<bool> go{false};
    // Keeps every handle open until the round is over. If an early thread closed its handle, the
    // object could vanish and a later thread would rightly become a second creator.
    std::vector<std::optional<Event>> held(12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        plat::ErrorCode e = 99;
        held[t] = Event::create(name, true, false, ObjectAccess::Private, e);
        // An empty handle counts as failed, and so does an error that is neither 0 nor
        // already-exists, such as the untouched 99.
        if (!held[t]) failed.fetch_add(1);
        else if (e == 0) created.fetch_add(1);
        else if (e == plat::kErrorAlreadyExists) existed.fetch_add(1);
        else failed.fetch_add(1);
      });
    // The threads spin until this point, so the creations start close together instead of one
    // after another.
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(created.load(), 1) << round;
    EXPECT_EQ(existed.load(), 11) << round;
    EXPECT_EQ(failed.load(), 0) << round;
    // They all hold one object.
    held[0]->set();
    // The event is manual reset, so one set through the first handle has to show through all
    // twelve.
    for (auto& h : held) EXPECT_EQ(h->wait(0), WaitStatus::Signaled);
  }
}

TEST_F(KernelObjects, CreateAndCloseChurnNeverLosesTheObject) {
  // One holder keeps the object alive while others come and go; openers and
  // last-holder clean-ups race on the same name.
  Event keeper = mustCreate(u"Global\\Churn", true, true);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        plat::ErrorCode e;
        auto h = Event::create(u"Global\\Churn", true, false, ObjectAccess::Private, e);
        // The keeper's event is signaled while this call asks for an unsignaled one. A Signaled
        // answer therefore proves that the thread joined the kept object and did not get a new one
        // under the same name.
        if (!h || e != plat::kErrorAlreadyExists || h->wait(0) != WaitStatus::Signaled) wrong.fetch_add(1);
        // Nobody keeps this name alive, so being first or joining another thread are both correct;
        // an empty handle or any other error is not. Both handles close at the end of each round,
        // which makes openers meet last-holder clean-ups over and over.
        auto other = Event::create(u"Global\\Transient", true, false, ObjectAccess::Private, e);
        if (!other || (e != 0 && e != plat::kErrorAlreadyExists)) wrong.fetch_add(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  plat::ErrorCode e;
  EXPECT_FALSE(Event::open(u"Global\\Transient", e));  // its last holder removed it
}

TEST_F(KernelObjects, WaitAnyRejectsEmptyAndInvalidHandles) {
  Event empty;
  Event* one[] = {&empty};
  // Both misuses have to give Failed and not Timeout, which a caller would take for a normal
  // result.
  EXPECT_EQ(Event::waitAny(std::span<Event* const>(), 0).status, WaitStatus::Failed);
  EXPECT_EQ(Event::waitAny(one, 0).status, WaitStatus::Failed);
  EXPECT_EQ(empty.set(), plat::kErrorInvalidHandle);
}

TEST_F(KernelObjects, CreateOfExistingAnswersAlreadyExistsAndKeepsItsState) {
  Event first = mustCreate(u"Global\\Twice", true, false);
  plat::ErrorCode e = 0;
  // Different parameters: the existing event keeps its own.
  auto second = Event::create(u"global\\TWICE", false, true, ObjectAccess::Private, e);
  ASSERT_TRUE(second);
  // The name was spelled "global\TWICE", so this also shows that case does not matter, in the
  // prefix or in the rest.
  EXPECT_EQ(e, plat::kErrorAlreadyExists);
  // The second create asked for an initially signaled event; had that been applied, this wait
  // would succeed.
  EXPECT_EQ(second->wait(0), WaitStatus::Timeout);
  first.set();
  EXPECT_EQ(second->wait(0), WaitStatus::Signaled);
  EXPECT_EQ(second->wait(0), WaitStatus::Signaled);  // still manual reset
}

TEST_F(KernelObjects, ObjectVanishesWithItsLastHolder) {
  plat::ErrorCode e;
  {
    Event a = mustCreate(u"Global\\Lifetime", true, true);
    auto b = Event::open(u"Global\\Lifetime", e);
    ASSERT_TRUE(b);
    // Assigning an empty event gives up the hold of `a`. The object must live on, because `b`
    // still holds it.
    a = Event();  // one holder left
    EXPECT_TRUE(Event::open(u"Global\\Lifetime", e));
  }
  // Both handles ended with the scope above, so the name has to be free again.
  EXPECT_FALSE(Event::open(u"Global\\Lifetime", e));
  EXPECT_EQ(e, plat::kErrorFileNotFound);
  auto again = Event::create(u"Global\\Lifetime", true, false, ObjectAccess::Private, e);
  ASSERT_TRUE(again);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(again->wait(0), WaitStatus::Timeout);  // fresh state, not the old signaled one
}

TEST_F(KernelObjects, NamesAndKinds) {
  plat::ErrorCode e;
  Event ev = mustCreate(u"Global\\Shared", true, false);
  // One namespace for every kind of object.
  EXPECT_FALSE(SharedMemory::create(u"Global\\Shared", 80, ObjectAccess::Private, e));
  // The error tells a name taken by another kind of object from a name that is not there, which
  // would be kErrorFileNotFound.
  EXPECT_EQ(e, plat::kErrorInvalidHandle);
  EXPECT_FALSE(Mutex::open(u"Global\\Shared", e));
  EXPECT_EQ(e, plat::kErrorInvalidHandle);
  // "Local\" and a bare name are one namespace, "Global\" another.
  Event local = mustCreate(u"Local\\Shared", true, false);
  auto bare = Event::open(u"Shared", e);
  ASSERT_TRUE(bare);
  local.set();
  EXPECT_EQ(bare->wait(0), WaitStatus::Signaled);
  // The event in the other namespace has the same name after its prefix and must not notice the
  // set.
  EXPECT_EQ(ev.wait(0), WaitStatus::Timeout);
  // Names that cannot name an object.
  for (std::u16string bad : {std::u16string(u"Global\\"), std::u16string(u"Global\\a\\b"), std::u16string(u"Local\\"),
                             std::u16string(300, u'x')}) {
    // Covers an empty name after the prefix, a backslash inside the name and a name of 300
    // characters.
    EXPECT_FALSE(Event::create(bad, true, false, ObjectAccess::Private, e));
    EXPECT_EQ(e, plat::kErrorInvalidName);
  }
  // Unusual characters and long names still name distinct objects.
  Event odd = mustCreate(u"Global\\a b/\u00e9..", true, true);
  // The two names differ in their last character alone. If long names were cut short, the second
  // mustCreate would find the first event and fail its error check.
  std::u16string longA(250, u'a'), longB = longA;
  longB.back() = u'b';
  Event la = mustCreate(u"Global\\" + longA, true, true);
  Event lb = mustCreate(u"Global\\" + longB, true, false);
  EXPECT_EQ(la.wait(0), WaitStatus::Signaled);
  EXPECT_EQ(lb.wait(0), WaitStatus::Timeout);
}

TEST_F(KernelObjects, NamesAreScopedToTheSystemRoot) {
  plat::ErrorCode e;
  Event ev = mustCreate(u"Global\\PerRoot", true, false);
  {
    // From here to the end of the scope the new root is the current one, so the same name leads to
    // a different object.
    tamrel::test::TempRoot other;
    EXPECT_FALSE(Event::open(u"Global\\PerRoot", e));
    auto mine = Event::create(u"Global\\PerRoot", true, true, ObjectAccess::Private, e);
    ASSERT_TRUE(mine);
    EXPECT_EQ(e, 0u);
  }
  // The inner event was created signaled; the outer one must have kept its own state.
  EXPECT_EQ(ev.wait(0), WaitStatus::Timeout);
}

TEST_F(KernelObjects, AccessDecidesTheFileModes) {
  plat::ErrorCode e;
  auto shared = Event::create(u"Global\\Everyone", true, false, ObjectAccess::LocalUsers, e);
  auto own = SharedMemory::create(u"Global\\OwnerOnly", 80, ObjectAccess::Private, e);
  ASSERT_TRUE(shared && own);
  auto dir = plat::runDir() / "objects";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // 0002 is the write permission for others: with it, users could add or remove entries in the
  // folder whatever the modes of the objects.
  EXPECT_EQ(st.st_mode & 0002, 0u) << "the object folder must not be world-writable";
  int seen = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    std::string n = f.path().filename().string();
    // The files carry the object names in lower case, which is why the search text is lower case
    // too.
    if (n.find("everyone") != std::string::npos) {
      EXPECT_EQ(st.st_mode & 0777, 0666u);
      ++seen;
    } else if (n.find("owneronly") != std::string::npos) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ++seen;
    }
  }
  // Without this count the test would pass even if the loop had matched no file at all.
  EXPECT_EQ(seen, 2);
}

TEST_F(KernelObjects, SharedMemoryIsZeroedSharedAndKeepsItsSize) {
  plat::ErrorCode e;
  auto a = SharedMemory::create(u"Global\\Block", 80, ObjectAccess::Private, e);
  ASSERT_TRUE(a);
  EXPECT_EQ(e, 0u);
  ASSERT_EQ(a->size(), 80u);
  const auto* bytes = static_cast<const unsigned char*>(a->data());
  for (std::size_t i = 0; i < 80; ++i) ASSERT_EQ(bytes[i], 0) << i;
  auto b = SharedMemory::create(u"Global\\Block", 4096, ObjectAccess::Private, e);
  ASSERT_TRUE(b);
  EXPECT_EQ(e, plat::kErrorAlreadyExists);
  // The size belongs to the object: asking for 4096 bytes when joining does not enlarge the
  // existing 80.
  EXPECT_EQ(b->size(), 80u);
  a->word32(0).store(3);
  // fetch_sub returns the value before the subtraction, so 3 comes back through `b` and 2 remains
  // for `a` to see below.
  EXPECT_EQ(b->word32(0).fetch_sub(1), 3u);
  // Starts behind word 0 so that the counter stays intact; the fourth byte is the terminating
  // zero.
  std::memcpy(static_cast<char*>(b->data()) + 4, "abc", 4);
  EXPECT_STREQ(static_cast<const char*>(a->data()) + 4, "abc");
  EXPECT_EQ(a->word32(0).load(), 2u);

  // An empty mapping is refused as a bad parameter, a different answer from the missing object
  // below.
  EXPECT_FALSE(SharedMemory::create(u"Global\\Empty", 0, ObjectAccess::Private, e));
  EXPECT_EQ(e, plat::kErrorInvalidParameter);
  EXPECT_FALSE(SharedMemory::open(u"Global\\Nothing", e));
  EXPECT_EQ(e, plat::kErrorFileNotFound);
}

TEST_F(KernelObjects, MutexIsRecursiveAndOwnedByOneThread) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    plat::ErrorCode e;
    auto m = named ? Mutex::create(u"Global\\Lock", false, ObjectAccess::Private, e) : Mutex::createUnnamed(false);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->lock(0), WaitStatus::Signaled);
    // The owner may lock again at once, but each lock needs its own unlock: two locks here, two
    // successful unlocks below, and the third is refused.
    EXPECT_EQ(m->lock(0), WaitStatus::Signaled);
    std::thread other([&] {
      // The other thread uses the very same handle, so the time-out shows that ownership belongs
      // to the thread and not to the Mutex object.
      EXPECT_EQ(m->lock(30), WaitStatus::Timeout);
      EXPECT_EQ(m->unlock(), plat::kErrorNotOwner);
    });
    other.join();
    EXPECT_EQ(m->unlock(), 0u);
    EXPECT_EQ(m->unlock(), 0u);
    EXPECT_EQ(m->unlock(), plat::kErrorNotOwner);
    // Shows that the second unlock really released the mutex, since another thread can now take
    // it.
    std::thread taker([&] {
      EXPECT_EQ(m->lock(20000), WaitStatus::Signaled);
      EXPECT_EQ(m->unlock(), 0u);
    });
    taker.join();
  }
}

TEST_F(KernelObjects, MutexInitialOwnerOnlyWhenCreated) {
  plat::ErrorCode e;
  auto m = Mutex::create(u"Global\\Owned", true, ObjectAccess::Private, e);
  ASSERT_TRUE(m);
  // A second thread is needed: the mutex is recursive, so a lock from the creating thread would
  // succeed and prove nothing.
  std::thread other([&] {
    plat::ErrorCode err;
    // Asks for initial ownership too, but the mutex already exists, so the request is not granted
    // and does not wait either.
    auto again = Mutex::create(u"Global\\Owned", true, ObjectAccess::Private, err);
    ASSERT_TRUE(again);
    EXPECT_EQ(err, plat::kErrorAlreadyExists);
    EXPECT_EQ(again->lock(30), WaitStatus::Timeout);  // still the creator's
  });
  other.join();
  // The creator still owns the mutex, so the other thread's attempt has taken nothing away.
  EXPECT_EQ(m->unlock(), 0u);
}

}  // namespace
