/*
 * Runs the helper program with pipes on its standard input and output, and lets a test read its
 * lines, end its input, signal it and collect its exit status. The parent keeps one end of each
 * pipe; bytes read beyond a line wait in buffered_ for the next readLine. reaped_ records that
 * wait has collected the status, after which the process id may belong to another process and must
 * not be signalled.
 */
#include "platform/tests/ipc/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/support/temp_root.h"

extern char** environ;

namespace ipc_test {

ChildProcess::ChildProcess(const std::vector<std::string>& args) {
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // lose the flag and survive. If the child inherited the write end of its own input, closeInput
  // could not bring it to end of input.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string exe = (tamrel::test::testBinDir() / "ipc_test_helper").string();
  std::vector<char*> argv;
  argv.push_back(exe.data());
  // posix_spawn wants writable char pointers, which the const arguments cannot give.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + exe);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// Serves buffered text before it reads more. If one read brings "ready\n1\n", the first call
// returns "ready" and the second returns "1" without touching the pipe.
std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
  // One deadline covers all rounds, so output that trickles in without a line break cannot extend
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of output an unfinished last line stays in the buffer and is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // Keeps the destructor from closing the same number again, which might by then be another open
  // file.
  in_ = -1;
}

void ChildProcess::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(int timeoutMs) {
  // A status can be collected once; later calls have nothing to report.
  if (reaped_) return std::nullopt;
  // A process descriptor becomes readable when the child ends.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int pr;
    do {
      pr = poll(&p, 1, timeoutMs);
    } while (pr < 0 && errno == EINTR);
    ::close(pfd);
    if (pr == 0) return std::nullopt;
  }
  int st = 0;
  if (waitpid(pid_, &st, 0) != pid_) return std::nullopt;
  reaped_ = true;
  // A child ended by SIGKILL gives -9, which cannot be confused with an exit code, as those run
  // from 0 to 255.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

}  // namespace ipc_test
