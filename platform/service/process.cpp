/*
 * Starts programs, waits for them to end and reads process details from /proc. A process is
 * identified by pid and start time together, so a pid handed out again is not mistaken for the old
 * process; processIdentity() makes the pair, and isAlive() and waitForExit() compare it.
 * spawnProcess() prepares a ChildPlan, forks, and lets the child carry it out in runChild(), while
 * pipes bring back an errno or a detached program's pid. A child started without detached must
 * still be reaped, which waitProcess() does; waitForExit() only watches and leaves the exit status
 * alone.
 */
#include "platform/service/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace plat {

namespace {

// A descriptor that becomes readable when the process ends; it pins the pid
// so it cannot be handed to another process while we hold it.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The parts of a stat line used here. startTime counts clock ticks since boot and stays fixed for
// the life of the process, which is what makes it usable as half of an identity.
struct StatFields {
  char state = '?';
  pid_t parentPid = 0;
  std::uint64_t startTime = 0;
  std::string comm;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22) ...". The
// command name may itself hold ')' and blanks, so cut at the last ')'.
std::optional<StatFields> readStatFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatFields f;
  f.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string tok;
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  while (rest >> tok && fields.size() < 20) fields.push_back(tok);
  // The start time is field 22, so it sits at index 19 (22 - 3); a line with fewer than 20 fields
  // after the name cannot supply it.
  if (fields.size() < 20) return std::nullopt;
  f.state = fields[0].empty() ? '?' : fields[0][0];
  try {
    f.parentPid = static_cast<pid_t>(std::stol(fields[1]));
    f.startTime = std::stoull(fields[19]);
  } catch (...) {
    return std::nullopt;
  }
  return f;
}

std::optional<StatFields> readStat(pid_t pid) { return readStatFile("/proc/" + std::to_string(pid) + "/stat"); }

// The main thread of a process can end (and show as a zombie) while its
// other threads run on; the process has ended only when none is left.
bool anyThreadRuns(pid_t pid) {
  // Answers false when the task folder cannot be opened, as happens once the process is gone.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return false;
  bool running = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto f = readStatFile(tasks + "/" + e->d_name + "/stat");
    // A thread whose stat file has vanished since readdir counts as ended, as do the states Z
    // (zombie) and X (dead).
    if (f && f->state != 'Z' && f->state != 'X') {
      running = true;
      break;
    }
  }
  ::closedir(dir);
  return running;
}

ErrorCode fromErrno(int e) {
  switch (e) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL:
    case E2BIG: return kErrorInvalidParameter;
    default: return kErrorGenFailure;
  }
}

// Reads exactly n bytes, over several reads if needed. End of file before that gives false, which
// is how spawnProcess() learns that exec closed the error pipe without a message.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Everything the child needs is built before fork: after fork only
// async-signal-safe calls are made.
struct ChildPlan {
  // argv and envp point into the strings of argStore and envStore, so the stores must not change
  // once the pointers are taken, and a copied plan would still point into the first one.
  std::string program;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  std::string outputFile;
  std::string workingDir;
  bool setIds = false;
  uid_t uid = 0;
  gid_t gid = 0;
  bool newSession = false;
};

// Turns the forked child into the program and never returns. Failures of the output file, the ids,
// the folder or exec go to errFd as a raw errno, followed by _exit so that the parent's exit
// handlers and buffers are not run twice. errFd stays usable up to the exec because close_range
// only marks descriptors close-on-exec.
[[noreturn]] void runChild(const ChildPlan& plan, int errFd) {
  int err = 0;
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    if (devnull > 2) ::close(devnull);
  }
  if (!plan.outputFile.empty()) {
    // Opened before the ids change, so the file is opened or created with the caller's rights,
    // whereas the chdir below happens with the new user's.
    int out = ::open(plan.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (out < 0) {
      err = errno;
      writeAll(errFd, &err, sizeof err);
      _exit(127);
    }
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (out > 2) ::close(out);
  }
  if (plan.newSession) ::setsid();
  if (plan.setIds) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or its gid.
    if (::setgroups(1, &plan.gid) != 0 && errno != EPERM) {
      err = errno;
    } else if (::setgid(plan.gid) != 0 || ::setuid(plan.uid) != 0) {
      err = errno;
    }
    if (err != 0) {
      writeAll(errFd, &err, sizeof err);
      _exit(127);
    }
  }
  if (!plan.workingDir.empty() && ::chdir(plan.workingDir.c_str()) != 0) {
    err = errno;
    writeAll(errFd, &err, sizeof err);
    _exit(127);
  }
  // Descriptors the parent left inheritable (a test runner's pipes, a
  // database) must not keep anything open for the program's lifetime.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  // Signals a parent ignored or blocked would otherwise stay so in the program.
  sigset_t all;
  // The set is empty, whatever its name suggests, so SIG_SETMASK with it unblocks the signals.
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  // execve returns only when it failed.
  err = errno;
  writeAll(errFd, &err, sizeof err);
  _exit(127);
}

}  // namespace

// Answers nullopt for a process that has ended, including a zombie not yet reaped, unless other
// threads of it still run.
std::optional<ProcessIdentity> processIdentity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto f = readStat(pid);
  if (!f || f->state == 'X' || (f->state == 'Z' && !anyThreadRuns(pid))) return std::nullopt;
  return ProcessIdentity{pid, f->startTime};
}

// When /proc cannot be read, the start time falls back to 0.
ProcessIdentity selfIdentity() {
  auto id = processIdentity(::getpid());
  return id ? *id : ProcessIdentity{::getpid(), 0};
}

// If pid 500 was recorded with start time 1000 and now shows 9000, the pid belongs to a newer
// process and the answer is false.
bool isAlive(const ProcessIdentity& identity) {
  auto now = processIdentity(identity.pid);
  return now && now->startTime == identity.startTime;
}

std::string imageNameOfLink(std::string_view linkTarget) {
  std::string_view name = linkTarget.substr(linkTarget.find_last_of('/') == std::string_view::npos
                                                ? 0
                                                : linkTarget.find_last_of('/') + 1);
  // The kernel adds this to the link once the executable is unlinked, for example by an upgrade:
  // "/usr/bin/tool (deleted)" gives "tool".
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
  return std::string(name);
}

// Empty when the exe link cannot be read, as for kernel threads or, without the rights, other
// users' processes.
std::string processImageName(pid_t pid) {
  if (pid <= 0) return {};
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  return imageNameOfLink(exe.string());
}

// Processes may start and end during the walk, so this is not one instant's picture. Zombies are
// listed too, since readStat() does not filter by state.
std::vector<ProcessEntry> snapshotProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (*n < '1' || *n > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(n, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    auto f = readStat(static_cast<pid_t>(pid));
    if (!f) continue;  // ended meanwhile
    ProcessEntry entry{static_cast<pid_t>(pid), f->parentPid, f->comm};
    std::string name = processImageName(static_cast<pid_t>(pid));
    // The stat name is cut to 15 characters by the kernel, so the executable's name is preferred
    // where it can be read.
    if (!name.empty()) entry.exeName = std::move(name);
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

// Returns once the program has been exec'd or has failed to start, so a missing program is
// reported here and not as an exit code. *pid is written only on success.
ErrorCode spawnProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const SpawnOptions& options, pid_t* pid) {
  if (program.empty() || !pid) return kErrorInvalidParameter;
  if (options.uid.has_value() != options.gid.has_value()) return kErrorInvalidParameter;
  ChildPlan plan;
  plan.program = program.string();
  plan.argStore.reserve(args.size() + 1);
  plan.argStore.push_back(plan.program);
  for (const auto& a : args) {
    // exec takes C strings, so an embedded NUL would silently cut the argument short.
    if (a.find('\0') != std::string::npos) return kErrorInvalidParameter;
    plan.argStore.push_back(a);
  }
  // Taken only after argStore is full: growth would move the strings and leave these pointers
  // dangling.
  for (auto& a : plan.argStore) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);

  // Our environment with the caller's entries put over it.
  auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (const auto& e : options.environment)
    if (e.find('=') == std::string::npos || e.front() == '=') return kErrorInvalidParameter;
  // With PATH=/bin inherited and PATH=/opt/bin from the caller, the inherited entry is dropped and
  // the program sees only the caller's.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& mine : options.environment)
      if (keyOf(mine) == keyOf(entry)) replaced = true;
    if (!replaced) plan.envStore.push_back(std::move(entry));
  }
  for (const auto& mine : options.environment) plan.envStore.push_back(mine);
  for (auto& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  plan.outputFile = options.outputFile.string();
  plan.workingDir = options.workingDir.string();
  if (options.uid) {
    plan.setIds = true;
    plan.uid = *options.uid;
    plan.gid = *options.gid;
  }
  plan.newSession = options.newSession || options.detached;

  // errPipe carries errno from a child that could not exec (closed by the
  // exec itself on success); pidPipe the program's pid from the
  // intermediate process of a detached start.
  int errPipe[2];
  int pidPipe[2] = {-1, -1};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fromErrno(errno);
  if (options.detached && ::pipe2(pidPipe, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return fromErrno(e);
  }
  auto closeFd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  pid_t first = ::fork();
  if (first < 0) {
    int e = errno;
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
    closeFd(pidPipe[0]);
    closeFd(pidPipe[1]);
    return fromErrno(e);
  }
  if (first == 0) {
    ::close(errPipe[0]);
    if (!options.detached) runChild(plan, errPipe[1]);
    // Detached: an intermediate process starts the program and ends at
    // once, so the program is adopted by init and never becomes a zombie
    // of ours.
    ::close(pidPipe[0]);
    ::setsid();
    pid_t second = ::fork();
    if (second < 0) {
      int e = errno;
      writeAll(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    if (second == 0) {
      ::close(pidPipe[1]);
      runChild(plan, errPipe[1]);
    }
    // A fixed width, matching the 32-bit value the parent reads from this pipe.
    std::int32_t p = second;
    writeAll(pidPipe[1], &p, sizeof p);
    _exit(0);
  }
  // The parent must drop its own write ends, or the reads below would never reach end of file.
  closeFd(errPipe[1]);
  closeFd(pidPipe[1]);
  ErrorCode result = kErrorSuccess;
  pid_t started = first;
  if (options.detached) {
    std::int32_t p = 0;
    bool got = readFull(pidPipe[0], &p, sizeof p);
    closeFd(pidPipe[0]);
    int status = 0;
    // The intermediate process ends at once; reaping it here keeps it from staying a zombie.
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    if (got) started = p;
  }
  int childErr = 0;
  // Blocks until the child reports an errno (true, the start failed) or exec closes the last write
  // end (false).
  if (readFull(errPipe[0], &childErr, sizeof childErr)) {
    result = fromErrno(childErr);
    if (result == kErrorSuccess) result = kErrorGenFailure;
    // A direct child that failed has no pid to give the caller, so it is reaped here; a detached
    // one is left to its adopter.
    if (!options.detached) {
      int status = 0;
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } else if (options.detached && started == first) {
    // Neither an errno nor a pid arrived, so the intermediate process ended before it could pass
    // on either.
    result = kErrorGenFailure;
  }
  closeFd(errPipe[0]);
  if (result == kErrorSuccess) *pid = started;
  return result;
}

namespace {

// A death by signal becomes 128 plus its number, as shells report it: SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls a pidfd (readable once the process ended); returns 0 ended,
// 258 time-out, or an error.
ErrorCode pollPidfd(int pfd, std::uint32_t timeoutMs) {
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      wait = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    pollfd p{pfd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return kErrorSuccess;
    if (r == 0) return kErrorWaitTimeout;
    if (errno != EINTR) return fromErrno(errno);
  }
}

}  // namespace

// Waits for any process, but only a child of ours yields a real exit code; others give -1. Success
// reaps the child, so its code can be collected just once. After a time-out the child is untouched
// and can be waited for again.
ErrorCode waitProcess(pid_t pid, std::uint32_t timeoutMs, int* exitCode) {
  if (pid <= 0) return kErrorInvalidParameter;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  bool ourChild = true;
  if (r == pid) {
    if (exitCode) *exitCode = decodeStatus(status);
    return kErrorSuccess;
  }
  if (r < 0) {
    if (errno != ECHILD) return fromErrno(errno);
    ourChild = false;
    if (!processIdentity(pid)) return kErrorInvalidParameter;
  }
  int pfd = openPidfd(pid);
  if (pfd < 0) {
    // It ended between the identity check and the open, which is the outcome waited for.
    if (errno == ESRCH && !ourChild) {
      if (exitCode) *exitCode = -1;
      return kErrorSuccess;
    }
    return fromErrno(errno);
  }
  ErrorCode w = pollPidfd(pfd, timeoutMs);
  ::close(pfd);
  if (w != kErrorSuccess) return w;
  if (ourChild) {
    // The pidfd has already signalled the end, so this collects the status and reaps the child.
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (exitCode) *exitCode = r == pid ? decodeStatus(status) : -1;
  } else if (exitCode) {
    *exitCode = -1;
  }
  return kErrorSuccess;
}

// A process that is gone, or whose pid now belongs to another, counts as ended, hence success.
ErrorCode waitForExit(const ProcessIdentity& identity, std::uint32_t timeoutMs) {
  if (!isAlive(identity)) return kErrorSuccess;
  int pfd = openPidfd(identity.pid);
  if (pfd < 0) return errno == ESRCH ? kErrorSuccess : fromErrno(errno);
  // The pidfd pins this pid; checking once more tells whether it still is
  // the process we were asked about.
  if (!isAlive(identity)) {
    ::close(pfd);
    return kErrorSuccess;
  }
  ErrorCode w = kErrorSuccess;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A child of ours that ended stays a zombie (pidfd readable) until reaped.
    std::uint32_t slice = 50;
    // Waits in slices of at most 50 ms so that isAlive() is asked again between them. A time-out
    // of 120 ms waits about 50, 50 and 20; one of 0 answers at once from the checks above.
    if (timeoutMs != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        w = kErrorWaitTimeout;
        break;
      }
      slice = static_cast<std::uint32_t>(std::min<long long>(left, 50));
    }
    w = pollPidfd(pfd, slice);
    if (w == kErrorSuccess || !isAlive(identity)) {
      w = kErrorSuccess;
      break;
    }
    if (w != kErrorWaitTimeout) break;
  }
  ::close(pfd);
  return w;
}

}  // namespace plat
