/*
 * Copies the engine program and the test module into a folder under the given root and runs that
 * copy as a child process. The constructor fills the folder, start() launches from it, and
 * waitReady() polls a named event the engine sets. The process id is the shared state: start()
 * stores it, kill() and stop() clear it after waiting, and both return at once when it is zero.
 * Only the latest id is kept, so end one run before starting the next.
 */
#include "tests/e2e/client/engine_run.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/service/process.h"

namespace client_e2e {

namespace fs = std::filesystem;

EngineRun::EngineRun(const fs::path& root) : folder_(root / "engine") {
  fs::create_directories(folder_);
  const fs::path program(TAMREL_CLIENT_E2E_ENGINE);
  fs::copy_file(program, folder_ / program.filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(TAMREL_CLIENT_E2E_MODULE, folder_ / fs::path(TAMREL_CLIENT_E2E_MODULE).filename(),
                fs::copy_options::overwrite_existing);
  std::error_code ec;
  // The error_code overload keeps a link left by an earlier run on the same root from throwing.
  fs::create_directory_symlink(program.parent_path() / "resources", folder_ / "resources", ec);
  // The engine runs on this machine's processor.
  plat::reg::writeDword(plat::reg::Hive::Machine, u"SOFTWARE\\ORV\\TamrelUtility2", u"EnableNonOrvSystems", 1);
}

EngineRun::~EngineRun() {
  if (pid_ > 0) kill();
}

bool EngineRun::start() {
  plat::SpawnOptions o;
  o.outputFile = outputFile();
  const fs::path program = folder_ / fs::path(TAMREL_CLIENT_E2E_ENGINE).filename();
  pid_t pid = 0;
  if (plat::spawnProcess(program, {"/local"}, o, &pid) != 0) return false;
  pid_ = pid;
  ++starts_;
  return true;
}

bool EngineRun::waitReady(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    plat::ErrorCode rc = 0;
    if (auto e = plat::Event::open(u"Global\\TamrelUtility2GlobalSyncEvent", rc)) {
      // The event can exist before it is set, so opening it is not enough; the zero wait only
      // looks at its state.
      if (e->wait(0) == plat::WaitStatus::Signaled) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void EngineRun::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  plat::waitProcess(pid_, 30000);
  pid_ = 0;
}

void EngineRun::stop(int timeoutMs) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (plat::waitProcess(pid_, static_cast<std::uint32_t>(timeoutMs)) != 0) ::kill(pid_, SIGKILL);
  plat::waitProcess(pid_, 30000);
  pid_ = 0;
}

}  // namespace client_e2e
