#pragma once
// Helpers of the power tests: a second process, and a collector that waits
// for events delivered on another thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/ky_guid.h"
#include "platform/power/power.h"

namespace powertest {

struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Runs a program with arguments (no shell) and waits for it.
RunResult run(const std::string& program, const std::vector<std::string>& args);
// The test worker program.
std::string worker();

// A started process whose stdout can be read line by line; killed at the end.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();
  // Next line of output; empty on end of output or after `timeout`.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

struct Received {
  std::uint32_t type;
  GUID setting;
  std::uint32_t length;
  std::uint8_t data[16];
  std::uint32_t dword() const;
  GUID guid() const;
};

class Collector {
 public:
  plat::power::PowerEventHandler handler();
  // Waits (generously) until `pred` holds for the events so far.
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::seconds timeout = std::chrono::seconds(20));
  std::vector<Received> events();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Received> events_;
};

// Settings events for `setting` among `events`.
std::vector<Received> settingEvents(const std::vector<Received>& events, const GUID& setting);

}  // namespace powertest
