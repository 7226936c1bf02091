/*
 * Runs the engine and other programs as child processes for tests. The constructor lays out a
 * folder with the program and its modules and sets a registry value, start spawns the copy, and
 * the wait methods poll named events to learn how far it has come. `pid_` ties the calls together:
 * above 0 there is a child to end, and kill and stop set it back to 0. runProgram is separate and
 * waits for its program to end.
 */
#include "tests/support/engine_process.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/service/process.h"

namespace tamrel::test {

namespace fs = std::filesystem;

namespace {
// Polls `found` every 10 ms until it answers true or the time is up.
template <typename Found>
bool pollUntil(int timeoutMs, Found found) {
  // The condition is tested before the clock, so it gets one try even with a limit of 0.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (found()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

EngineProcess::EngineProcess(const fs::path& root, const fs::path& program, const std::vector<fs::path>& modules)
    : folder_(root / "engine"), program_(folder_ / program.filename()) {
  fs::create_directories(folder_);
  fs::copy_file(program, program_, fs::copy_options::overwrite_existing);
  for (const auto& m : modules) addModule(m);
  std::error_code ec;
  // With `ec` passed, a link that already exists does not throw, unlike a failed copy above.
  fs::create_directory_symlink(program.parent_path() / "resources", folder_ / "resources", ec);
  plat::reg::writeDword(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2", u"EnableNonOrvSystems", 1);
}

EngineProcess::~EngineProcess() { stop(); }

void EngineProcess::addModule(const fs::path& module) {
  fs::copy_file(module, folder_ / module.filename(), fs::copy_options::overwrite_existing);
}

bool EngineProcess::start() {
  plat::SpawnOptions o;
  o.outputFile = folder_ / "engine.out";
  return plat::spawnProcess(program_, {"/local"}, o, &pid_) == plat::kErrorSuccess;
}

bool EngineProcess::waitReady(int timeoutMs) {
  return pollUntil(timeoutMs, [] {
    plat::ErrorCode rc = 0;
    // Opened anew on each poll, because the event may not exist yet; wait(0) only looks.
    auto e = plat::Event::open(u"Global\\TamrelUtility2GlobalSyncEvent", rc);
    return e && e->wait(0) == plat::WaitStatus::Signaled;
  });
}

bool EngineProcess::waitRecovering(int timeoutMs) {
  return pollUntil(timeoutMs, [] {
    plat::ErrorCode rc = 0;
    return plat::Event::open(u"Global\\TamrelUtility2ResumeSyncEvent", rc).has_value();
  });
}

void EngineProcess::kill() {
  // Also needed because a pid of 0 would signal the test's own process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  plat::waitProcess(pid_, kWaitMs);
  // Makes the destructor's stop do nothing, so a reused pid is not signaled.
  pid_ = 0;
}

void EngineProcess::stop(int timeoutMs) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (plat::waitProcess(pid_, static_cast<std::uint32_t>(timeoutMs)) != 0) ::kill(pid_, SIGKILL);
  // Collects the child after a SIGKILL.
  plat::waitProcess(pid_, kWaitMs);
  pid_ = 0;
}

ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& outputFile,
                      const std::vector<std::string>& environment) {
  plat::SpawnOptions o;
  o.outputFile = outputFile;
  o.environment = environment;
  pid_t pid = 0;
  ProgramRun r;
  // Leaves the code at -1000 and the output empty.
  if (plat::spawnProcess(program, args, o, &pid) != 0) return r;
  if (plat::waitProcess(pid, EngineProcess::kWaitMs * 2, &r.code) != 0) r.code = -1000;
  // Read here, not through temp_root: the benchmarks build this file alone.
  std::ifstream in(outputFile, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  r.output = text.str();
  return r;
}

}  // namespace tamrel::test
