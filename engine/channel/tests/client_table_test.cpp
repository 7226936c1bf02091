// The client table: registration, unregistration, active and inactive marks,
// the transitions the modules are told of, and the drop of ended processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "engine/channel/channel_log.h"
#include "engine/channel/client_table.h"
#include "engine/channel/tests/channel_test_support.h"

extern char** environ;

namespace {

using channel_test::LogCapture;
using engine::channel::ClientTable;

enum class Op { Register, Unregister, Active, Inactive };

// One call on the table with its expected result. The level is compared only when logPart is set,
// so steps with nullptr carry a 0 that is never looked at.
struct Step {
  Op op;
  std::uint32_t pid;
  _KYStatus expected;
  const char* logPart;  // an entry this step must add (nullptr: none checked)
  std::int32_t logLevel;
};

// A scripted run on a fresh table. Results and log entries are checked after each step, but told
// and the two counts only after the last one.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // False means a first client became active, true that none is active any more. With A and B
  // registered, marking A active tells false (0 to 1), B active and A inactive tell nothing (1 to
  // 2 to 1), and B inactive tells true (1 to 0).
  std::vector<bool> told;  // AllClientsInactive calls, in order
  std::int32_t registered;
  std::int32_t active;
};

// Pids that no process has here; registration does not need a live process.
constexpr std::uint32_t A = 3999001;
constexpr std::uint32_t B = 3999002;

// The cases cover refused calls as well as accepted ones, since a refused call must leave the
// counts and the told list as they were. The list is built on the first call and lives until the
// program ends, so returning a reference is fine.
const std::vector<Sequence>& sequences() {
  static const std::vector<Sequence> s = {
      {"register then unregister",
       {{Op::Register, A, STATUS_OK, "RegisterClient: client with PID 3999001 is now registered!", kLogInfo},
        {Op::Unregister, A, STATUS_OK, "UnregisterClient: client with PID 3999001 is now unregistered!", kLogInfo}},
       {},
       0,
       0},
      {"duplicate registration refused",
       {{Op::Register, A, STATUS_OK, "RegisterClient: registered client count now 1\n", kLogInfo},
        {Op::Register, A, STATUS_FAILED, "3999001", kLogWarn}},
       {},
       1,
       0},
      {"unknown ids refused",
       {{Op::Unregister, A, STATUS_FAILED, "UnregisterClient: client with PID 3999001 is not registered!", kLogWarn},
        {Op::Active, A, STATUS_FAILED, "KYClientActiveImpl: client with PID 3999001 is not registered!", kLogWarn},
        {Op::Inactive, A, STATUS_FAILED, "KYClientActiveImpl: client with PID 3999001 is not registered!", kLogWarn}},
       {},
       0,
       0},
      {"first active and last inactive are told",
       {{Op::Register, A, STATUS_OK, nullptr, 0},
        {Op::Register, B, STATUS_OK, "RegisterClient: registered client count now 2\n", kLogInfo},
        {Op::Active, A, STATUS_OK, "KYClientActiveImpl: client with PID 3999001 is now active.", kLogInfo},
        {Op::Active, B, STATUS_OK, nullptr, 0},
        {Op::Inactive, A, STATUS_OK, "KYClientActiveImpl: client with PID 3999001 is now inactive.", kLogInfo},
        {Op::Inactive, B, STATUS_OK, nullptr, 0}},
       {false, true},
       2,
       0},
      {"repeated marks refused, nothing changes",
       {{Op::Register, A, STATUS_OK, nullptr, 0},
        {Op::Inactive, A, STATUS_FAILED, "KYClientActiveImpl: client with PID 3999001 is already inactive!", kLogWarn},
        {Op::Active, A, STATUS_OK, nullptr, 0},
        {Op::Active, A, STATUS_FAILED, "KYClientActiveImpl: client with PID 3999001 is already active!", kLogWarn}},
       {false},
       1,
       1},
      {"unregistering the only active client tells all inactive",
       {{Op::Register, A, STATUS_OK, nullptr, 0},
        {Op::Active, A, STATUS_OK, nullptr, 0},
        {Op::Unregister, A, STATUS_OK, "UnregisterClient: Client was active during the call to Unregister!!!",
         kLogError}},
       {false, true},
       0,
       0},
      {"unregistering one of two active clients tells nothing",
       {{Op::Register, A, STATUS_OK, nullptr, 0},
        {Op::Register, B, STATUS_OK, nullptr, 0},
        {Op::Active, A, STATUS_OK, nullptr, 0},
        {Op::Active, B, STATUS_OK, nullptr, 0},
        {Op::Unregister, B, STATUS_OK, "UnregisterClient: registered client count now 1", kLogInfo}},
       {false},
       1,
       1},
      {"registering again after unregistration",
       {{Op::Register, A, STATUS_OK, nullptr, 0},
        {Op::Unregister, A, STATUS_OK, nullptr, 0},
        {Op::Register, A, STATUS_OK, nullptr, 0},
        {Op::Active, A, STATUS_OK, nullptr, 0}},
       {false},
       1,
       1},
  };
  return s;
}

_KYStatus apply(ClientTable& t, const Step& s) {
  switch (s.op) {
    case Op::Register: return t.registerClient(s.pid);
    case Op::Unregister: return t.unregisterClient(s.pid);
    case Op::Active: return t.clientActive(s.pid);
    case Op::Inactive: return t.clientInactive(s.pid);
  }
  // Reached only by a value outside the enumerators; it also gives the function a result on every
  // path.
  return STATUS_FAILED;
}

TEST(ClientTable, Sequences) {
  for (const Sequence& seq : sequences()) {
    SCOPED_TRACE(seq.name);
    // A new capture and a new table per sequence keep entries, registrations and marks of one case
    // out of the next, which matters because the cases reuse the same two pids.
    LogCapture log;
    ClientTable table;
    std::vector<bool> told;
    table.setAllClientsInactiveFn([&](bool allInactive) { told.push_back(allInactive); });
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& step = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      // The search starts at the entries this step added. In the duplicate registration case the
      // text "3999001" also occurs in the first step's info entry, which would fail the warning
      // level expected of the second.
      const std::size_t before = log.entries().size();
      EXPECT_EQ(apply(table, step), step.expected);
      if (step.logPart) {
        auto all = log.entries();
        bool found = false;
        // The loop goes on after a match, so every new entry containing the text must have the
        // expected level and group.
        for (std::size_t k = before; k < all.size(); ++k)
          if (all[k].text.find(step.logPart) != std::string::npos) {
            found = true;
            EXPECT_EQ(all[k].level, step.logLevel) << all[k].text;
            EXPECT_EQ(all[k].group, engine::channel::kGroupClientTable);
          }
        EXPECT_TRUE(found) << step.logPart;
      }
    }
    // Compares the whole list, so an extra, missing or reordered call fails the case.
    EXPECT_EQ(told, seq.told);
    EXPECT_EQ(table.registeredCount(), seq.registered);
    EXPECT_EQ(table.activeCount(), seq.active);
  }
}

// A child that only sleeps, standing for a client process.
class Sleeper {
 public:
  // If spawning fails, pid_ stays negative and end() does nothing. The 60 seconds bound how long a
  // child can linger if the test process dies before its destructors run.
  Sleeper() {
    char exe[] = "/bin/sleep";
    char secs[] = "60";
    char* argv[] = {exe, secs, nullptr};
    if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() { end(); }
  // Kills the child and collects it. Without waitpid it would stay a zombie whose pid still
  // exists, so the table could not be expected to see it as gone. A second call, such as the
  // destructor's, returns at once.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    // Kept so that pid() still names the client after its end, when the tests look it up in the
    // table and in the log.
    ended_ = pid_;
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_ > 0 ? pid_ : ended_); }

 private:
  pid_t pid_ = -1;
  pid_t ended_ = -1;
};

// Registers two live children, marks one active, and refreshes before and after that one ends.
TEST(ClientTable, RefreshDropsEndedProcessesOnly) {
  LogCapture log;
  ClientTable table;
  std::vector<bool> told;
  table.setAllClientsInactiveFn([&](bool allInactive) { told.push_back(allInactive); });

  Sleeper alive, dead;
  ASSERT_EQ(table.registerClient(alive.pid()), STATUS_OK);
  ASSERT_EQ(table.registerClient(dead.pid()), STATUS_OK);
  ASSERT_EQ(table.clientActive(dead.pid()), STATUS_OK);
  // Marking the client active has already told false; clearing leaves only what refresh itself
  // tells.
  told.clear();

  table.refresh();  // both still run
  EXPECT_EQ(table.registeredCount(), 2);
  EXPECT_EQ(log.count("has terminated"), 0u);

  dead.end();
  table.refresh();
  EXPECT_EQ(table.registeredCount(), 1);
  EXPECT_EQ(table.activeCount(), 0);
  EXPECT_TRUE(table.isRegistered(alive.pid()));
  EXPECT_FALSE(table.isRegistered(dead.pid()));
  // The ended client was the only active one, so dropping it takes the active count from 1 to 0
  // and tells true exactly once.
  EXPECT_EQ(told, std::vector<bool>{true});

  auto entries = log.entries();
  const std::string removal =
      "RefreshClientsList: client with PID " + std::to_string(dead.pid()) + " has terminated!  Removing from list!";
  auto at = log.indexOf(removal);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(entries[*at].level, kLogWarn);
  // Refresh logs the removal under the channel set-up group, unlike the entries checked in
  // Sequences, which belong to the client table group.
  EXPECT_EQ(entries[*at].group, engine::channel::kGroupChannelSetup);
  // These numbers fit only the second refresh; during the first, two clients were registered and
  // one was active.
  EXPECT_EQ(log.count("RefreshClientsList: registered clients: 1, active clients: 0"), 1u);
}

// Ends the inactive client first and the active one second, to show that a removal alone tells
// nothing and that only the active count reaching 0 does.
TEST(ClientTable, RefreshTellsModulesOnlyWhenTheLastActiveClientEnded) {
  ClientTable table;
  std::vector<bool> told;
  table.setAllClientsInactiveFn([&](bool allInactive) { told.push_back(allInactive); });
  Sleeper activeOne, inactiveOne;
  ASSERT_EQ(table.registerClient(activeOne.pid()), STATUS_OK);
  ASSERT_EQ(table.registerClient(inactiveOne.pid()), STATUS_OK);
  ASSERT_EQ(table.clientActive(activeOne.pid()), STATUS_OK);
  told.clear();

  inactiveOne.end();  // one active client remains: no news for the modules
  table.refresh();
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(table.activeCount(), 1);

  activeOne.end();
  table.refresh();
  // The list was still empty after the first refresh, so this single true comes from the second.
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_EQ(table.registeredCount(), 0);
}

// Registration accepts a pid without a running process, and pid 0 too, returning STATUS_OK for
// both. It is the next refresh that takes them out, leaving 0 registered.
TEST(ClientTable, ProcessNotFoundAtRegistrationIsDroppedByRefresh) {
  ClientTable table;
  ASSERT_EQ(table.registerClient(3999003), STATUS_OK);
  ASSERT_EQ(table.registerClient(0), STATUS_OK);
  table.refresh();
  EXPECT_EQ(table.registeredCount(), 0);
}

}  // namespace
