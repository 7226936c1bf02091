// The lock manager: owner tables beside the lock tables, the scan that
// releases the locks of ended processes, and the undo of a lock that could
// not be listed for its owner.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "reservation/resource_lock_manager.h"

namespace calvane {
namespace {

constexpr std::uint8_t S = 0;
constexpr std::uint8_t X = 1;

// Liveness the test decides: every pid runs until marked ended.
class FakeProcesses {
 public:
  void end(std::uint32_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    ended_.insert(pid);
  }
  LivenessOracle oracle() {
    return [this](std::uint32_t pid) {
      std::lock_guard<std::mutex> g(mutex_);
      return ended_.count(pid) == 0;
    };
  }

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> ended_;
};

// A period no test waits for: only explicit scans run.
ResourceLockManager::Options manualScan(FakeProcesses& p) {
  return {p.oracle(), boost::posix_time::hours(1)};
}

void lockOneOfEach(ResourceLockManager& m, std::uint32_t owner, std::uint32_t base) {
  ASSERT_EQ(m.lockMsr(MsrKey{0, base}, Holder{owner, X}), kLockDone);
  ASSERT_EQ(m.lockMisc("name" + std::to_string(base), Holder{owner, X}), kLockDone);
  ASSERT_EQ(m.lockMiscEnum(base, Holder{owner, X}), kLockDone);
  for (auto t : {RangeTable::MEM, RangeTable::MMIO, RangeTable::IO, RangeTable::ZEP}) {
    ASSERT_EQ(m.lockRange(t, RangeResource(base, base + 3, owner, X)), kLockDone);
  }
  ASSERT_EQ(m.lockPci(PCIResource(0, 1, 2, base, base + 3, owner, X)), kLockDone);
}

constexpr ResourceKind kAllKinds[] = {ResourceKind::MSR, ResourceKind::PCI,  ResourceKind::MEM,
                                      ResourceKind::MMIO, ResourceKind::IO,  ResourceKind::ZEP,
                                      ResourceKind::MISC, ResourceKind::MISCEnum};

TEST(LockManagerTest, OwnerIsListedExactlyWhileItHoldsALock) {
  FakeProcesses processes;
  ResourceLockManager m(manualScan(processes));
  EXPECT_TRUE(m.ownersOf(ResourceKind::IO).empty());
  ASSERT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFB, 7, X)), kLockDone);
  ASSERT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCFC, 0xCFF, 7, X)), kLockDone);
  EXPECT_EQ(m.ownersOf(ResourceKind::IO), std::vector<std::uint32_t>{7});
  EXPECT_TRUE(m.ownersOf(ResourceKind::MEM).empty());
  // A refused request lists nothing.
  EXPECT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCF8, 8, S)), kLockConflict);
  EXPECT_EQ(m.ownersOf(ResourceKind::IO), std::vector<std::uint32_t>{7});

  ASSERT_EQ(m.unlockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFB, 7, X)), kLockDone);
  EXPECT_EQ(m.ownersOf(ResourceKind::IO), std::vector<std::uint32_t>{7});
  ASSERT_EQ(m.unlockRange(RangeTable::IO, RangeResource(0xCFC, 0xCFF, 7, X)), kLockDone);
  EXPECT_TRUE(m.ownersOf(ResourceKind::IO).empty());
  EXPECT_EQ(m.unlockRange(RangeTable::IO, RangeResource(0xCFC, 0xCFF, 7, X)), kLockNotHeld);
}

TEST(LockManagerTest, ScanReleasesEveryTableOfEndedOwnersOnly) {
  FakeProcesses processes;
  ResourceLockManager m(manualScan(processes));
  lockOneOfEach(m, 10, 100);
  lockOneOfEach(m, 11, 200);
  processes.end(10);
  m.scanOwners();
  for (ResourceKind kind : kAllKinds) {
    EXPECT_EQ(m.ownersOf(kind), std::vector<std::uint32_t>{11}) << static_cast<int>(kind);
  }
  EXPECT_EQ(m.rangeTable(RangeTable::IO).size(), 1u);
  EXPECT_EQ(m.pciTable().size(), 1u);
  EXPECT_EQ(m.msrTable().size(), 1u);
  // What the ended owner held is free for others; the living owner's is not.
  lockOneOfEach(m, 12, 100);
  EXPECT_EQ(m.lockRange(RangeTable::ZEP, RangeResource(200, 200, 12, S)), kLockConflict);
}

TEST(LockManagerTest, ScanKeepsSharedHoldersOfLivingOwners) {
  FakeProcesses processes;
  ResourceLockManager m(manualScan(processes));
  ASSERT_EQ(m.lockMisc("Lock", Holder{1, S}), kLockDone);
  ASSERT_EQ(m.lockMisc("Lock", Holder{2, S}), kLockDone);
  ASSERT_EQ(m.lockRange(RangeTable::MEM, RangeResource(0, 9, 1, S)), kLockDone);
  ASSERT_EQ(m.lockRange(RangeTable::MEM, RangeResource(0, 9, 2, S)), kLockDone);
  processes.end(1);
  m.scanOwners();
  ASSERT_EQ(m.miscTable().holdersOf("Lock").size(), 1u);
  EXPECT_EQ(m.miscTable().holdersOf("Lock")[0].owner, 2u);
  EXPECT_EQ(m.lockMisc("Lock", Holder{3, X}), kLockConflict);
  EXPECT_EQ(m.lockRange(RangeTable::MEM, RangeResource(5, 5, 3, X)), kLockConflict);
}

TEST(LockManagerTest, ScanThreadReleasesWithinAFewPeriods) {
  FakeProcesses processes;
  ResourceLockManager m({processes.oracle(), boost::posix_time::milliseconds(20)});
  ASSERT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFF, 42, X)), kLockDone);
  processes.end(42);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!m.ownersOf(ResourceKind::IO).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(m.ownersOf(ResourceKind::IO).empty());
  EXPECT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFF, 43, X)), kLockDone);
  m.stopScanThread();
  // The tables outlive the scan thread.
  EXPECT_EQ(m.lockRange(RangeTable::IO, RangeResource(0, 1, 43, X)), kLockDone);
}

TEST(LockManagerTest, StopInterruptsTheLongSleep) {
  FakeProcesses processes;
  ResourceLockManager m({processes.oracle(), boost::posix_time::hours(1)});
  m.stopScanThread();  // returns at once instead of after the period
  m.stopScanThread();  // and a second stop is harmless
  SUCCEED();
}

TEST(LockManagerTest, AScanThatThrowsEndsOnlyThatTablesPass) {
  std::atomic<int> calls{0};
  ResourceLockManager m({[&](std::uint32_t pid) {
                           ++calls;
                           if (pid == 1) throw std::runtime_error("cannot tell");
                           return false;
                         },
                         boost::posix_time::hours(1)});
  ASSERT_EQ(m.lockRange(RangeTable::MEM, RangeResource(0, 1, 1, X)), kLockDone);
  ASSERT_EQ(m.lockRange(RangeTable::MEM, RangeResource(5, 6, 2, X)), kLockDone);
  ASSERT_EQ(m.lockRange(RangeTable::IO, RangeResource(0, 1, 2, X)), kLockDone);
  m.scanOwners();
  // MEM's pass stopped at owner 1 (listed first); IO was scanned as usual.
  EXPECT_EQ(m.ownersOf(ResourceKind::MEM), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE(m.ownersOf(ResourceKind::IO).empty());
}

// An owner table that cannot list anything.
struct RefusingOwners {
  LockStatus add(std::uint32_t, const RangeResource&) { return kLockInternalFailure; }
  LockStatus remove(std::uint32_t, const RangeResource&) { return kLockDone; }
};

TEST(LockManagerTest, ALockThatCannotBeListedIsTakenBack) {
  RangeLockTable<RangeResource> table;
  RefusingOwners owners;
  const RangeResource r(10, 20, 1, X);
  EXPECT_EQ(lockAndRecord(table, owners, 1, r), kLockInternalFailure);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.lock(RangeResource(10, 20, 2, X)), kLockDone);
}

// A child process whose main thread has ended while another thread runs on
// until the test closes the pipe it waits on.
class HeadlessChild {
 public:
  HeadlessChild() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[1]);
      static int readEnd;
      readEnd = fds[0];
      pthread_t waiter;
      pthread_create(&waiter, nullptr, [](void*) -> void* {
        char byte;
        while (read(readEnd, &byte, 1) > 0) {
        }
        _exit(0);
      }, nullptr);
      // Ends this thread only, without unwinding into the test's frames.
      syscall(SYS_exit, 0);
    }
    close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~HeadlessChild() {
    finish();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The state letter of the main thread, '?' once the pid is gone.
  char mainThreadState() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }
  // Lets the last thread end; the process stays unreaped until destruction.
  void finish() {
    if (writeEnd_ >= 0) close(writeEnd_);
    writeEnd_ = -1;
  }
  bool ended() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  pid_t pid_ = -1;
  int writeEnd_ = -1;
};

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LockManagerTest, AProcessWhoseMainThreadEndedKeepsItsLocksUntilItEnds) {
  HeadlessChild child;
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(waitFor([&] { return child.mainThreadState() == 'Z'; }));
  // The platform's liveness, as the service uses it.
  ResourceLockManager m({{}, boost::posix_time::hours(1)});
  const auto owner = static_cast<std::uint32_t>(child.pid());
  ASSERT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFF, owner, X)), kLockDone);
  m.scanOwners();
  EXPECT_EQ(m.ownersOf(ResourceKind::IO), std::vector<std::uint32_t>{owner});
  EXPECT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFF, 1, X)), kLockConflict);

  child.finish();
  ASSERT_TRUE(waitFor([&] { return child.ended(); }));
  m.scanOwners();  // ended, though not yet reaped
  EXPECT_TRUE(m.ownersOf(ResourceKind::IO).empty());
  EXPECT_EQ(m.lockRange(RangeTable::IO, RangeResource(0xCF8, 0xCFF, 1, X)), kLockDone);
}

TEST(LockManagerTest, InstanceIsCreatedOnceOnFirstUse) {
  EXPECT_EQ(ResourceLockManager::existingInstance(), nullptr);
  ResourceLockManager* first = ResourceLockManager::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ResourceLockManager::instance(), first);
  EXPECT_EQ(ResourceLockManager::existingInstance(), first);
  first->stopScanThread();
}

}  // namespace
}  // namespace calvane
