#pragma once
// A second process for the tests: the ipc test helper started with
// posix_spawn, its standard input and output on pipes.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ipc_test {

class ChildProcess {
 public:
  // Starts testBinDir()/ipc_test_helper with `args`.
  explicit ChildProcess(const std::vector<std::string>& args);
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // One line of the child's output without its line break; nullopt on end of
  // output or time-out.
  std::optional<std::string> readLine(int timeoutMs = 20000);
  void closeInput();  // the helper's "hold" commands end at end of input
  void kill(int signal);
  // The exit code, or -signal; nullopt when still running after the time-out.
  std::optional<int> wait(int timeoutMs = 20000);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

}  // namespace ipc_test
