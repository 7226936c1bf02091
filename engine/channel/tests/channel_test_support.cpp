/*
 * Records channel log entries and runs client processes for the channel tests. Entries arrive
 * through an observer callback that appends under a lock and wakes waiters; the queries search a
 * copy, while waitFor checks the live list. A client is spawned with its own ready event and
 * watched until it signals or exits, and its records are read back from its output file. Expected
 * lines come from recordLine, which has to match the client's format character for character.
 */
#include "engine/channel/tests/channel_test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/channel/channel_log.h"
#include "ky_guid.h"
#include "platform/core/text.h"
#include "platform/ipc/event.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace channel_test {

LogCapture::LogCapture() {
  engine::channel::setChannelLogObserver([this](std::uint32_t group, std::int32_t level, const std::u16string& text) {
    std::lock_guard guard(lock_);
    entries_.push_back({group, level, plat::toUtf8(text)});
    changed_.notify_all();
  });
}

// Replaces the callback that captured this object; left installed, it would write to destroyed
// members on the next log entry.
LogCapture::~LogCapture() { engine::channel::setChannelLogObserver({}); }

std::vector<LogEntry> LogCapture::entries() {
  std::lock_guard guard(lock_);
  return entries_;
}

std::vector<std::string> LogCapture::texts() {
  std::vector<std::string> out;
  for (auto& e : entries()) out.push_back(e.text);
  return out;
}

std::size_t LogCapture::count(const std::string& part) {
  std::size_t n = 0;
  for (auto& e : entries())
    if (e.text.find(part) != std::string::npos) ++n;
  return n;
}

std::optional<std::size_t> LogCapture::indexOf(const std::string& part) {
  auto all = entries();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].text.find(part) != std::string::npos) return i;
  return std::nullopt;
}

bool LogCapture::waitFor(const std::string& part, std::size_t n, int timeoutMs) {
  std::unique_lock lk(lock_);
  // The predicate runs before the first wait, so entries already recorded count. It reads entries_
  // directly because lock_ is held here and entries() would lock it again.
  return changed_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    std::size_t found = 0;
    for (auto& e : entries_)
      if (e.text.find(part) != std::string::npos) ++found;
    return found >= n;
  });
}

ClientProcess::ClientProcess(const std::filesystem::path& outputFile, const std::string& tag, bool silent)
    : output_(outputFile) {
  static std::atomic<int> serial{0};
  const std::string readyName = "Global\\ChannelTestReady-" + tag + "-" + std::to_string(++serial);
  plat::ErrorCode rc = 0;
  auto ready = plat::Event::create(plat::toUtf16(readyName), true, false, plat::ObjectAccess::Private, rc);
  if (!ready) return;

  std::string exe = (tamrel::test::testBinDir() / "channel_test_client").string();
  std::string out = outputFile.string();
  std::string name = readyName;
  std::string quiet = "silent";
  // Without silent, the fourth slot is null and ends the list early, so the client sees argc 3
  // instead of 4.
  char* argv[] = {exe.data(), out.data(), name.data(), silent ? quiet.data() : nullptr, nullptr};
  if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
    // A pid of -1 must never reach kill, where it addresses every process the caller may signal;
    // the pid_ checks below rely on this.
    pid_ = -1;
    return;
  }
  // A client that cannot open the channel ends at once; look for that while
  // waiting for its ready signal.
  for (int i = 0; i < 200; ++i) {
    // 200 waits of 100 ms give about 20 seconds. After that started_ stays false and the
    // destructor kills the child.
    if (ready->wait(100) == plat::WaitStatus::Signaled) {
      started_ = true;
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once waitpid has collected the child, the system may reuse its pid, so it must not be
      // signalled or waited for again.
      reaped_ = true;
      return;
    }
  }
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void ClientProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
}

std::optional<int> ClientProcess::wait(int timeoutMs) {
  // An exit result is handed out once; later calls, and calls after kill(), return nullopt.
  if (pid_ <= 0 || reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return -WTERMSIG(status);
      return std::nullopt;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ClientProcess::lines() const {
  std::vector<std::string> out;
  std::ifstream in(output_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string recordLine(const _KYNotificationInfo& r) {
  return std::to_string(r.notificationType) + ' ' + guidToString(r.profileGuid) + ' ' + guidToString(r.moduleGuid) +
         ' ' + guidToString(r.groupGuid) + ' ' + guidToString(r.propertyGuid) + ' ' + std::to_string(r.arrayIndex) +
         ' ' + std::to_string(r.powerType);
}

// Seed 7 gives GUIDs starting at 0x10000007, 0x20000007, 0x30000007 and 0x40000007, arrayIndex 7
// and powerType 1 (7 % 3).
_KYNotificationInfo makeRecord(_KYNotificationType type, std::uint32_t seed) {
  _KYNotificationInfo r{};
  r.notificationType = type;
  r.profileGuid = makeGuid(0x10000000 + seed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  r.moduleGuid = makeGuid(0x20000000 + seed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  r.groupGuid = makeGuid(0x30000000 + seed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  r.propertyGuid = makeGuid(0x40000000 + seed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  r.arrayIndex = seed;
  r.powerType = seed % 3;
  return r;
}

}  // namespace channel_test
