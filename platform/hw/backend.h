#pragma once
// Which hardware the hardware facilities reach: the simulated machine kept
// under the system root, or this machine's real registers. The choice is a
// setting of the root, so every process of one root sees the same hardware.
#include <filesystem>

#include "platform/core/errors.h"

namespace plat::hw {

enum class Backend { Simulated, Real };

// root/hw/backend holds "real" or "simulated"; missing or anything else is
// Simulated. Real is never a default: it has to be chosen.
Backend backend();
ErrorCode setBackend(Backend backend);

// root/hw: the simulated hardware state (created on first use).
std::filesystem::path hwDir();

// Whether the simulated hardware I/O driver is installed (default yes);
// a root can remove it to model a machine without the driver.
bool simulatedDriverPresent();
ErrorCode setSimulatedDriverPresent(bool present);

}  // namespace plat::hw
