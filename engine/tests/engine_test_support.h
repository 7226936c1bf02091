#pragma once
// Shared pieces of the engine core's tests: a folder of test module
// libraries for a real ModulesManager, the modules' call trace, and helpers
// for files and log entries.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/modules_manager.h"
#include "tests/support/temp_root.h"

namespace enginetest {

// A folder the manager loads from, with copies of the built test modules,
// and the trace file every module appends its calls to.
class ModuleFolder {
 public:
  explicit ModuleFolder(const std::filesystem::path& root);
  ~ModuleFolder();
  // Copies the test module `kind` (e.g. "good") in as `fileName` (default
  // "<kind>.so"), mode 0755.
  std::filesystem::path add(const std::string& kind, const std::string& fileName = "");
  const std::filesystem::path& path() const { return dir_; }
  // The trace lines so far, each "<file name> <call> ...".
  std::vector<std::string> trace() const;
  // Only the lines that contain `needle`.
  std::vector<std::string> traceWith(const std::string& needle) const;
  void clearTrace() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path traceFile_;
};

using tamrel::test::readFile;
// Unlike tamrel::test::writeFile, makes no folders: a missing one stays missing.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// Runs engine_storage_crash_helper with `args` and asserts that it ended
// with exit code 3, where it stops itself; `where` says at which point.
// Call it under ASSERT_NO_FATAL_FAILURE.
void runCrashHelper(const std::vector<std::string>& args, const char* where);

// Captures the engine core's log entries while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool contains(std::uint32_t group, int level, const std::string& needle) const;
  std::vector<std::string> entries() const;

 private:
  struct Entry {
    std::uint32_t group;
    int level;
    std::string text;
  };
  std::shared_ptr<std::vector<Entry>> entries_;
  std::shared_ptr<std::mutex> mutex_;
};

}  // namespace enginetest
