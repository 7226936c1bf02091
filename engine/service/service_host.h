#pragma once
// The engine program's host: the status reports to the service layer, the
// control handler, the engine status value in the registry with crash
// detection and the recovery wait, the single-instance guard, and ServiceMain
// with its start-up and shutdown order.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ipc/object_name.h"
#include "platform/service/service_control.h"

namespace engine::host {

inline constexpr std::u16string_view kServiceName = u"ORV TamrelUtility Service";
inline constexpr std::u16string_view kServiceDisplayName = u"ORV Tamrel Utility 2.0 Service";
inline constexpr std::u16string_view kServiceDescription = u"Provides Tamrel Utility 2.0 Functionality";
inline constexpr std::u16string_view kEngineReadyEventName = u"Global\\TamrelUtility2GlobalSyncEvent";
inline constexpr std::u16string_view kResumeEventName = u"Global\\TamrelUtility2ResumeSyncEvent";
// Held only by a running engine (a crash releases it); clients never open it.
inline constexpr std::u16string_view kInstanceMutexName = u"Global\\TamrelUtility2InstanceMutex";

// Values of ServiceStatus.
inline constexpr std::uint32_t SERVICE_STATUS_RUNNING = 0;
inline constexpr std::uint32_t SERVICE_STATUS_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_STATUS_RECOVERY = 3;
inline constexpr std::uint32_t SERVICE_STATUS_UNSUPPORTED_CPU = 4;
inline constexpr std::uint32_t SERVICE_STATUS_INIT_FAILED = 5;

// The exit code a failed start reports with SERVICE_STOPPED.
inline constexpr std::uint32_t kStartFailedExitCode = 21;
inline constexpr std::uint32_t kPendingWaitHint = 3000;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kSessionLogon = 5;

// Where power and session events go: the engine's power events unless a
// test replaces them (an empty member does nothing; registration succeeds).
struct EventHooks {
  std::function<bool(plat::svc::StatusHandle)> subscribeToSessionNotifications;
  std::function<bool(plat::svc::StatusHandle)> registerForPowerNotifications;
  std::function<bool(plat::svc::StatusHandle)> unregisterFromPowerNotifications;
  std::function<void(std::uint32_t eventType, std::uint32_t sessionId)> sessionNotification;
  std::function<void(std::uint32_t eventType, void* eventData)> powerEvent;
};

// Set before ServiceMain.
void SetEventHooks(EventHooks hooks);
void SetConsoleMode(bool console);
bool IsConsoleMode();
// The program's full path, its folder, and its version words.
void SetProgramLocation(const std::filesystem::path& program);
const std::filesystem::path& ProgramPath();
const std::filesystem::path& ProgramFolder();
std::array<std::int32_t, 4> EngineVersion();
void SetEngineVersion(std::array<std::int32_t, 4> version);

bool SetServiceStatusRegistryCode(std::uint32_t value);
// The access of the engine's global objects: every local user may open them.
bool CreateMyDACL(plat::ObjectAccess* access);
// 0: this is the only engine, and the engine-ready event is held; -1 otherwise.
int CheckSingleInstance();
// Releases what CheckSingleInstance took.
void CloseEngineReadyEvent();

bool ReportStatusToSCMgr(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t waitHint);
std::uint32_t HandlerEx(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);
void ServiceMain(int argc, char16_t** argv);

// The exit code of the process after ServiceMain returned: 0, or -1 when the
// start-up failed.
int ServiceMainResult();

// Read by tests through the log and the registry; also used by the program.
bool ReadEngineDword(std::u16string_view name, std::uint32_t* value);
bool WriteLastTuneStatus(std::uint32_t value);

// Family 10h model 0Ah only; -1 elsewhere.
int WriteProcessorIdleThresholds();

}  // namespace engine::host
