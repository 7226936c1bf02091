#pragma once
// Service control: the service table, starting and controlling services, and
// the service side (dispatcher, control handler, status reports).
//
// There is no manager process: every call works on shared state under the
// system root. The table lives in the registry (HKLM
// "SYSTEM\CurrentControlSet\Services\<name>"); the status of a started
// service in a record under run/ that carries the service process's
// identity, so a service that died reads as stopped. A started service runs
// detached, its output appended to root/log/services/<name>.log, and its
// dispatcher takes controls on a local socket.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"

namespace plat::svc {

// Current states.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kStateContinuePending = 5;
inline constexpr std::uint32_t kStatePausePending = 6;
inline constexpr std::uint32_t kStatePaused = 7;

// Controls.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlPowerEvent = 13;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreshutdown = 15;
// 128..255: controls of the service's own.

// Accepted-controls bits.
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kAcceptParamChange = 0x8;
inline constexpr std::uint32_t kAcceptPowerEvent = 0x40;
inline constexpr std::uint32_t kAcceptSessionChange = 0x80;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;

// Service types.
inline constexpr std::uint32_t kTypeOwnProcess = 0x10;
inline constexpr std::uint32_t kTypeShareProcess = 0x20;

enum class StartType : std::uint32_t { Boot = 0, System = 1, Auto = 2, Demand = 3, Disabled = 4 };

// Session-change event data (event type comes with the control).
struct SessionChangeData {
  std::uint32_t size = sizeof(SessionChangeData);
  std::uint32_t sessionId = 0;
};
static_assert(sizeof(SessionChangeData) == 8);

// The status a service reports and callers query.
struct StatusInfo {
  std::uint32_t serviceType = kTypeOwnProcess;
  std::uint32_t currentState = kStateStopped;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};
static_assert(sizeof(StatusInfo) == 28);

// A service that always counts as running (the system's RPC runtime).
inline constexpr std::u16string_view kAlwaysRunningService = u"RpcSs";

// Largest event data a control may carry.
inline constexpr std::size_t kMaxEventData = 4096;

// ---- The service table -------------------------------------------------

struct ServiceConfig {
  std::u16string name;         // key of the service: 1..256 characters, no '/' or '\'
  std::u16string displayName;  // empty: the name
  std::u16string description;
  std::filesystem::path program;         // absolute path of the program
  std::vector<std::u16string> arguments; // always passed first (none may be empty)
  std::vector<std::u16string> dependencies;  // started first
  std::uint32_t serviceType = kTypeOwnProcess;
  StartType startType = StartType::Demand;
  std::uint32_t errorControl = 1;
  std::u16string account;  // empty or u"LocalSystem": the caller's own user
};

// The store of the service table can be opened (the registry under the
// system root); failures answer its error.
ErrorCode openServiceManager();
// 0 when the service is installed, 1060 otherwise, 1072 when it is deleted
// but still runs.
ErrorCode openService(std::u16string_view name);

// Errors: 87 bad name or configuration, 1073 already installed, 1072 a
// deleted service of that name still runs.
ErrorCode installService(const ServiceConfig& config);
// Removes the service; a running service keeps running and is removed from
// the table once it stops (until then it is "marked for delete", 1072).
ErrorCode uninstallService(std::u16string_view name);
ErrorCode setServiceDescription(std::u16string_view name, std::u16string_view description);
// Replaces everything but the name.
ErrorCode changeServiceConfig(const ServiceConfig& config);
ErrorCode queryServiceConfig(std::u16string_view name, ServiceConfig* config);
// Installed service names, sorted case-insensitively.
ErrorCode enumServices(std::vector<std::u16string>& names);

// ---- Controlling services ----------------------------------------------

// Starts the service and its dependencies (each one waited for until it
// runs). `args` reach the service's main only (none: the service name);
// the program's command line is the configured arguments alone, so a
// program that checks its own command line sees the same one every start.
// Returns once the service's dispatcher has connected, not once it runs.
// Errors: 1060, 1072, 1058 disabled, 1056 already running, 1075 missing
// dependency, 1068 a dependency failed, 1059 circular dependency,
// 1069 the account cannot be used, 1067 the process ended before its
// dispatcher connected, 1053 it did not connect in time, 2/5 the program.
ErrorCode startService(std::u16string_view name, const std::vector<std::u16string>& args = {});

// Sends a control; *status (optional) receives the status after the
// handler ran. Power and session events that the service does not accept
// yet are queued by the service and delivered once accepted (the call then
// succeeds). Errors: 1060, 1062 not running, 1061 not accepted now, 1052
// invalid control, 87 event data too large, 1053 no answer in time.
ErrorCode controlService(std::u16string_view name, std::uint32_t control, StatusInfo* status = nullptr);
ErrorCode controlServiceEx(std::u16string_view name, std::uint32_t control, std::uint32_t eventType,
                           std::span<const std::uint8_t> eventData, StatusInfo* status = nullptr);
ErrorCode sendSessionChange(std::u16string_view name, std::uint32_t eventType, std::uint32_t sessionId);

// Hands a power or session event to every running service without waiting
// for the handlers (as the system posts them); answers to how many services
// it went. Each service delivers or queues it as controlServiceEx would.
std::size_t broadcastPowerEvent(std::uint32_t eventType, std::span<const std::uint8_t> eventData);
std::size_t broadcastSessionChange(std::uint32_t eventType, std::uint32_t sessionId);

// A service that is not running reads as stopped (exit code 1067 when its
// process ended without reporting stopped).
ErrorCode queryServiceStatus(std::u16string_view name, StatusInfo* status);

// Waits until the service reaches `state` (0) or the time is up (258).
ErrorCode waitForServiceState(std::u16string_view name, std::uint32_t state, std::uint32_t timeoutMs);

// File that collects the service's standard output and error.
std::filesystem::path serviceLogPath(std::u16string_view name);

// ---- The service side ----------------------------------------------------

// The service's main; runs on a thread of its own. argv[0] is the service
// name unless the starter passed arguments of its own.
using ServiceMainFunction = std::function<void(const std::vector<std::u16string>& args)>;
// Extended control handler: answers 0 or an error (120: not handled).
using HandlerExFunction = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType,
                                            void* eventData, void* context);
// Plain control handler (control only).
using HandlerFunction = void (*)(std::uint32_t control);

// Opaque handle for status reports; 0 is no handle.
using StatusHandle = std::uintptr_t;

// Connects this process as the service `name` (it must have been started by
// startService), runs `main` on its own thread and the control handler on
// the calling thread. Returns 0 once the service reported stopped and its
// main returned; 1063 when this process was not started as that service.
ErrorCode startServiceDispatcher(std::u16string_view name, ServiceMainFunction main);

// Registers the control handler; 0 with lastError() 1060 when this process
// does not run the service `name` under the dispatcher.
StatusHandle registerServiceCtrlHandlerEx(std::u16string_view name, HandlerExFunction handler,
                                          void* context);
StatusHandle registerServiceCtrlHandler(std::u16string_view name, HandlerFunction handler);

// Reports the service's status; 6 for a bad handle, 87 for a bad state.
ErrorCode setServiceStatus(StatusHandle handle, const StatusInfo& status);

// Hands a power or session event that this process learned of itself (a
// power or session subscriber of its own) to its own dispatcher: the
// control handler gets it on the dispatcher's thread, in order with the
// other controls, once the service accepts it. 87 for another control or
// oversized data, 6 when this process runs no dispatcher.
ErrorCode queueOwnEvent(std::uint32_t control, std::uint32_t eventType, std::span<const std::uint8_t> eventData);

// Name of the service this process runs under the dispatcher (empty if none).
std::u16string currentServiceName();

}  // namespace plat::svc
