#pragma once
// The real engine program on the current system root, started in the
// foreground from a folder of its own that holds the client test module.
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace client_e2e {

class EngineRun {
 public:
  // Prepares <root>/engine: the program, the module, the data files.
  explicit EngineRun(const std::filesystem::path& root);
  ~EngineRun();  // kills a program still running
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  // Starts the program; true once it runs (not yet necessarily listening).
  bool start();
  // The engine-ready event exists and is set.
  bool waitReady(int timeoutMs = 30000);
  // Ends the program as a crash would.
  void kill();
  // Asks the program to stop (SIGTERM) and waits; kills it after the limit.
  void stop(int timeoutMs = 30000);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::filesystem::path outputFile() const { return folder_ / "engine.out"; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = 0;
  int starts_ = 0;
};

}  // namespace client_e2e
