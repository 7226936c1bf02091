/*
 * Turns a single command-line switch into an action on the engine: installing, removing, starting
 * or stopping the service, or running the engine itself. EngineProgramMain first prepares what the
 * actions share, namely logging, the program's location and version, the processor check and the
 * working directory, and only then picks one. Both run modes follow the same course: claim the
 * single instance, let ServiceMain run, release the instance and answer ServiceMainResult. The
 * location has to be stored before an action runs, because InstallService registers the path that
 * was stored.
 */
#include "engine/service/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/cpuid.h"
#include "common/logging.h"
#include "common/service_helpers.h"
#include "engine/core/engine_log.h"
#include "engine/service/console_control.h"
#include "engine/service/service_host.h"
#include "platform/core/errors.h"
#include "platform/core/file_version.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/service/service_control.h"

namespace engine::host {

namespace {

namespace svc = plat::svc;

// Paths of this system are bounded by the platform's limit, not by the
// old 260-character one.
constexpr std::size_t kMaxPathChars = 4096;
constexpr const char* kVendor = "AuthenticORV";

void log(int level, std::string_view text) { engineLog(kGroupHost, level, text); }

void printUsage() {
  std::fputs("ORV Tamrel Utility 2.0 Service\n", stdout);
  std::fputs("Usage: \n", stdout);
  std::fputs("  TamrelUtility2Service /install   - install the service\n", stdout);
  std::fputs("  TamrelUtility2Service /uninstall - uninstall the service\n", stdout);
  std::fputs("  TamrelUtility2Service /start     - start the service\n", stdout);
  std::fputs("  TamrelUtility2Service /stop      - stop the service\n", stdout);
  std::fputs("  TamrelUtility2Service /local     - run the app as a local RPC server\n", stdout);
  std::fflush(stdout);
}

void printError(const char* what, plat::ErrorCode code) {
  std::printf("%s  Error code %u\n", what, static_cast<unsigned>(code));
  std::fflush(stdout);
}

// A matching vendor string settles it without touching the registry. Otherwise the machine passes
// only if EnableNonOrvSystems exists and is not 0, so a missing value counts as a refusal.
bool CheckProcessorVendor() {
  CPUID_win cpu;
  if (cpuVendorString(cpu) == kVendor) return true;
  auto allow = plat::reg::readDword(plat::reg::Hive::Machine, kEngineRegistryKey, u"EnableNonOrvSystems");
  return allow && *allow != 0;
}

// The platform calls answer 0 for success, so each if body is entered only on an error, with the
// code still in e for the message.
int InstallService() {
  if (plat::ErrorCode e = svc::openServiceManager()) {
    printError("OpenSCManager failed!", e);
    return -1;
  }
  svc::ServiceConfig config;
  config.name = std::u16string(kServiceName);
  config.displayName = std::u16string(kServiceDisplayName);
  config.program = ProgramPath();
  // The service manager starts the program with this one switch, which leads EngineProgramMain to
  // RunAsService. It must stay a single argument, since the program accepts exactly one.
  config.arguments = {u"/launchService"};
  config.dependencies = {u"ORV Calvane", u"RpcSs"};
  config.serviceType = svc::kTypeOwnProcess;
  config.startType = svc::StartType::Auto;
  config.errorControl = 1;
  if (plat::ErrorCode e = svc::installService(config)) {
    printError("CreateService failed!", e);
    return -1;
  }
  // The service is already registered here, so the outcome of setting the description does not
  // change the answer.
  svc::setServiceDescription(kServiceName, kServiceDescription);
  std::fputs("Service installed.\n", stdout);
  return 0;
}

int UninstallService() {
  if (plat::ErrorCode e = svc::openServiceManager()) {
    printError("OpenSCManager failed!", e);
    return -1;
  }
  // Opening the service first gives a message of its own when that fails, before any removal is
  // tried.
  if (plat::ErrorCode e = svc::openService(kServiceName)) {
    printError("OpenService failed!", e);
    return -1;
  }
  if (plat::ErrorCode e = svc::uninstallService(kServiceName)) {
    printError("DeleteService failed!", e);
    return -1;
  }
  std::fputs("Service uninstalled.\n", stdout);
  return 0;
}

// The answer of the start or stop call is also the exit code: 0 for success, -1 when the service
// manager and -2 when the service could not be opened, anything else when the request itself
// failed.
int StartOrStop(bool start) {
  int r = start ? StartEngineService() : StopEngineService();
  // Read right after the call, because the printing and logging below may overwrite the last
  // error.
  unsigned code = plat::lastError();
  switch (r) {
    case 0:
      std::fputs(start ? "Service started.\n" : "Service stopped.\n", stdout);
      log(kInfo, start ? "Service started with /start" : "Service stopped with /stop");
      break;
    case -1:
      std::printf("OpenSCManager failed!  Error code %u\n", code);
      log(kError, "OpenSCManager failed!");
      break;
    case -2:
      std::printf("OpenService failed!  Error code %u\n", code);
      log(kError, "OpenService failed!");
      break;
    default:
      std::printf(start ? "StartService failed!  Error code %u\n" : "ControlService failed!  Error code %u\n", code);
      log(kError, start ? "StartService failed!" : "ControlService failed!");
      break;
  }
  std::fflush(stdout);
  return r;
}

// A failed instance check leaves nothing to release, so that path returns at once. After it has
// succeeded, both ways out must call CloseEngineReadyEvent.
int RunAsService() {
  if (CheckSingleInstance() != 0) {
    log(kError, "Service not started!");
    return -1;
  }
  plat::ErrorCode e = svc::startServiceDispatcher(kServiceName, [](const std::vector<std::u16string>&) {
    ServiceMain(0, nullptr);
  });
  if (e != 0) {
    printError("StartServiceCtrlDispatcher failed!", e);
    CloseEngineReadyEvent();
    return -1;
  }
  CloseEngineReadyEvent();
  return ServiceMainResult();
}

void PressAnyKeyAtExit() {
  std::fputs("Press any key to continue...\n", stdout);
  std::fflush(stdout);
  std::getchar();
}

int RunAsLocalProcess() {
  // Has to be set before ServiceMain, which reads it to skip registering a control handler, and
  // before any status report, which then stays inside the process.
  SetConsoleMode(true);
  GetScreenAppender().SetLevel(0);
  AddAppender(GetScreenAppender());
  // Only with a terminal at both ends: with input or output redirected, waiting for a key at exit
  // could hold up a script.
  if (::isatty(STDOUT_FILENO) && ::isatty(STDIN_FILENO)) std::atexit(&PressAnyKeyAtExit);
  StartConsoleControlThread();
  if (CheckSingleInstance() != 0) {
    log(kError, "Service (as local process) not started!");
    // The thread must be joined on this path too, since destroying a std::thread that is still
    // joinable terminates the process.
    StopConsoleControlThread();
    return -1;
  }
  ServiceMain(0, nullptr);
  StopConsoleControlThread();
  CloseEngineReadyEvent();
  return ServiceMainResult();
}

}  // namespace

// Expects the program name and exactly one switch, so argc is 2. A wrong count or an unknown
// switch prints the usage and answers 0, while a failed preparation step answers -1.
int EngineProgramMain(int argc, char** argv) {
  if (argc != 2) {
    printUsage();
    return 0;
  }
  std::u16string arg = plat::toUtf16(argv[1]);
  bool local = plat::equalsIgnoreCase(arg, u"/local");
  // Only the foreground engine turns signals into a stop; elsewhere they
  // keep their default effect.
  if (local) BlockConsoleSignals();

  InitializeLogging(kEngineLogFileName);

  std::filesystem::path program = plat::selfExePath();
  if (program.empty() || program.native().size() > kMaxPathChars) {
    int e = static_cast<int>(plat::lastError());
    // Room to spare: the fixed text takes 31 characters, the decimal number at most 11 and the
    // hexadecimal one at most 8, which makes 51 with the closing null.
    char text[96];
    std::snprintf(text, sizeof text, "GetFullPathName failed!  %d (0x%x)\n", e, static_cast<unsigned>(e));
    log(kError, text);
    return -1;
  }
  SetProgramLocation(program);

  // Each part is cut to 16 bits, so 0x10002 would become 2. Without a readable version the engine
  // keeps 0.0.0.0.
  if (auto v = plat::readFileVersion(program)) {
    SetEngineVersion({static_cast<std::int32_t>(v->major & 0xFFFF), static_cast<std::int32_t>(v->minor & 0xFFFF),
                      static_cast<std::int32_t>(v->build & 0xFFFF), static_cast<std::int32_t>(v->revision & 0xFFFF)});
  }

  // Stands before the choice of action, so it applies to every switch. The refusal is also
  // recorded in the registry, where it outlives the process.
  if (!CheckProcessorVendor()) {
    SetServiceStatusRegistryCode(SERVICE_STATUS_UNSUPPORTED_CPU);
    log(kError, "This program requires an ORV CPU!");
    return -1;
  }

  std::error_code ec;
  std::filesystem::path previous = std::filesystem::current_path(ec);
  if (ec) {
    log(kError, "GetCurrentDirectory failed (" + std::to_string(ec.value()) + ")\n");
    return -1;
  }
  // From here on relative paths resolve against the program's folder, whatever directory the
  // caller started in. The previous directory was read beforehand only for the log line.
  std::filesystem::current_path(ProgramFolder(), ec);
  if (ec) {
    log(kError, "SetCurrentDirectory failed (" + std::to_string(ec.value()) + ")\n");
    return -1;
  }
  log(kInfo, "PWD changed from <" + previous.string() + "> to <" + ProgramFolder().string() + ">");

  // Switches are compared without regard to case, so /INSTALL works as well.
  if (plat::equalsIgnoreCase(arg, u"/install")) return InstallService();
  if (plat::equalsIgnoreCase(arg, u"/uninstall")) return UninstallService();
  if (plat::equalsIgnoreCase(arg, u"/start")) return StartOrStop(true);
  if (plat::equalsIgnoreCase(arg, u"/stop")) return StartOrStop(false);
  if (plat::equalsIgnoreCase(arg, u"/launchService")) return RunAsService();
  if (local) return RunAsLocalProcess();
  printUsage();
  return 0;
}

}  // namespace engine::host
