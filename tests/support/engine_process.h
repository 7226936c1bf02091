#pragma once
// The real engine program on the current system root, started in the
// foreground ("/local") from a folder of its own that holds the given module
// libraries, as a user would run it beside its modules.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamrel::test {

class EngineProcess {
 public:
  static constexpr int kWaitMs = 30000;

  // Prepares <root>/engine: a copy of `program`, copies of `modules`, the
  // resources of the build, and EnableNonOrvSystems so this processor is accepted.
  EngineProcess(const std::filesystem::path& root, const std::filesystem::path& program,
                const std::vector<std::filesystem::path>& modules);
  ~EngineProcess();  // stops a program still running
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Copies one more module beside the program (before start).
  void addModule(const std::filesystem::path& module);
  // Starts the program; true once it runs (not yet necessarily listening).
  bool start();
  // The engine-ready event exists and is set.
  bool waitReady(int timeoutMs = kWaitMs);
  // A restarted engine waits in crash recovery: its resume event exists.
  bool waitRecovering(int timeoutMs = kWaitMs);
  // Ends the program as a crash would.
  void kill();
  // Asks the program to stop (SIGTERM) and waits; kills it after the limit.
  void stop(int timeoutMs = kWaitMs);

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
  pid_t pid_ = 0;
};

// A program of the build run to its end: its exit code (-1000 when it did not
// start or did not end in time) and what it wrote to `outputFile`.
struct ProgramRun {
  int code = -1000;
  std::string output;
};
// `environment` holds "NAME=VALUE" entries added to the test's own.
ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& outputFile, const std::vector<std::string>& environment = {});

}  // namespace tamrel::test
