/*
 * Starts helper processes with their stdout on a pipe, and gathers power events into a list that
 * tests can wait on. One spawn routine serves both the run-to-completion call and the long-lived
 * child, which differ in when they read the pipe and reap the process. Events arrive through a
 * callback that appends under a mutex and wakes waiters, so the test thread can block until the
 * list satisfies its condition.
 */
#include "platform/tests/power/power_test_util.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/temp_root.h"

extern char** environ;

namespace powertest {

namespace {
int spawn(const std::string& program, const std::vector<std::string>& args, int* outFd) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout goes to the pipe; stderr stays the parent's.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or reads would never reach end of output after the child
  // exits.
  close(fds[1]);
  *outFd = fds[0];
  return pid;
}
}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  RunResult r;
  int out = -1;
  int pid = spawn(program, args, &out);
  if (pid < 0) return r;
  char buf[4096];
  // Drain the pipe before waiting: a child blocked on a full pipe would never exit.
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string worker() { return (tamrel::test::testBinDir() / "power_worker").string(); }

Child::Child(const std::string& program, const std::vector<std::string>& args) { pid_ = spawn(program, args, &out_); }

Child::~Child() {
  kill();
  if (out_ >= 0) close(out_);
}

void Child::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaping avoids a zombie, and clearing pid_ makes a repeated call, such as the destructor's,
    // do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::string Child::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines: "a\nb\n" returns "a" and keeps "b\n" for the next call.
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return {};
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::uint32_t Received::dword() const {
  std::uint32_t v = 0;
  std::memcpy(&v, data, 4);
  return v;
}

GUID Received::guid() const {
  GUID g;
  std::memcpy(&g, data, 16);
  return g;
}

plat::power::PowerEventHandler Collector::handler() {
  return [this](std::uint32_t type, const plat::power::PowerBroadcastSetting* s) {
    Received r{};
    r.type = type;
    if (s) {
      r.setting = s->PowerSetting;
      r.length = s->DataLength;
      std::memcpy(r.data, s->Data, sizeof r.data);
    }
    std::lock_guard lk(mutex_);
    events_.push_back(r);
    cv_.notify_all();
  };
}

bool Collector::waitFor(const std::function<bool(const std::vector<Received>&)>& pred, std::chrono::seconds timeout) {
  std::unique_lock lk(mutex_);
  // The predicate runs with mutex_ held, so it must not call events() on this collector, which
  // would lock it again.
  return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
}

std::vector<Received> Collector::events() {
  std::lock_guard lk(mutex_);
  return events_;
}

std::vector<Received> settingEvents(const std::vector<Received>& events, const GUID& setting) {
  std::vector<Received> out;
  for (const auto& e : events)
    if (e.type == plat::power::kPbtPowerSettingChange && e.setting == setting) out.push_back(e);
  return out;
}

}  // namespace powertest
