// The controlling side: the service table, start, controls and status.
#include "platform/service/service_control.h"

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/core/registry.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/service/service_internal.h"

namespace plat::svc {

using namespace detail;
namespace reg = plat::reg;

namespace {

// Starts, controls and watches services with no manager process: each call works straight on
// registry keys, per-service records and a local socket. A start reads the table entry, brings up
// dependencies by recursion, spawns the program and writes its record under the record lock, then
// polls that record until the service is ready or stopped. A control checks the record first, then
// sends a header and optional data over the socket and reads back one fixed-size reply.
// Uninstalling a running service only sets a flag; a later call that finds it stopped completes
// the removal.
constexpr reg::Hive kHive = reg::Hive::Machine;

bool deletePending(std::u16string_view name) {
  auto v = reg::readDword(kHive, serviceKey(name), u"DeletePending");
  return v && *v != 0;
}

bool installed(std::u16string_view name) { return reg::keyExists(kHive, serviceKey(name)); }

// An empty account and both LocalSystem spellings mean the same: startOne then skips the user
// lookup and the program keeps the caller's user.
bool isLocalSystem(std::u16string_view account) {
  return account.empty() || equalsIgnoreCase(account, u"LocalSystem") ||
         equalsIgnoreCase(account, u".\\LocalSystem");
}

// Runs before installService or changeServiceConfig touches the registry, so a refused
// configuration leaves the table as it was.
ErrorCode validateConfig(const ServiceConfig& c) {
  if (!validName(c.name)) return kErrorInvalidName;
  if (c.program.empty() || !c.program.is_absolute()) return kErrorInvalidParameter;
  // Arguments end up as C strings in the program's argv, where an embedded NUL would cut one
  // short.
  for (const auto& a : c.arguments)
    if (a.empty() || a.find(u'\0') != std::u16string::npos) return kErrorInvalidParameter;
  // Only a direct dependency on itself is caught here; longer circles show up at start time,
  // through the set startDependencies checks.
  for (const auto& d : c.dependencies)
    if (!validName(d) || equalsIgnoreCase(d, c.name)) return kErrorInvalidParameter;
  // A caller can cast any number to the enum, so the range is checked: 4 passes, 5 is refused.
  if (static_cast<std::uint32_t>(c.startType) > static_cast<std::uint32_t>(StartType::Disabled))
    return kErrorInvalidParameter;
  // Both limits count UTF-16 units, so a character outside the basic plane uses two.
  if (c.displayName.size() > 256 || c.description.size() > 32767) return kErrorInvalidParameter;
  return kErrorSuccess;
}

ErrorCode writeConfig(const ServiceConfig& c) {
  auto key = serviceKey(c.name);
  ErrorCode e = reg::createKey(kHive, key);
  // Each write is evaluated before step is called, so all are tried even after a failure, and e
  // keeps the first error: results 0, 5, 31 answer 5.
  auto step = [&](ErrorCode r) {
    if (e == kErrorSuccess) e = r;
  };
  // The fallback is stored, so a later query returns the name itself and not an empty display
  // name.
  step(reg::writeString(kHive, key, u"DisplayName", c.displayName.empty() ? c.name : c.displayName));
  step(reg::writeString(kHive, key, u"Description", c.description));
  step(reg::writeString(kHive, key, u"ImagePath", toUtf16(c.program.string())));
  // An empty list removes the value, or the arguments of an earlier configuration would survive a
  // change. The result is ignored because the value may never have existed.
  if (c.arguments.empty())
    reg::deleteValue(kHive, key, u"Arguments");
  else
    step(reg::writeMultiString(kHive, key, u"Arguments", c.arguments));
  if (c.dependencies.empty())
    reg::deleteValue(kHive, key, u"DependOnService");
  else
    step(reg::writeMultiString(kHive, key, u"DependOnService", c.dependencies));
  step(reg::writeDword(kHive, key, u"Type", c.serviceType));
  step(reg::writeDword(kHive, key, u"Start", static_cast<std::uint32_t>(c.startType)));
  step(reg::writeDword(kHive, key, u"ErrorControl", c.errorControl));
  step(reg::writeString(kHive, key, u"ObjectName", c.account.empty() ? u"LocalSystem" : c.account));
  return e;
}

// Fills a local copy and moves it to *c only at the end, so an error leaves the caller's object
// untouched. Missing values get defaults; a null c makes this an existence check.
ErrorCode readConfig(std::u16string_view name, ServiceConfig* c) {
  auto key = serviceKey(name);
  if (!reg::keyExists(kHive, key)) return kErrorServiceDoesNotExist;
  ServiceConfig out;
  // The spelling of the name as installed.
  std::vector<std::u16string> names;
  out.name = std::u16string(name);
  // Finds the installed spelling: asked for "SPOOLER" with "Spooler" installed, out.name becomes
  // "Spooler". startOne passes that spelling to the program and the log path. If the listing
  // fails, the caller's spelling stands.
  if (reg::enumSubkeys(kHive, servicesKey(), names) == kErrorSuccess) {
    for (auto& n : names)
      if (reg::foldName(n) == reg::foldName(name)) out.name = n;
  }
  out.displayName = reg::readString(kHive, key, u"DisplayName").value_or(u"");
  out.description = reg::readString(kHive, key, u"Description").value_or(u"");
  out.program = toUtf8(reg::readString(kHive, key, u"ImagePath").value_or(u""));
  out.arguments = reg::readMultiString(kHive, key, u"Arguments").value_or(std::vector<std::u16string>{});
  out.dependencies =
      reg::readMultiString(kHive, key, u"DependOnService").value_or(std::vector<std::u16string>{});
  out.serviceType = reg::readDword(kHive, key, u"Type").value_or(kTypeOwnProcess);
  auto start = reg::readDword(kHive, key, u"Start").value_or(static_cast<std::uint32_t>(StartType::Demand));
  // An out-of-range stored value such as 7 becomes Disabled, so a damaged entry is refused at
  // start.
  out.startType = start <= 4 ? static_cast<StartType>(start) : StartType::Disabled;
  out.errorControl = reg::readDword(kHive, key, u"ErrorControl").value_or(1);
  auto account = reg::readString(kHive, key, u"ObjectName").value_or(u"");
  out.account = isLocalSystem(account) ? u"" : account;
  if (c) *c = std::move(out);
  return kErrorSuccess;
}

// Pending and paused states count as running too. This looks at the record alone; code that reads
// a raw record also asks isAlive, since the process may have died without reporting.
bool runningState(const Record& r) { return r.status.currentState != kStateStopped; }

// Asking for the status has a side effect: a stopped service with a pending delete gets it
// finished here. The status is copied first, so the caller still receives it.
StatusInfo statusOf(std::u16string_view name) {
  StatusInfo s = currentRecord(name).status;
  if (s.currentState == kStateStopped) finishPendingDelete(name);
  return s;
}

// Waits on the process itself (so a death ends the wait at once), checking
// the record between slices.
template <typename Pred>
bool waitRecord(std::u16string_view name, std::uint32_t timeoutMs, Pred done) {
  using clock = std::chrono::steady_clock;
  // The steady clock keeps the deadline right when the wall clock is changed.
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Record r = currentRecord(name);
    // Tested before the deadline, so a time-out of 0 still checks once and a state reached during
    // the last slice counts.
    if (done(r)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    // Short slices bound how late a state change is noticed: with 25 ms left the waits are about
    // 10, 10 and 5 ms.
    auto slice = static_cast<std::uint32_t>(std::min<long long>(left, 10));
    // A stopped record or one without a pid offers no process to wait on; the plain sleep keeps
    // the loop from spinning.
    if (r.status.currentState != kStateStopped && r.identity.pid > 0)
      waitForExit(r.identity, slice);
    else
      ::usleep(slice * 1000);
  }
}

ErrorCode startOne(std::u16string_view name, const std::vector<std::u16string>& args,
                   std::set<std::u16string>& starting);

// Works through the list in order, and each dependency must run before the next is looked at. The
// first failure ends it; dependencies already started are left running.
ErrorCode startDependencies(const ServiceConfig& config, std::set<std::u16string>& starting) {
  for (const auto& dep : config.dependencies) {
    if (equalsIgnoreCase(dep, kAlwaysRunningService)) continue;
    if (!installed(dep) || deletePending(dep)) return kErrorServiceDependencyDeleted;
    // The set holds the folded names of services whose dependencies are being started now. If A
    // needs B and B needs A, starting A inserts A, then B, and B's list finds A here; without this
    // the recursion would not end.
    if (starting.count(reg::foldName(dep))) return kErrorServiceCircularDependency;
    Record r = currentRecord(dep);
    if (r.status.currentState == kStateRunning) continue;
    if (r.status.currentState == kStateStopped) {
      ErrorCode e = startOne(dep, {}, starting);
      // A circle is passed up unchanged so the outermost caller sees it; other failures become the
      // general dependency error. "Already running" means another starter got there first, and the
      // wait below covers it.
      if (e == kErrorServiceCircularDependency) return e;
      if (e != kErrorSuccess && e != kErrorServiceAlreadyRunning) return kErrorServiceDependencyFail;
    }
    // startOne returns once the dispatcher has connected, which may be before the service runs.
    // Stopped also ends the wait, so a dependency that fails early does not use up the time-out.
    bool running = waitRecord(dep, connectTimeoutMs(), [](const Record& rec) {
      return rec.status.currentState == kStateRunning || rec.status.currentState == kStateStopped;
    });
    if (!running || currentRecord(dep).status.currentState != kStateRunning)
      return kErrorServiceDependencyFail;
  }
  return kErrorSuccess;
}

ErrorCode startOne(std::u16string_view name, const std::vector<std::u16string>& args,
                   std::set<std::u16string>& starting) {
  if (!validName(name)) return kErrorInvalidName;
  ServiceConfig config;
  if (ErrorCode e = readConfig(name, &config); e != kErrorSuccess) return e;
  if (deletePending(name)) return kErrorServiceMarkedForDelete;
  if (config.startType == StartType::Disabled) return kErrorServiceDisabled;
  for (const auto& a : args)
    if (a.find(u'\0') != std::u16string::npos) return kErrorInvalidParameter;
  // An early answer that spares the dependency work. It is repeated under the lock below, because
  // another caller may start the service while the dependencies come up.
  if (runningState(currentRecord(name))) return kErrorServiceAlreadyRunning;

  // The name stays in the set only while its dependencies start. If A needs B and C and both need
  // D, D has left the set again before C is handled, so a shared dependency is no circle.
  starting.insert(reg::foldName(name));
  ErrorCode depErr = startDependencies(config, starting);
  starting.erase(reg::foldName(name));
  if (depErr != kErrorSuccess) return depErr;

  SpawnOptions opts;
  // The service must outlive this caller and needs no reaping by it. Its end is therefore noticed
  // through its process identity, not through an exit code.
  opts.detached = true;
  opts.environment.push_back(std::string(kServiceEnv) + "=" + toUtf8(config.name));
  auto log = serviceLogPath(config.name);
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  opts.outputFile = log;
  opts.workingDir = "/";
  if (!isLocalSystem(config.account)) {
    std::string user = toUtf8(config.account);
    // Only the part after the last backslash is looked up: ".\svc" becomes "svc".
    if (auto slash = user.rfind('\\'); slash != std::string::npos) user = user.substr(slash + 1);
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwnam_r answers 0 with a null result for an unknown user, so both outcomes have to be
    // tested.
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
      return kErrorServiceLogonFailed;
    // When the account is already our own user, no switch is requested and no privileges are
    // needed. For another user only root can go on.
    if (found->pw_uid != ::geteuid()) {
      if (::geteuid() != 0) return kErrorServiceLogonFailed;
      opts.uid = found->pw_uid;
      opts.gid = found->pw_gid;
    }
  }
  std::vector<std::string> argv;
  // Only the configured arguments form the command line; the caller's args travel in the record
  // instead.
  for (const auto& a : config.arguments) argv.push_back(toUtf8(a));

  {
    // Check, spawn and record write form one step under this lock. A second starter then finds the
    // start-pending record with a live process and answers "already running" instead of spawning
    // again.
    RecordLock lock(name);
    if (!lock.held()) return kErrorGenFailure;
    // The raw record may still show a running state after a crash; isAlive keeps such a leftover
    // from blocking the start.
    if (auto cur = readRecord(name); cur && runningState(*cur) && isAlive(cur->identity))
      return kErrorServiceAlreadyRunning;
    pid_t pid = 0;
    ErrorCode e = spawnProcess(config.program, argv, opts, &pid);
    // With a user switch requested, a denied spawn is reported as an account problem.
    if (e == kErrorAccessDenied && opts.uid) e = kErrorServiceLogonFailed;
    if (e != kErrorSuccess) return e;
    Record r;
    r.status.serviceType = config.serviceType;
    r.status.currentState = kStateStartPending;
    r.args = args.empty() ? std::vector<std::u16string>{config.name} : args;
    // The start time is taken along with the pid, so later checks can tell this process from one
    // that reuses the number. No identity means it has already ended, which is recorded as stopped
    // with an aborted exit code.
    auto id = processIdentity(pid);
    if (!id) {
      r.status.currentState = kStateStopped;
      r.status.win32ExitCode = kErrorProcessAborted;
      writeRecord(name, r);
      return kErrorProcessAborted;
    }
    r.identity = *id;
    // Without a record, later calls could neither find nor control the process, so it is not left
    // running.
    if (!writeRecord(name, r)) {
      ::kill(pid, SIGKILL);
      return kErrorGenFailure;
    }
    // uid and gid are set together above, so a set uid guarantees a gid to dereference.
    if (opts.uid) grantRecordTo(name, *opts.uid, *opts.gid);
  }

  // The lock is released by now. Stopped ends the wait as well, so a program that dies at once is
  // reported without waiting out the connect time.
  bool connected = waitRecord(name, connectTimeoutMs(), [](const Record& rec) {
    return rec.ready || rec.status.currentState == kStateStopped;
  });
  Record now = currentRecord(name);
  // ready is tested before the stopped state: a service that connected and finished quickly still
  // counts as started.
  if (connected && now.ready) return kErrorSuccess;
  if (connected && now.status.currentState == kStateStopped) {
    // Ended before its dispatcher connected (or reported stopped at once).
    return now.status.win32ExitCode == kErrorProcessAborted ? kErrorProcessAborted : kErrorSuccess;
  }
  // Never connected: end it, as a service that does not start in time.
  RecordLock lock(name);
  Record r = readRecord(name).value_or(Record{});
  // Matching the whole identity before the kill keeps a reused pid from hitting a stranger's
  // process. A missing record gives pid 0 and no kill.
  if (r.identity.pid > 0 && isAlive(r.identity)) ::kill(r.identity.pid, SIGKILL);
  r.status.currentState = kStateStopped;
  r.status.win32ExitCode = kErrorServiceRequestTimeout;
  r.ready = false;
  writeRecord(name, r);
  return kErrorServiceRequestTimeout;
}

// 17 to 127 fall in neither range and are refused.
bool validControl(std::uint32_t control) { return (control >= 1 && control <= 16) || (control >= 128 && control <= 255); }

// The caller owns the returned descriptor and must close it; -1 stands for failure at either step.
int connectTo(std::u16string_view name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sn = socketName(name);
  std::memcpy(addr.sun_path, sn.data(), std::min(sn.size(), sizeof addr.sun_path));
  // The length covers exactly the bytes copied, without a terminator.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::min(sn.size(), sizeof addr.sun_path));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ErrorCode openServiceManager() {
  std::error_code ec;
  auto root = systemRoot();
  if (root.empty() || !std::filesystem::is_directory(root, ec)) return kErrorAccessDenied;
  // Touch the store: a root whose registry cannot be read answers its error.
  ErrorCode e = reg::createKey(kHive, servicesKey());
  return e;
}

ErrorCode openService(std::u16string_view name) {
  if (!validName(name)) return kErrorInvalidName;
  if (!installed(name)) return kErrorServiceDoesNotExist;
  if (deletePending(name)) {
    // Called for its side effect, which may complete the removal; that is why installed is asked
    // again and the answer can turn into "does not exist".
    statusOf(name);
    if (!installed(name)) return kErrorServiceDoesNotExist;
    return kErrorServiceMarkedForDelete;
  }
  return kErrorSuccess;
}

ErrorCode installService(const ServiceConfig& config) {
  if (ErrorCode e = validateConfig(config); e != kErrorSuccess) return e;
  // Taken before the existence check, so two installs of one name cannot both find it free.
  RecordLock lock(config.name);
  if (installed(config.name)) {
    if (!deletePending(config.name)) return kErrorServiceExists;
    // A deleted service that has stopped since can be replaced.
    Record r = readRecord(config.name).value_or(Record{});
    // Both conditions are needed: a record left in an active state by a dead process must not
    // block the new install.
    if (r.status.currentState != kStateStopped && isAlive(r.identity)) return kErrorServiceMarkedForDelete;
    reg::deleteKey(kHive, serviceKey(config.name));
    removeRecord(config.name);
  }
  ErrorCode e = writeConfig(config);
  // installed looks only at whether the key exists, so a half-written one would pass for a
  // service.
  if (e != kErrorSuccess) reg::deleteKey(kHive, serviceKey(config.name));
  return e;
}

ErrorCode uninstallService(std::u16string_view name) {
  if (!validName(name)) return kErrorInvalidName;
  RecordLock lock(name);
  if (!installed(name)) return kErrorServiceDoesNotExist;
  if (deletePending(name)) return kErrorServiceMarkedForDelete;
  // A service without a record, or whose process has died, is removed at once; only a live one
  // gets the flag.
  auto r = readRecord(name);
  if (r && r->status.currentState != kStateStopped && isAlive(r->identity))
    return reg::writeDword(kHive, serviceKey(name), u"DeletePending", 1);
  ErrorCode e = reg::deleteKey(kHive, serviceKey(name));
  removeRecord(name);
  return e;
}

ErrorCode setServiceDescription(std::u16string_view name, std::u16string_view description) {
  // A service marked for delete still has its key, so its description may be changed.
  if (ErrorCode e = openService(name); e != kErrorSuccess && e != kErrorServiceMarkedForDelete) return e;
  if (description.size() > 32767) return kErrorInvalidParameter;
  return reg::writeString(kHive, serviceKey(name), u"Description", description);
}

// Every value is rewritten, so the caller must pass a full configuration: an empty description or
// list clears the stored one. A running process is not touched; program, arguments and account
// apply from the next start.
ErrorCode changeServiceConfig(const ServiceConfig& config) {
  if (ErrorCode e = validateConfig(config); e != kErrorSuccess) return e;
  if (ErrorCode e = openService(config.name); e != kErrorSuccess) return e;
  RecordLock lock(config.name);
  return writeConfig(config);
}

ErrorCode queryServiceConfig(std::u16string_view name, ServiceConfig* config) {
  if (!validName(name)) return kErrorInvalidName;
  return readConfig(name, config);
}

ErrorCode enumServices(std::vector<std::u16string>& names) {
  names.clear();
  // A missing services key is an empty table, not an error. Services marked for delete are listed
  // while their key exists.
  if (!reg::keyExists(kHive, servicesKey())) return kErrorSuccess;
  return reg::enumSubkeys(kHive, servicesKey(), names);
}

ErrorCode startService(std::u16string_view name, const std::vector<std::u16string>& args) {
  // Each call starts with an empty set, so circle detection covers this one start and its
  // recursion.
  std::set<std::u16string> starting;
  return startOne(name, args, starting);
}

ErrorCode controlService(std::u16string_view name, std::uint32_t control, StatusInfo* status) {
  return controlServiceEx(name, control, 0, {}, status);
}

ErrorCode controlServiceEx(std::u16string_view name, std::uint32_t control, std::uint32_t eventType,
                           std::span<const std::uint8_t> eventData, StatusInfo* status) {
  if (!validName(name)) return kErrorInvalidName;
  if (!installed(name)) return kErrorServiceDoesNotExist;
  Record r = currentRecord(name);
  // Filled early, so refusals further down still hand back the current status; a valid reply
  // replaces it.
  if (status) *status = r.status;
  if (!validControl(control)) return kErrorInvalidServiceControl;
  if (eventData.size() > kMaxEventData) return kErrorInvalidParameter;
  if (r.status.currentState == kStateStopped) {
    finishPendingDelete(name);
    return kErrorServiceNotActive;
  }
  if (!r.ready) {
    // The process runs but its dispatcher has not connected yet. Events
    // wait for it; other controls cannot be taken yet.
    if (!isEventControl(control)) return kErrorServiceCannotAcceptCtrl;
    // The result is not used: the fresh record below tells ready, stopped and timed out apart.
    waitRecord(name, connectTimeoutMs(),
               [](const Record& rec) { return rec.ready || rec.status.currentState == kStateStopped; });
    r = currentRecord(name);
    if (r.status.currentState == kStateStopped) return kErrorServiceNotActive;
    if (!r.ready) return kErrorServiceRequestTimeout;
  }
  int fd = connectTo(name);
  if (fd < 0) {
    // The service may have stopped between the first look and the connect, so the record is read
    // again to choose the error.
    r = currentRecord(name);
    if (status) *status = r.status;
    return r.status.currentState == kStateStopped ? kErrorServiceNotActive : kErrorServiceCannotAcceptCtrl;
  }
  RequestHeader h;
  h.control = control;
  h.eventType = eventType;
  // Tells the receiver how many data bytes follow the header; 0 means none follow.
  h.dataSize = static_cast<std::uint32_t>(eventData.size());
  Reply reply;
  // A refusal may come (and the service hang up) before our request is
  // written, so the answer is read even when the write failed.
  bool sent = sendAll(fd, &h, sizeof h) && (eventData.empty() || sendAll(fd, eventData.data(), eventData.size()));
  // After a failed send only a refusal already on its way can arrive, so one second replaces the
  // full reply time-out.
  bool ok = recvAll(fd, &reply, sizeof reply, sent ? replyTimeoutMs() : 1000);
  ::close(fd);
  // A stopped service explains a missing or bad reply best and is checked first. Otherwise a
  // complete reply with the wrong magic is a protocol error, and none at all a time-out.
  if (!ok || reply.magic != kReplyMagic) {
    r = currentRecord(name);
    if (status) *status = r.status;
    if (r.status.currentState == kStateStopped) return kErrorServiceNotActive;
    return ok ? kRpcProtocolError : kErrorServiceRequestTimeout;
  }
  if (status) *status = reply.status;
  return reply.result;
}

ErrorCode sendSessionChange(std::u16string_view name, std::uint32_t eventType, std::uint32_t sessionId) {
  // The structure may live on the stack because its bytes are sent before the call returns; its
  // size field is preset to 8.
  SessionChangeData d;
  d.sessionId = sessionId;
  return controlServiceEx(name, kControlSessionChange, eventType,
                          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&d), sizeof d));
}

namespace {

// Hands an event to a running service without waiting for its handler, so
// a broadcaster that holds locks of its own (the engine changing the power
// scheme itself) never waits on a handler that needs them. Events from one
// sender keep their order: connections are accepted first come, first served.
bool postEvent(std::u16string_view name, std::uint32_t control, std::uint32_t eventType,
               std::span<const std::uint8_t> data) {
  Record r = currentRecord(name);
  // A service that is not ready is skipped, whereas controlServiceEx would wait for it to connect.
  if (r.status.currentState == kStateStopped || !r.ready) return false;
  int fd = connectTo(name);
  if (fd < 0) return false;
  RequestHeader h;
  h.control = control;
  h.eventType = eventType;
  h.dataSize = static_cast<std::uint32_t>(data.size());
  bool ok = sendAll(fd, &h, sizeof h) && (data.empty() || sendAll(fd, data.data(), data.size()));
  ::close(fd);
  // True means the bytes were handed to the socket, not that the handler ran or accepted the
  // event.
  return ok;
}

// Counts successful hand-offs: with five services installed and two ready, the answer is at most
// 2. Oversized data reaches nobody and answers 0.
std::size_t broadcast(std::uint32_t control, std::uint32_t eventType, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxEventData) return 0;
  std::vector<std::u16string> names;
  enumServices(names);
  std::size_t n = 0;
  for (const auto& name : names)
    if (postEvent(name, control, eventType, data)) ++n;
  return n;
}

}  // namespace

std::size_t broadcastPowerEvent(std::uint32_t eventType, std::span<const std::uint8_t> eventData) {
  return broadcast(kControlPowerEvent, eventType, eventData);
}

std::size_t broadcastSessionChange(std::uint32_t eventType, std::uint32_t sessionId) {
  SessionChangeData d;
  d.sessionId = sessionId;
  return broadcast(kControlSessionChange, eventType,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&d), sizeof d));
}

ErrorCode queryServiceStatus(std::u16string_view name, StatusInfo* status) {
  if (!validName(name)) return kErrorInvalidName;
  if (!installed(name)) return kErrorServiceDoesNotExist;
  StatusInfo s = statusOf(name);
  // A stopped record may carry type 0; callers then get the own-process type instead.
  if (s.currentState == kStateStopped && s.serviceType == 0) s.serviceType = kTypeOwnProcess;
  if (status) *status = s;
  return kErrorSuccess;
}

// A service that has died reads as stopped, so waiting for that state also succeeds after a crash.
// Waiting for running does not start anything: on a service that stays stopped it lasts the full
// time-out.
ErrorCode waitForServiceState(std::u16string_view name, std::uint32_t state, std::uint32_t timeoutMs) {
  if (!validName(name)) return kErrorInvalidName;
  if (!installed(name)) return kErrorServiceDoesNotExist;
  bool reached = waitRecord(name, timeoutMs, [state](const Record& r) { return r.status.currentState == state; });
  return reached ? kErrorSuccess : kErrorWaitTimeout;
}

std::filesystem::path serviceLogPath(std::u16string_view name) {
  return systemRoot() / "log" / "services" / (fileStem(name) + ".log");
}

}  // namespace plat::svc
