#pragma once
// Starting and stopping the engine service through the service manager.
#include <string_view>

// The engine's service name.
inline constexpr std::u16string_view kEngineServiceName = u"ORV TamrelUtility Service";

// Starts the engine service with the arguments "ORV TamrelUtility Service"
// and "-start"; does not wait for it to run. Answers 0 started, -1 the
// service manager cannot be opened, -2 the service cannot be opened, -3 the
// start request failed. On failure plat::lastError() holds the error code.
int StartEngineService();

// Sends the engine service a stop; does not wait for the stopped state.
// Answers 0 the stop was accepted, -1 and -2 as above, -3 the stop request
// failed (also when the service is not running or already stopping).
int StopEngineService();
