#pragma once
// Reader of the engine status value that the engine keeps in the registry.
#include <cstdint>

// Reads `ServiceStatus` (a 4-byte DWORD under the engine key of the machine
// hive) into *value. False when the value is missing, of another type or
// size, or `value` is null; *value is then unchanged.
bool GetServiceStatusRegisteryCode(std::uint32_t* value);
