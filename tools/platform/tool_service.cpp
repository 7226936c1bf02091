// service: installs, starts, stops and lists services of the simulated machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "platform/service/service_control.h"
#include "tools/platform/commands.h"

namespace tool {
namespace {

namespace svc = plat::svc;

// Turns the words after "service" into calls on plat::svc and prints the outcome. handle removes
// the command word and passes on the rest, and a nonzero error code goes through failed to become
// the exit value. Text is converted to UTF-16 for the library and back to UTF-8 for output.
// install collects a whole ServiceConfig before its one library call, and stop is the command that
// waits for a state to be reached. State codes are shown as words, with UNKNOWN for a code outside
// the list.
const char* stateName(std::uint32_t state) {
  switch (state) {
    case svc::kStateStopped: return "STOPPED";
    case svc::kStateStartPending: return "START_PENDING";
    case svc::kStateStopPending: return "STOP_PENDING";
    case svc::kStateRunning: return "RUNNING";
    case svc::kStateContinuePending: return "CONTINUE_PENDING";
    case svc::kStatePausePending: return "PAUSE_PENDING";
    case svc::kStatePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

int failed(const std::string& what, plat::ErrorCode e) {
  return fail(what + " failed: error " + std::to_string(e));
}

// Accepts decimal or 0x hex up to max, and the whole word must be used. With max 255, "0x80" gives
// 128, while "256", "12a" and "-1" are refused; the last fails the digit test, before strtoull
// could wrap it round.
std::optional<std::uint32_t> parseUnsigned(const std::string& s, std::uint32_t max) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, s.size() > 2 && (s[1] == 'x' || s[1] == 'X') ? 16 : 10);
  if (errno != 0 || *end != '\0' || v > max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

int install(const Args& args) {
  svc::ServiceConfig c;
  std::size_t i = 0;
  // Options end at the first word that does not begin with "--". Words after NAME are therefore
  // never taken as options, and a program can be given its own "--" arguments.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) return usageError("missing value for " + opt);
    // Steps onto the value, and the loop's own increment then moves past it. The value is taken as
    // it is, even if it begins with "--".
    const std::string& value = args[++i];
    if (opt == "--display") {
      c.displayName = plat::toUtf16(value);
    } else if (opt == "--description") {
      c.description = plat::toUtf16(value);
    } else if (opt == "--depend") {
      // Repeating --depend adds to the list, whereas for the other options the last one given
      // wins.
      c.dependencies.push_back(plat::toUtf16(value));
    } else if (opt == "--start-type") {
      if (value == "auto") c.startType = svc::StartType::Auto;
      else if (value == "demand") c.startType = svc::StartType::Demand;
      else if (value == "disabled") c.startType = svc::StartType::Disabled;
      else return usageError("start type must be auto, demand or disabled");
    } else if (opt == "--account") {
      c.account = plat::toUtf16(value);
    } else {
      return usageError("unknown option " + opt);
    }
  }
  // i now stands at NAME. For "--display X svc prog -v" it is 2, so the name is word 2, the
  // program word 3 and the arguments start at word 4.
  if (args.size() < i + 2) return usageError("usage: service install [options] NAME PROGRAM [ARGS...]");
  c.name = plat::toUtf16(args[i]);
  std::error_code ec;
  // A relative path is resolved against the tool's current directory now, as the service may later
  // be started from another one. The error_code form reports a failure without throwing, and the
  // file is not required to exist.
  c.program = std::filesystem::absolute(args[i + 1], ec);
  if (ec) return usageError("bad program path: " + args[i + 1]);
  for (std::size_t k = i + 2; k < args.size(); ++k) c.arguments.push_back(plat::toUtf16(args[k]));
  if (plat::ErrorCode e = svc::installService(c); e != 0) return failed("install", e);
  std::cout << "Service installed.\n";
  return 0;
}

// Returns 0 when there is exactly one word. Callers return any other result at once, so they
// depend on usageError giving a nonzero value.
int needName(const Args& args, const char* usage) {
  if (args.size() != 1) return usageError(std::string("usage: service ") + usage);
  return 0;
}

int status(const Args& args) {
  if (int r = needName(args, "status NAME")) return r;
  svc::StatusInfo s;
  if (plat::ErrorCode e = svc::queryServiceStatus(plat::toUtf16(args[0]), &s); e != 0) return failed("status", e);
  // controlsAccepted is a set of bits, hence the hex; the other numbers are plain decimal.
  std::printf("%s accepted=0x%x exit=%u specific=%u checkpoint=%u waithint=%u\n", stateName(s.currentState),
              s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint, s.waitHint);
  return 0;
}

int list(const Args& args) {
  if (!args.empty()) return usageError("usage: service list");
  std::vector<std::u16string> names;
  if (plat::ErrorCode e = svc::enumServices(names); e != 0) return failed("list", e);
  for (const auto& n : names) {
    // Declared inside the loop so that no state or display name carries over from the previous
    // service.
    svc::StatusInfo s;
    svc::ServiceConfig c;
    svc::queryServiceStatus(n, &s);
    svc::queryServiceConfig(n, &c);
    std::cout << plat::toUtf8(n) << '\t' << stateName(s.currentState) << '\t' << plat::toUtf8(c.displayName)
              << '\n';
  }
  return 0;
}

int start(const Args& args) {
  if (args.empty()) return usageError("usage: service start NAME [ARGS...]");
  std::vector<std::u16string> startArgs;
  // Word 0 is the service name, so the start arguments begin at 1. They are passed for this start
  // and are separate from those stored by install.
  for (std::size_t i = 1; i < args.size(); ++i) startArgs.push_back(plat::toUtf16(args[i]));
  if (plat::ErrorCode e = svc::startService(plat::toUtf16(args[0]), startArgs); e != 0) return failed("start", e);
  std::cout << "Service started.\n";
  return 0;
}

// Sends the stop and waits (up to 30 s) until the service has stopped.
int stop(const Args& args) {
  if (int r = needName(args, "stop NAME")) return r;
  auto name = plat::toUtf16(args[0]);
  // Success here only means that the stop was delivered; the service may still be shutting down,
  // which is why the wait follows.
  if (plat::ErrorCode e = svc::controlService(name, svc::kControlStop); e != 0) return failed("stop", e);
  if (svc::waitForServiceState(name, svc::kStateStopped, 30000) != 0) {
    // The state is read again after the wait, so the message names where the service is now, for
    // example STOP_PENDING. The stop request is not withdrawn, and the service may still stop
    // later.
    svc::StatusInfo s;
    svc::queryServiceStatus(name, &s);
    return fail(std::string("stop requested; the service is still ") + stateName(s.currentState));
  }
  std::cout << "Service stopped.\n";
  return 0;
}

int uninstall(const Args& args) {
  if (int r = needName(args, "uninstall NAME")) return r;
  if (plat::ErrorCode e = svc::uninstallService(plat::toUtf16(args[0])); e != 0) return failed("uninstall", e);
  std::cout << "Service uninstalled.\n";
  return 0;
}

int control(const Args& args) {
  if (args.size() != 2 && args.size() != 3)
    return usageError("usage: service control NAME CONTROL [EVENT_TYPE]");
  // A control code has to fit in 0 to 255, so 256 is a usage error and never reaches the service.
  auto code = parseUnsigned(args[1], 255);
  if (!code) return usageError("bad control: " + args[1]);
  // Stays 0 when no EVENT_TYPE is given. The event type may use the full 32 bits, unlike the
  // control code.
  std::uint32_t eventType = 0;
  if (args.size() == 3) {
    auto t = parseUnsigned(args[2], 0xFFFFFFFFu);
    if (!t) return usageError("bad event type: " + args[2]);
    eventType = *t;
  }
  svc::StatusInfo s;
  if (plat::ErrorCode e = svc::controlServiceEx(plat::toUtf16(args[0]), *code, eventType, {}, &s); e != 0)
    return failed("control", e);
  // Prints the state that controlServiceEx stored in s, without a second query.
  std::cout << stateName(s.currentState) << '\n';
  return 0;
}

int handle(const Args& args) {
  if (args.empty()) return usageError("usage: service install|uninstall|list|start|stop|status|control ...");
  // Copies the words after the command, so NAME is word 0 for the commands that take just a name.
  // The empty check must come first, or begin() + 1 would pass the end.
  Args rest(args.begin() + 1, args.end());
  const std::string& cmd = args[0];
  if (cmd == "install") return install(rest);
  if (cmd == "uninstall") return uninstall(rest);
  if (cmd == "list") return list(rest);
  if (cmd == "start") return start(rest);
  if (cmd == "stop") return stop(rest);
  if (cmd == "status") return status(rest);
  if (cmd == "control") return control(rest);
  return usageError("unknown service command: " + cmd);
}

// Static initialisation registers the group; the option list in this text has to be kept in step
// with the chain in install by hand.
ToolCommandGroup g("service",
                   "  service install [--display TEXT] [--description TEXT] [--depend NAME]...\n"
                   "          [--start-type auto|demand|disabled] [--account USER] NAME PROGRAM [ARGS...]\n"
                   "  service uninstall NAME | list | start NAME [ARGS...] | stop NAME | status NAME\n"
                   "  service control NAME CONTROL [EVENT_TYPE]\n",
                   &handle);

}  // namespace
}  // namespace tool
