/*
 * Launches the crash helper, stages module libraries and collects what modules and the engine log
 * report. ModuleFolder hands its trace path to modules through the TEST_MODULE_TRACE environment
 * variable, set at construction and unset at destruction, so with two folders alive the later path
 * wins. Traces are reread from disk on every call. LogCapture installs a log observer that appends
 * to a mutex-guarded list, and its queries take the same lock, so entries may arrive from other
 * threads.
 */
#include "engine/tests/engine_test_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "engine/core/engine_log.h"
#include "platform/core/text.h"

extern char** environ;

namespace enginetest {

void runCrashHelper(const std::vector<std::string>& args, const char* where) {
  const std::string helper = (tamrel::test::testBinDir() / "engine_storage_crash_helper").string();
  // posix_spawn wants mutable char pointers ending in a null one; they point into helper and args,
  // which must outlive the call.
  std::vector<char*> argv{const_cast<char*>(helper.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has meaning only after a normal exit, so a helper killed by a signal stops here,
  // before the code is compared.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3) << where;
}

ModuleFolder::ModuleFolder(const std::filesystem::path& root)
    : dir_(root / "engine-modules"), traceFile_(root / "module-trace.txt") {
  std::filesystem::create_directories(dir_);
  ::setenv("TEST_MODULE_TRACE", traceFile_.c_str(), 1);
}

ModuleFolder::~ModuleFolder() { ::unsetenv("TEST_MODULE_TRACE"); }

std::filesystem::path ModuleFolder::add(const std::string& kind, const std::string& fileName) {
  const auto source = tamrel::test::testBinDir() / "modules" / kind / (kind + ".so");
  const auto target = dir_ / (fileName.empty() ? kind + ".so" : fileName);
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  return target;
}

std::vector<std::string> ModuleFolder::trace() const {
  std::vector<std::string> lines;
  std::ifstream in(traceFile_);
  // A trace file that does not exist fails to open, and the result is simply empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ModuleFolder::traceWith(const std::string& needle) const {
  std::vector<std::string> lines;
  for (auto& l : trace())
    if (l.find(needle) != std::string::npos) lines.push_back(l);
  return lines;
}

void ModuleFolder::clearTrace() const {
  // With an error code passed in, a failing removal does not throw, and an absent file is no
  // error.
  std::error_code ec;
  std::filesystem::remove(traceFile_, ec);
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

LogCapture::LogCapture() : entries_(std::make_shared<std::vector<Entry>>()), mutex_(std::make_shared<std::mutex>()) {
  // The observer captures the shared pointers rather than this, so a copy of it still running
  // after destruction would write to live storage.
  auto entries = entries_;
  auto mutex = mutex_;
  engine::setLogObserver([entries, mutex](std::uint32_t group, int level, const std::u16string& text) {
    std::lock_guard<std::mutex> lock(*mutex);
    entries->push_back({group, level, plat::toUtf8(text)});
  });
}

// Clears the observer instead of restoring an earlier one, so captures do not nest.
LogCapture::~LogCapture() { engine::setLogObserver(nullptr); }

// One single entry must match on all three; level is compared for equality, not as a minimum.
bool LogCapture::contains(std::uint32_t group, int level, const std::string& needle) const {
  std::lock_guard<std::mutex> lock(*mutex_);
  for (const auto& e : *entries_)
    if (e.group == group && e.level == level && e.text.find(needle) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogCapture::entries() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  std::vector<std::string> out;
  for (const auto& e : *entries_) out.push_back(e.text);
  return out;
}

}  // namespace enginetest
