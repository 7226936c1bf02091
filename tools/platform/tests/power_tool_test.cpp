// tamrel-platform power and session, on a fresh root.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/power/power.h"
#include "platform/power/session.h"
#include "tests/support/temp_root.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child gets the test's environment.
extern char** environ;

using namespace plat;

namespace {

// Both streams are kept apart here, so a test can check that a message went to standard error. The
// code is -1 if the child did not start or was ended by a signal.
struct Result {
  int code = -1;
  std::string out, err;
};

// Runs the tool with its two output streams connected to pipes, collects each up to its end, and
// only then reaps the child for its exit code. No shell is involved, so an argument with spaces
// stays one argument.
Result tool(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe(out) || pipe(err)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries out these actions in the order they were added: the write ends become its
  // descriptors 1 and 2, then the read ends, which it has no use for, are closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  // The pointers refer to the strings in args, which outlive the spawn call. The casts are there
  // because posix_spawn takes pointers to non-const char, and the null at the end marks where the
  // list stops.
  std::vector<char*> argv{const_cast<char*>(TAMREL_TOOL_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, TAMREL_TOOL_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write ends before reading. While one of them stays open, read
  // would not report the end of the stream and the loops below would wait forever.
  close(out[1]);
  close(err[1]);
  Result r;
  if (rc != 0) return r;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal is reported
  // as -1.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// GoogleTest makes a new fixture object for each test, so each one starts from its own root. The
// root is a member and therefore exists before SetUp runs the first command.
class PowerTool : public ::testing::Test {
 protected:
  // Selects the simulated supply, so the source and battery level come from the commands below and
  // not from the machine running the test. A failure here is fatal and the test body is skipped.
  void SetUp() override { ASSERT_EQ(tool({"power", "supply", "simulated"}).code, 0); }
  tamrel::test::TempRoot root;
};

TEST_F(PowerTool, ListShowsTheBuiltInSchemesWithBalancedActive) {
  auto r = tool({"power", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The whole text is compared, so the order of the schemes, the two spaces between columns and
  // the single active mark are all part of the check.
  EXPECT_EQ(r.out,
            "{381B4222-F694-41F0-9685-FF5BB260DF2E}  Balanced  (active)\n"
            "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}  High performance\n"
            "{A1841308-3541-4FAB-BC81-F71556F20B4A}  Power saver\n");
}

TEST_F(PowerTool, SetActiveIsSeenByEveryProcess) {
  auto r = tool({"power", "set-active", "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The change is read back twice, by the library in this process and by a second run of the tool,
  // neither of which made it.
  GUID active{};
  ASSERT_EQ(power::getActiveScheme(&active), kErrorSuccess);
  EXPECT_EQ(active, power::kSchemeHighPerformance);
  EXPECT_EQ(tool({"power", "active"}).out, "{8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C}  High performance\n");
}

TEST_F(PowerTool, SourceBatteryAndStatus) {
  ASSERT_EQ(tool({"power", "battery", "40"}).code, 0);
  ASSERT_EQ(tool({"power", "source", "dc"}).code, 0);
  auto r = tool({"power", "status"});
  ASSERT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("source: dc\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("battery: 40%\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("platform role: mobile\n"), std::string::npos) << r.out;
  EXPECT_EQ(power::currentPowerSource(), power::PowerSource::Dc);
}

TEST_F(PowerTool, DuplicateRenameDelete) {
  auto d = tool({"power", "duplicate", "{381B4222-F694-41F0-9685-FF5BB260DF2E}"});
  ASSERT_EQ(d.code, 0) << d.err;
  // The output begins with the new scheme's GUID. Its text is 38 characters: 32 hex digits, 4
  // hyphens and 2 braces.
  std::string g = d.out.substr(0, 38);
  // An assertion and not an expectation, because the parsed value is dereferenced further down.
  ASSERT_TRUE(parseGuid(std::string_view(g)));
  ASSERT_EQ(tool({"power", "rename", g, "Mine", "My own scheme"}).code, 0);
  EXPECT_EQ(power::schemeName(*parseGuid(std::string_view(g))), u"Mine");
  EXPECT_EQ(power::schemeDescription(*parseGuid(std::string_view(g))), u"My own scheme");
  // The copy was never made active, so it may be deleted; the active scheme would be refused. The
  // count then returns to the three built-in schemes.
  ASSERT_EQ(tool({"power", "delete", g}).code, 0);
  EXPECT_EQ(power::listSchemes().size(), 3u);
}

TEST_F(PowerTool, BadInputFailsWithAMessageAndChangesNothing) {
  // The message is a part of the expected error text, looked for anywhere in standard error.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"power", "set-active", "381B4222-F694-41F0-9685-FF5BB260DF2E"}, "not a GUID"},
      {{"power", "set-active", "{00000000-0000-0000-0000-000000000001}"}, "no such power scheme"},
      {{"power", "source", "solar"}, "usage"},
      {{"power", "battery", "101"}, "usage"},
      {{"power", "battery", "-5"}, "usage"},
      {{"power", "delete", "{381B4222-F694-41F0-9685-FF5BB260DF2E}"}, "active scheme cannot be deleted"},
      {{"power", "frobnicate"}, "unknown command"},
      {{"power"}, "missing command"},
      {{"session", "lock", "abc"}, "not a session id"},
      {{"session", "lock", "9"}, "no such session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = tool(c.args);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Checked once after the whole list: no refused command may have switched the scheme or deleted
  // one.
  GUID active{};
  ASSERT_EQ(power::getActiveScheme(&active), kErrorSuccess);
  EXPECT_EQ(active, power::kSchemeBalanced);
  EXPECT_EQ(power::listSchemes().size(), 3u);
}

// Two tool processes are at work here: the watcher, started by hand because its output must be
// read while it runs, and the one that changes the scheme.
TEST_F(PowerTool, WatchReportsAChangeMadeByAnotherProgram) {
  // The watcher's first lines are the current values; then the change.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {TAMREL_TOOL_PATH, "power", "watch", "3", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, TAMREL_TOOL_PATH, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Without this the last read loop would not see the end of the stream when the watcher exits.
  close(out[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  // Read until the two current values are in, then make the change.
  while (std::count(got.begin(), got.end(), '\n') < 2 && (n = read(out[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  // Waiting for the two lines matters: a change made earlier could already be part of the
  // watcher's first report, and the separate third line would then be missing.
  ASSERT_EQ(tool({"power", "set-active", "{A1841308-3541-4FAB-BC81-F71556F20B4A}"}).code, 0);
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exact comparison, so a repeated line or a report for the unchanged power source would fail
  // it too.
  EXPECT_EQ(got,
            "active-scheme {381B4222-F694-41F0-9685-FF5BB260DF2E}\n"
            "power-source 0\n"
            "active-scheme {A1841308-3541-4FAB-BC81-F71556F20B4A}\n");
}

TEST_F(PowerTool, SessionCommandsChangeTheSessionTable) {
  auto r = tool({"session", "list"});
  ASSERT_EQ(r.code, 0);
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test that leaves the rest of the line open.
  EXPECT_EQ(r.out.rfind("1  Console  Active  ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("console"), std::string::npos);
  ASSERT_EQ(tool({"session", "lock", "1"}).code, 0);
  session::SessionInfo info;
  ASSERT_EQ(session::querySession(1, info), kErrorSuccess);
  EXPECT_TRUE(info.locked);
  ASSERT_EQ(tool({"session", "disconnect", "1"}).code, 0);
  // Disconnecting session 1 leaves the console without a session, and connecting it again restores
  // the same id.
  EXPECT_EQ(session::activeConsoleSessionId(), session::kNoSession);
  ASSERT_EQ(tool({"session", "connect", "1"}).code, 0);
  EXPECT_EQ(session::activeConsoleSessionId(), 1u);
}

}  // namespace
