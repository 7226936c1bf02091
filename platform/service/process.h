#pragma once
// Processes: snapshot, liveness that survives pid reuse, and starting a
// program from an argument vector (never through a shell).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"
#include "platform/core/timeout.h"

namespace plat {

// A pid alone can be reused after its process ends; the start time (clock
// ticks since boot, /proc/<pid>/stat field 22) tells the two apart.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t startTime = 0;

  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Identity of a running process; empty when there is no such process (or
// it has already ended and only waits to be reaped). A process whose main
// thread has ended while others run on is still running.
std::optional<ProcessIdentity> processIdentity(pid_t pid);
ProcessIdentity selfIdentity();

// True while the very process the identity was taken from runs. A pid that
// now belongs to a later process answers false.
bool isAlive(const ProcessIdentity& identity);

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parentPid = 0;
  std::string exeName;  // file name of the executable, or the command name
};

// Every process visible in /proc at the time of the call.
std::vector<ProcessEntry> snapshotProcesses();

// The file name of the program a process runs (its /proc/<pid>/exe link);
// empty when unknown. A program file replaced or removed while it runs (a
// package upgrade) keeps its name: the link's " (deleted)" is not part of
// it. The one name rule of everything that matches processes by name.
std::string processImageName(pid_t pid);
// That rule on a link target.
std::string imageNameOfLink(std::string_view linkTarget);

struct SpawnOptions {
  // Run as this user and group (needs privileges unless they are ours).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Start a new session (setsid) so the program has no controlling terminal.
  bool newSession = false;
  // Detached: the program is not our child (double fork); nobody needs to
  // reap it and it outlives us. waitProcess then cannot give an exit code.
  bool detached = false;
  // Standard output and standard error appended to this file; standard
  // input from /dev/null. Empty: inherited.
  std::filesystem::path outputFile;
  // Working folder of the program; empty: ours.
  std::filesystem::path workingDir;
  // "NAME=VALUE" entries added to (or replacing in) our environment.
  std::vector<std::string> environment;
};

// Starts `program` with argv[0] = program and then `args`. The program path
// is used as given (no PATH search). On success *pid is the new process.
// Errors: 2 (not found), 5 (access denied), 87 (bad arguments), 31 other.
ErrorCode spawnProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const SpawnOptions& options, pid_t* pid);

// Waits up to timeoutMs (kInfinite: no limit) for the process to end.
// Answers 0 when it ended (*exitCode gets its exit status for our own child,
// 128 + signal when a signal ended it, -1 when it was not our child),
// 258 on time-out, 87 for a pid that is not running and not our child.
ErrorCode waitProcess(pid_t pid, std::uint32_t timeoutMs, int* exitCode = nullptr);

// Waits for the process of this identity to end (any process, child or
// not); answers 0 when it ended (or was already gone), 258 on time-out.
ErrorCode waitForExit(const ProcessIdentity& identity, std::uint32_t timeoutMs);

}  // namespace plat
