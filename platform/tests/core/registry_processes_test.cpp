// Several real processes on one store at once.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "tests/support/temp_root.h"

// Handed to posix_spawn unchanged, so each worker starts with the environment this process has at
// that moment.
extern char** environ;

namespace {

using namespace plat::reg;

// Starts workers that all wait on one gate (their standard input) and lets
// them go together when the gate closes.
class Workers {
 public:
  // Both ends are close-on-exec. A worker that inherited the write end would hold the gate open
  // itself and never see end of file on its standard input.
  Workers() {
    if (::pipe2(gate_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  // Opens the gate before waiting: after a failed ASSERT the workers may still be blocked on it,
  // and waitpid would then hang.
  ~Workers() {
    release();
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }

  // Must come before release, which closes the read end that the worker gets as its standard
  // input.
  void start(const std::vector<std::string>& args) {
    std::string program = (tamrel::test::testBinDir() / "registry_worker").string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // argv needs writable char pointers while args is const. The copies have to live until
    // posix_spawn returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 0 loses the close-on-exec flag, so it alone survives into the
    // worker.
    posix_spawn_file_actions_adddup2(&fa, gate_[0], 0);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno.
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::to_string(rc));
    pids_.push_back(pid);
  }

  // Closing the last write end gives all waiting workers end of file at once. The -1 marks make a
  // second call harmless, which waitAll and the destructor rely on.
  void release() {
    for (int& fd : gate_)
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
  }

  // Exit codes of all workers, in start order.
  std::vector<int> waitAll() {
    release();
    std::vector<int> codes;
    for (pid_t p : pids_) {
      // A normal exit gives its code, a death by signal 128 plus the signal number (signal 9 gives
      // 137), and a failed wait -1.
      int status = 0;
      if (::waitpid(p, &status, 0) != p)
        codes.push_back(-1);
      else
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // These children are reaped, so the destructor must not wait for them again.
    pids_.clear();
    return codes;
  }

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

TEST(RegistryProcesses, TwoProcessesWritingAndReadingAtOnceLoseNothing) {
  tamrel::test::TempRoot root;
  constexpr int kCount = 150;
  // This process reads and writes too, while the workers run.
  ASSERT_EQ(writeDword(Hive::Machine, u"SOFTWARE\\Stress", u"parent", 1), plat::kErrorSuccess);
  Workers workers;
  workers.start({"write", "alpha", std::to_string(kCount)});
  workers.start({"write", "beta", std::to_string(kCount)});
  workers.release();
  // Writes and enumerates in the parent while both workers write below the same key, so readers
  // and writers from three processes overlap.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(writeDword(Hive::Machine, u"SOFTWARE\\Stress\\Parent", u"p" + plat::toUtf16(std::to_string(i)), i),
              plat::kErrorSuccess);
    std::vector<std::u16string> names;
    ASSERT_EQ(enumSubkeys(Hive::Machine, u"SOFTWARE\\Stress", names), plat::kErrorSuccess);
  }
  EXPECT_EQ(workers.waitAll(), (std::vector<int>{0, 0}));

  for (const char* tag : {"alpha", "beta"}) {
    // Each worker's tag is also the name of the subkey that only its own values go to.
    std::u16string key = u"SOFTWARE\\Stress\\" + plat::toUtf16(tag);
    std::vector<std::u16string> names;
    ASSERT_EQ(enumValues(Hive::Machine, key, names), plat::kErrorSuccess);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount)) << tag;
    for (int i = 0; i < kCount; ++i)
      EXPECT_EQ(readDword(Hive::Machine, key, u"v" + plat::toUtf16(std::to_string(i))), static_cast<uint32_t>(i));
  }
  std::vector<ValueEntry> shared;
  ASSERT_EQ(enumValues(Hive::Machine, u"SOFTWARE\\Stress\\Shared", shared), plat::kErrorSuccess);
  std::set<std::u16string> seen;
  // Both workers write into this one key. Each value holds its own name as data, so a value that
  // got another's data would show here.
  for (const auto& v : shared) {
    EXPECT_EQ(readString(Hive::Machine, u"SOFTWARE\\Stress\\Shared", v.name), v.name);
    seen.insert(v.name);
  }
  // 2 * 150 = 300 distinct names: neither worker replaced or lost an entry of the other.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kCount));
  std::vector<std::u16string> parentNames;
  ASSERT_EQ(enumValues(Hive::Machine, u"SOFTWARE\\Stress\\Parent", parentNames), plat::kErrorSuccess);
  EXPECT_EQ(parentNames.size(), 50u);
}

// Several processes that find no store yet all create and use it at once.
TEST(RegistryProcesses, FirstOpenersCreatingTheStoreTogetherAllSucceed) {
  tamrel::test::TempRoot root;
  // Enough openers that, without the creation lock, some collide.
  constexpr int kOpeners = 16;
  Workers workers;
  // No release here: the openers stay at the gate until waitAll opens it, when all 16 have been
  // started.
  for (int i = 0; i < kOpeners; ++i) workers.start({"open"});
  EXPECT_EQ(workers.waitAll(), std::vector<int>(kOpeners, 0));
  std::vector<std::u16string> names;
  ASSERT_EQ(enumValues(Hive::Machine, u"SOFTWARE\\First", names), plat::kErrorSuccess);
  // One value for each opener, so none of them wrote into a store that another then replaced.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kOpeners));
}

// A child forked while the parent has the store open (and another parent
// thread is busy in it) works on a connection of its own.
TEST(RegistryProcesses, ForkedChildUsesTheStoreOnItsOwn) {
  tamrel::test::TempRoot root;
  // Opens the store in the parent first, so the fork happens with a connection already in use.
  ASSERT_EQ(writeDword(Hive::Machine, u"Fork", u"parent", 1), plat::kErrorSuccess);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (uint32_t i = 0; !stop; ++i) writeDword(Hive::Machine, u"Fork\\Busy", u"i", i);
  });
  // Only the calling thread exists in the child. A lock the busy thread held at this moment would
  // have no owner there to free it.
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the destructors of root and busy and the exit
  // handlers that belong to the parent.
  if (pid == 0) {
    bool ok = readDword(Hive::Machine, u"Fork", u"parent") == 1u &&
              writeDword(Hive::Machine, u"Fork", u"child", 2) == plat::kErrorSuccess;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Stopped only after the child has ended, so the parent's writes go on during the child's whole
  // run.
  stop = true;
  busy.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's own connection must see what the child committed.
  EXPECT_EQ(readDword(Hive::Machine, u"Fork", u"child"), 2u);
}

}  // namespace
