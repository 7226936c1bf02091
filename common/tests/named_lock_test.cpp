/*
 * Checks a named lock that one thread may enter repeatedly while others stay out. NamedLock holds
 * a NamedCriticalSection for the length of a scope, and ownership goes by thread id, with 0 for a
 * free section. The cases probe from a second thread with tryEnter(), because the owner's own
 * attempt would succeed and prove nothing. An owner can also lend its hold to a worker through
 * borrow() and endBorrow().
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/named_lock.h"
#include "platform/core/critical_section.h"

namespace {

TEST(NamedLock, ReentrantOnOneThread) {
  NamedCriticalSection section(u"Test::Section");
  EXPECT_EQ(section.name(), u"Test::Section");
  EXPECT_EQ(section.ownerThreadId(), 0u);
  {
    NamedLock outer(u"Outer", &section);
    EXPECT_EQ(outer.holderName(), u"Outer");
    EXPECT_TRUE(section.heldByCurrentThread());
    {
      NamedLock inner(u"Inner", &section);
      NamedLock innermost(u"Innermost", &section);
      EXPECT_TRUE(section.heldByCurrentThread());
    }
    EXPECT_TRUE(section.heldByCurrentThread()) << "still held by the outer lock";
    // It starts as the opposite of the expected answer, so a probe that never ran fails the test.
    bool otherGot = true;
    std::thread other([&] { otherGot = section.tryEnter(); });
    other.join();
    EXPECT_FALSE(otherGot);
  }
  EXPECT_EQ(section.ownerThreadId(), 0u);
  bool otherGot = false;
  std::thread other([&] {
    otherGot = section.tryEnter();
    // The probe must give back what it got, or the section would be left held by a thread that has
    // ended.
    if (otherGot) section.leave();
  });
  other.join();
  EXPECT_TRUE(otherGot);
}

// A worker that the owner waits for enters as the owner would; a third
// thread still waits, and the loan ends with the worker's turn.
TEST(NamedLock, OwnerLendsItsHoldToTheWorkerItWaitsFor) {
  NamedCriticalSection section(u"Lent");
  NamedLock owner(u"Owner", &section);
  const std::uint32_t ownerId = plat::currentThreadId();
  bool workerEntered = false, thirdEntered = true, stillLent = true;
  std::thread worker([&] {
    // The loan is taken by the worker, naming the owner's thread id. The owner sits in join()
    // meanwhile, so the two never work inside the section at once.
    ASSERT_TRUE(section.borrow(ownerId));
    {
      NamedLock inner(u"OnTheOwnersBehalf", &section);
      workerEntered = section.heldByCurrentThread();
      std::thread third([&] { thirdEntered = section.tryEnter(); });
      third.join();
    }
    // The inner lock has left by now; the loan is ended only after the worker's own entries are
    // undone.
    section.endBorrow();
    stillLent = section.tryEnter();
  });
  worker.join();
  EXPECT_TRUE(workerEntered);
  EXPECT_FALSE(thirdEntered);
  EXPECT_FALSE(stillLent) << "after the loan the worker waits like anyone else";
  EXPECT_TRUE(section.heldByCurrentThread());

  // Only a thread that holds the section can lend it.
  bool lentByStranger = true;
  std::thread stranger([&] { lentByStranger = section.borrow(ownerId + 1); });
  stranger.join();
  EXPECT_FALSE(lentByStranger);
}

TEST(NamedLock, ExclusiveAcrossThreads) {
  NamedCriticalSection section(u"Counter");
  long counter = 0;   // guarded by section
  int inside = 0;     // guarded by section
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        NamedLock lock(u"Increment", &section);
        // A plain int is enough because only the holder touches it. If two threads were inside,
        // the second would count 2 and be noted as an overlap.
        if (++inside != 1) overlaps.fetch_add(1);
        NamedLock again(u"Nested", &section);
        // The counter is not atomic on purpose: overlapping threads would lose updates, and the
        // total would miss 8 * 5000 = 40000.
        counter = counter + 1;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(NamedLock, NullSectionLocksNothing) {
  NamedLock lock(u"Nobody", nullptr);
  EXPECT_EQ(lock.holderName(), u"Nobody");
}



// Thread ids are kept per thread; a forked child is a thread of its own, so a
// section its parent's thread held is not held by the child.
TEST(NamedLock, AForkedChildIsNotTheThreadItWasForkedFrom) {
  NamedCriticalSection section(u"Test::Fork");
  NamedLock lock(u"Parent", &section);
  ASSERT_TRUE(section.heldByCurrentThread());
  const std::uint32_t parent = plat::currentThreadId();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit(), so it neither runs the remaining tests nor flushes the
  // parent's buffered output a second time.
  if (pid == 0) {
    // The id is asked from the kernel directly, so an id remembered from before the fork would be
    // found out.
    const bool own = plat::currentThreadId() == static_cast<std::uint32_t>(::syscall(SYS_gettid));
    const bool other = plat::currentThreadId() != parent;
    ::_exit(own && other && !section.heldByCurrentThread() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
