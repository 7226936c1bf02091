/*
 * Keeps each service's status as key=value text in a folder of its own, with a separate lock file
 * beside it, and holds the helpers for the control socket. Names are folded first, then turned
 * into a file stem or socket name, so starter and service find the same places without talking to
 * each other. Changes follow one pattern: hold a RecordLock, read the record, alter it, write it
 * back. Reading needs no lock, because a new record replaces the old one by rename. The remaining
 * functions map controls to accept bits and move fixed-size frames over a socket.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/core/registry.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/service/service_internal.h"

namespace plat::svc::detail {

namespace {

// The result must be the same in every process, as it ends up in file and socket names; std::hash
// gives no such promise. Bytes are taken as unsigned so that non-ASCII ones are not sign-extended
// before the xor.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Both the file stem and the socket name start from this form, so spellings that fold alike share
// one record and one socket.
std::string foldedUtf8(std::u16string_view name) { return toUtf8(reg::foldName(name)); }

// Arguments may hold any character; escape those that would break the
// line format.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The percent sign is escaped too, or unescape could not tell a literal one from an escape:
    // "50%" followed by a newline becomes "50%25%0A".
    if (c == '%' || c == '\n' || c == '\r' || c == '\0') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign with fewer than two characters after it is kept as it stands, so "%4" stays
    // "%4".
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtoul(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One folder per service, so a service that runs as another user can be
// given its own record.
std::filesystem::path serviceDir(std::u16string_view name) {
  // The folder is created on reads as well as writes. An error is not reported here; it shows
  // later, when a file inside cannot be opened.
  auto dir = recordDir() / fileStem(name);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::filesystem::path recordPath(std::u16string_view name) { return serviceDir(name) / "status"; }

}  // namespace

bool validName(std::u16string_view name) {
  // The limit counts UTF-16 units: 256 pass, 257 do not. A backslash is refused below because
  // serviceKey would turn it into a deeper registry level.
  if (name.empty() || name.size() > 256) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == u'/' || c == u'\\' || c == 0x7F) return false;
  return true;
}

std::u16string servicesKey() { return u"SYSTEM\\CurrentControlSet\\Services"; }

std::u16string serviceKey(std::u16string_view name) {
  return servicesKey() + u"\\" + std::u16string(name);
}

std::string fileStem(std::u16string_view name) {
  std::string folded = foldedUtf8(name);
  std::string readable;
  for (char c : folded) {
    // The readable part stops at 40 bytes and may be ambiguous: "a.b" and "a_b" both read "a_b".
    // The hash covers the whole folded name and tells them apart. A stem has at most 40 + 1 + 16 =
    // 57 characters.
    if (readable.size() >= 40) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    readable += ok ? c : '_';
  }
  return readable + "-" + hex16(fnv1a(folded));
}

std::filesystem::path recordDir() {
  auto dir = runDir() / "services";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string socketName(std::u16string_view name) {
  // Built by count, since a string literal starting with NUL would give an empty string. Users
  // must go by size(), not by a terminator.
  std::string s(1, '\0');
  s += "tamrel-" + rootTag() + "-svc-" + hex16(fnv1a(foldedUtf8(name)));
  return s;
}

// Blocks until the lock is free; if the file cannot be opened or locked, held() is false. flock
// ties the lock to this open file, so a second RecordLock for the same service waits even within
// one process. Never nest them, and don't call currentRecord or finishPendingDelete while holding
// one.
RecordLock::RecordLock(std::u16string_view name) {
  auto path = serviceDir(name) / "lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // flock needs no write access
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

RecordLock::~RecordLock() {
  // The explicit unlock frees the lock even if a forked child still has a copy of the descriptor;
  // close alone would not.
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

std::optional<Record> readRecord(std::u16string_view name) {
  std::ifstream in(recordPath(name));
  if (!in) return std::nullopt;
  Record r;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    // Only the first equals sign splits, so "arg=a=b" yields the argument "a=b".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "arg") {
      r.args.push_back(toUtf16(unescape(value)));
      continue;
    }
    // Text that is not a number counts as 0. The start time below takes the full 64-bit value,
    // while the status fields are cut to 32 bits.
    std::uint64_t v = std::strtoull(value.c_str(), nullptr, 10);
    auto u32 = static_cast<std::uint32_t>(v);
    any = true;
    if (key == "type") r.status.serviceType = u32;
    else if (key == "state") r.status.currentState = u32;
    else if (key == "accepted") r.status.controlsAccepted = u32;
    else if (key == "exit") r.status.win32ExitCode = u32;
    else if (key == "specific") r.status.serviceSpecificExitCode = u32;
    else if (key == "checkpoint") r.status.checkPoint = u32;
    else if (key == "waithint") r.status.waitHint = u32;
    else if (key == "pid") r.identity.pid = static_cast<pid_t>(v);
    else if (key == "start") r.identity.startTime = v;
    else if (key == "ready") r.ready = v != 0;
  }
  // Arguments alone don't make a record; at least one other key=value line must be present.
  if (!any) return std::nullopt;
  if (r.status.currentState < kStateStopped || r.status.currentState > kStatePaused)
    r.status.currentState = kStateStopped;
  return r;
}

// Call it with the RecordLock held: the temporary name differs between processes but not between
// threads of one process. The temporary file lies in the same folder so that the rename replaces
// the record in one step and readers see the old or the new text, never half of it.
bool writeRecord(std::u16string_view name, const Record& r) {
  auto path = recordPath(name);
  auto tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    const auto& s = r.status;
    out << "type=" << s.serviceType << "\nstate=" << s.currentState << "\naccepted=" << s.controlsAccepted
        << "\nexit=" << s.win32ExitCode << "\nspecific=" << s.serviceSpecificExitCode
        << "\ncheckpoint=" << s.checkPoint << "\nwaithint=" << s.waitHint << "\npid=" << r.identity.pid
        << "\nstart=" << r.identity.startTime << "\nready=" << (r.ready ? 1 : 0) << "\n";
    for (const auto& a : r.args) out << "arg=" << escape(toUtf8(a)) << "\n";
    // Flushing first brings out late write errors such as a full disk, before a truncated file
    // could replace the good record.
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

// The folder itself must change owner, because writeRecord creates a temporary file in it and
// renames that over the record. Failures are ignored, including those for a file that does not
// exist yet.
void grantRecordTo(std::u16string_view name, uid_t uid, gid_t gid) {
  auto dir = serviceDir(name);
  [[maybe_unused]] int a = ::chown(dir.c_str(), uid, gid);
  [[maybe_unused]] int b = ::chown((dir / "lock").c_str(), uid, gid);
  [[maybe_unused]] int c = ::chown((dir / "status").c_str(), uid, gid);
}

void removeRecord(std::u16string_view name) {
  std::error_code ec;
  // The lock file stays. If it were deleted, one process could hold the old file while another
  // locks a new one, and both would go ahead.
  std::filesystem::remove(recordPath(name), ec);
}

Record currentRecord(std::u16string_view name) {
  auto r = readRecord(name);
  if (!r) return Record{};
  // A stopped record or a live process needs no correction, so the usual case avoids the lock.
  if (r->status.currentState == kStateStopped || isAlive(r->identity)) return *r;
  RecordLock lock(name);
  // Read again under the lock: the service may have reported stopped, or been started anew, since
  // the first look. Correcting the old copy would overwrite that.
  r = readRecord(name);
  if (!r) return Record{};
  if (r->status.currentState != kStateStopped && !isAlive(r->identity)) {
    r->status.currentState = kStateStopped;
    r->status.controlsAccepted = 0;
    r->status.win32ExitCode = kErrorProcessAborted;
    r->status.checkPoint = 0;
    r->status.waitHint = 0;
    r->ready = false;
    writeRecord(name, *r);
  }
  return *r;
}

void finishPendingDelete(std::u16string_view name) {
  auto key = serviceKey(name);
  auto pending = reg::readDword(reg::Hive::Machine, key, u"DeletePending");
  if (!pending || *pending == 0) return;
  RecordLock lock(name);
  auto r = readRecord(name);
  // The check runs under the lock, so a live instance keeps both its table entry and its record
  // until a later call.
  if (r && r->status.currentState != kStateStopped && isAlive(r->identity)) return;
  reg::deleteKey(reg::Hive::Machine, key);
  removeRecord(name);
}

// Pause and continue share one bit. A control without a case gives 0, which handleRequest takes as
// needing no acceptance. Anything added to isEventControl needs a case here, since deliverQueued
// never picks an event whose bit is 0.
std::uint32_t acceptBitFor(std::uint32_t control) {
  switch (control) {
    case kControlStop: return kAcceptStop;
    case kControlPause:
    case kControlContinue: return kAcceptPauseContinue;
    case kControlShutdown: return kAcceptShutdown;
    case kControlParamChange: return kAcceptParamChange;
    case 7:
    case 8:
    case 9:
    case 10: return 0x10;  // network binding changes
    case 12: return 0x20;  // hardware profile change
    case kControlPowerEvent: return kAcceptPowerEvent;
    case kControlSessionChange: return kAcceptSessionChange;
    case kControlPreshutdown: return kAcceptPreshutdown;
    case 16: return 0x200;  // time change
    default: return 0;
  }
}

// These controls are queued when the service cannot take them yet, where handleRequest refuses
// others.
bool isEventControl(std::uint32_t control) {
  return control == kControlPowerEvent || control == kControlSessionChange;
}

namespace {
std::uint32_t timeoutOverride(std::uint32_t fallback) {
  const char* v = std::getenv("TAMREL_SERVICE_TIMEOUT_MS");
  if (!v || !*v) return fallback;
  char* end = nullptr;
  unsigned long ms = std::strtoul(v, &end, 10);
  // The whole text must be a number from 1 to 600000: "1500" is used, while "5s", "0" and "-1"
  // (which wraps to a huge value) fall back.
  if (*end != '\0' || ms == 0 || ms > 600000) return fallback;
  return static_cast<std::uint32_t>(ms);
}
}  // namespace

std::uint32_t connectTimeoutMs() { return timeoutOverride(30000); }
std::uint32_t replyTimeoutMs() { return timeoutOverride(30000); }

bool sendAll(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recvAll(int fd, void* data, std::size_t size, std::uint32_t timeoutMs) {
  using clock = std::chrono::steady_clock;
  // One deadline covers all the pieces, so a slow peer cannot stretch it: with 5000 ms, a first
  // part arriving after 3000 leaves 2000 for the rest.
  auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before the full size arrived, which is a failure even if some
    // bytes were received.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace plat::svc::detail
