#pragma once
// Helpers of the channel tests: a recorder of the channel's log entries and
// a client process (channel_test_client) with its file of received records.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ky_types.h"

namespace channel_test {

struct LogEntry {
  std::uint32_t group;
  std::int32_t level;
  std::string text;  // UTF-8
};

// Records every channel entry while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries();
  std::vector<std::string> texts();
  // Entries whose text contains `part`.
  std::size_t count(const std::string& part);
  // Index of the first entry containing `part`, if any.
  std::optional<std::size_t> indexOf(const std::string& part);
  // Waits until `n` entries contain `part`.
  bool waitFor(const std::string& part, std::size_t n = 1, int timeoutMs = 20000);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LogEntry> entries_;
};

// A running channel_test_client; killed by the destructor if still running.
class ClientProcess {
 public:
  // silent: the client receives but never acknowledges.
  ClientProcess(const std::filesystem::path& outputFile, const std::string& tag, bool silent = false);
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // The channel must be open; true once the client has opened it and its
  // receiver runs.
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  void kill();
  // Exit code, or -signal; nullopt when still running after the time-out.
  std::optional<int> wait(int timeoutMs = 20000);
  // The records it received, one line each.
  std::vector<std::string> lines() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool started_ = false;
};

// The line the client writes for a record.
std::string recordLine(const _KYNotificationInfo& record);
// A record of `type` with distinct GUIDs derived from `seed`.
_KYNotificationInfo makeRecord(_KYNotificationType type, std::uint32_t seed);

}  // namespace channel_test
