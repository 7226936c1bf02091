/*
 * Runs the process functions against real programs such as sleep, echo and sh, and checks what the
 * kernel reports about them. A spawn hands back a pid; processIdentity pairs it with a start time,
 * and that pair is what isAlive and waitForExit take, so a process that is not a child can be
 * followed too. waitProcess is for children only: it reaps them and gives their exit code. An
 * identity has to be taken while the process still exists, so the tests ask for it before they
 * send a kill. Long sleeps are killed by the tests and never run to their end.
 */
#include "platform/service/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>

#include "tests/support/temp_root.h"

namespace {

// A file that cannot be opened reads as empty text, so a missing output shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProcessIdentity, LivenessIsNotFooledByAReusedPid) {
  auto self = plat::processIdentity(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(*self, plat::selfIdentity());
  EXPECT_TRUE(plat::isAlive(*self));

  // Same pid, another start time: a later process that got our pid.
  plat::ProcessIdentity reused{self->pid, self->startTime + 1};
  EXPECT_FALSE(plat::isAlive(reused));
  // The zero identity names no process, so a default value never reads as alive.
  EXPECT_FALSE(plat::isAlive(plat::ProcessIdentity{0, 0}));
  EXPECT_FALSE(plat::processIdentity(-1).has_value());
}

TEST(ProcessIdentity, EndedChildIsNotAliveEvenBeforeItIsReaped) {
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/bin/sleep", {"30"}, {}, &pid), 0u);
  // Taken before the kill, while the start time can still be read for a running process.
  auto id = plat::processIdentity(pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(plat::isAlive(*id));
  ::kill(pid, SIGKILL);
  // Unreaped (a zombie) it must already read as ended.
  EXPECT_EQ(plat::waitForExit(*id, 10000), 0u);
  EXPECT_FALSE(plat::isAlive(*id));
  int code = 0;
  // waitForExit only observed the end and did not reap the child, so its exit code can still be
  // collected here.
  EXPECT_EQ(plat::waitProcess(pid, 10000, &code), 0u);
  // A death by signal is reported as 128 plus the signal number, as shells do: SIGKILL is 9,
  // giving 137.
  EXPECT_EQ(code, 128 + SIGKILL);
}

TEST(ProcessSnapshot, ListsOurselvesAndAChildWithParentAndName) {
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/bin/sleep", {"30"}, {}, &pid), 0u);
  auto snap = plat::snapshotProcesses();
  auto find = [&](pid_t p) {
    return std::find_if(snap.begin(), snap.end(), [p](const plat::ProcessEntry& e) { return e.pid == p; });
  };
  auto me = find(::getpid());
  ASSERT_NE(me, snap.end());
  EXPECT_EQ(me->parentPid, ::getppid());
  EXPECT_EQ(me->exeName, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  auto child = find(pid);
  ASSERT_NE(child, snap.end());
  EXPECT_EQ(child->parentPid, ::getpid());
  // /bin/sleep may be a symbolic link, and the snapshot names the file that really runs, so the
  // expected name is resolved first.
  EXPECT_EQ(child->exeName, std::filesystem::canonical("/bin/sleep").filename().string());
  ::kill(pid, SIGKILL);
  plat::waitProcess(pid, 10000);
}

TEST(Spawn, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  tamrel::test::TempRoot root;
  auto out = root.path() / "out.txt";
  plat::SpawnOptions opts;
  opts.outputFile = out;
  pid_t pid = 0;
  // A shell would change each of these: split or join at the blank, expand the variable and run a
  // second command, strip the quotes, and replace the star with file names.
  const std::vector<std::string> args = {"a b", "$HOME;echo x", "'q'", "*"};
  ASSERT_EQ(plat::spawnProcess("/bin/echo", args, opts, &pid), 0u);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(pid, 10000, &code), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(out), "a b $HOME;echo x 'q' *\n");
}

TEST(Spawn, EnvironmentAndWorkingFolderAreApplied) {
  tamrel::test::TempRoot root;
  auto out = root.path() / "env.txt";
  plat::SpawnOptions opts;
  opts.outputFile = out;
  opts.workingDir = root.path();
  opts.environment = {"TAMREL_SPAWN_TEST=value one"};
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/usr/bin/env", {}, opts, &pid), 0u);
  ASSERT_EQ(plat::waitProcess(pid, 10000), 0u);
  EXPECT_NE(readFile(out).find("TAMREL_SPAWN_TEST=value one\n"), std::string::npos);
  opts.environment = {};
  ASSERT_EQ(plat::spawnProcess("/bin/pwd", {}, opts, &pid), 0u);
  ASSERT_EQ(plat::waitProcess(pid, 10000), 0u);
  // Both runs share one output file, so the text is searched and not compared whole. The path is
  // made canonical because pwd may print it with symbolic links resolved.
  EXPECT_NE(readFile(out).find(std::filesystem::canonical(root.path()).string() + "\n"), std::string::npos);
}

TEST(Spawn, FailuresAreReportedWithTheirCodes) {
  tamrel::test::TempRoot root;
  auto plain = root.path() / "not-executable";
  std::ofstream(plain) << "data";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> args;
    plat::SpawnOptions opts;
    plat::ErrorCode expected;
  };
  plat::SpawnOptions detached;
  detached.detached = true;
  plat::SpawnOptions badEnv;
  badEnv.environment = {"NOEQUALS"};
  // The explicit length of 3 keeps the null byte inside the argument; a plain literal would end
  // after the a. Such an argument cannot be passed through exec, whose strings end at the first
  // null. The missing program appears twice because a detached start must report the same code as
  // an attached one.
  std::vector<Case> cases = {
      {root.path() / "missing", {}, {}, plat::kErrorFileNotFound},
      {root.path() / "missing", {}, detached, plat::kErrorFileNotFound},
      {"", {}, {}, plat::kErrorInvalidParameter},
      {"/bin/echo", {std::string("a\0b", 3)}, {}, plat::kErrorInvalidParameter},
      {"/bin/echo", {}, badEnv, plat::kErrorInvalidParameter},
  };
  if (::geteuid() != 0) cases.push_back({plain, {}, {}, plat::kErrorAccessDenied});
  for (const auto& c : cases) {
    pid_t pid = 0;
    // The failure is the result of the spawn itself, so a caller need not wait for a child to
    // learn that its program could not be run.
    EXPECT_EQ(plat::spawnProcess(c.program, c.args, c.opts, &pid), c.expected) << c.program;
  }
}

TEST(Spawn, DetachedProgramIsNotOurChildAndCanBeWaitedFor) {
  plat::SpawnOptions opts;
  opts.detached = true;
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/bin/sleep", {"30"}, opts, &pid), 0u);
  auto id = plat::processIdentity(pid);
  ASSERT_TRUE(id.has_value());
  auto snap = plat::snapshotProcesses();
  auto it = std::find_if(snap.begin(), snap.end(), [pid](const plat::ProcessEntry& e) { return e.pid == pid; });
  ASSERT_NE(it, snap.end());
  EXPECT_NE(it->parentPid, ::getpid());
  EXPECT_EQ(::getsid(pid), pid);  // a session of its own

  EXPECT_EQ(plat::waitForExit(*id, 50), plat::kErrorWaitTimeout);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(plat::waitForExit(*id, 10000), 0u);
  int code = 0;
  // The exit code of a process can be collected only by its parent, so waitProcess refuses this
  // pid although waitForExit could follow it by identity.
  EXPECT_EQ(plat::waitProcess(pid, 1000, &code), plat::kErrorInvalidParameter);
}

TEST(Wait, TimesOutThenGivesTheExitCode) {
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/bin/sh", {"-c", "exit 7"}, {}, &pid), 0u);
  int code = -1;
  ASSERT_EQ(plat::waitProcess(pid, 10000, &code), 0u);
  EXPECT_EQ(code, 7);

  ASSERT_EQ(plat::spawnProcess("/bin/sleep", {"30"}, {}, &pid), 0u);
  // A timeout leaves the child running and still waitable, which the second wait below depends on.
  EXPECT_EQ(plat::waitProcess(pid, 50, &code), plat::kErrorWaitTimeout);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(plat::waitProcess(pid, 10000, &code), 0u);
  // SIGTERM is 15, so the code is 143.
  EXPECT_EQ(code, 128 + SIGTERM);
}

TEST(Spawn, RunsAsAnotherUser) {
  if (::geteuid() != 0) {
    // Without privileges another user is refused.
    plat::SpawnOptions opts;
    opts.uid = 0;
    opts.gid = 0;
    pid_t pid = 0;
    EXPECT_EQ(plat::spawnProcess("/bin/true", {}, opts, &pid), plat::kErrorAccessDenied);
    return;
  }
  plat::SpawnOptions opts;
  opts.uid = 65534;
  opts.gid = 65534;
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/bin/sleep", {"30"}, opts, &pid), 0u);
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  // The four values are the real, effective, saved and file system ids. A program that kept the
  // old id in one of them could switch back to it.
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534"), std::string::npos);
  ::kill(pid, SIGKILL);
  plat::waitProcess(pid, 10000);

  opts.gid.reset();  // a user without a group is a caller's mistake
  EXPECT_EQ(plat::spawnProcess("/bin/true", {}, opts, &pid), plat::kErrorInvalidParameter);
}

}  // namespace

namespace {

TEST(Spawn, ProgramInheritsOnlyTheStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Descriptors 0 to 2 belong to the expected set, so a lower number would prove nothing.
  ASSERT_GE(leaked, 3);
  pid_t pid = 0;
  ASSERT_EQ(plat::spawnProcess("/bin/sleep", {"30"}, {}, &pid), 0u);
  // The exec closes descriptors one by one; the spawn may return while it
  // is still at it, so allow it a moment. A leaked one never goes away.
  const std::vector<std::string> standard = {"0", "1", "2"};
  std::vector<std::string> fds;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    fds.clear();
    // With an error code, a folder that cannot be opened gives an empty list and another round
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    if (fds == standard) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  // Compares the last sample, whether the loop ended on a match or at the deadline, so a leak is
  // shown by its number.
  EXPECT_EQ(fds, standard);
  ::close(leaked);
  ::kill(pid, SIGKILL);
  plat::waitProcess(pid, 10000);
}

}  // namespace

TEST(ImageName, TheFileNameWithoutTheMarkOfAReplacedProgramFile) {
  struct Case {
    const char* link;
    const char* name;
  } cases[] = {{"/usr/bin/game", "game"},
               {"/usr/bin/game (deleted)", "game"},
               {"/opt/my game/run me (deleted)", "run me"},
               {"/usr/bin/ (deleted)", " (deleted)"},  // a file of that very name
               {"game", "game"},
               {"", ""}};
  // The mark is removed only when a name remains in front of it. For "/usr/bin/ (deleted)" nothing
  // would be left, so the mark is itself the name.
  for (const auto& c : cases) EXPECT_EQ(plat::imageNameOfLink(c.link), c.name) << c.link;
  EXPECT_EQ(plat::processImageName(-1), "");
  EXPECT_EQ(plat::processImageName(::getpid()), std::filesystem::read_symlink("/proc/self/exe").filename().string());
}
