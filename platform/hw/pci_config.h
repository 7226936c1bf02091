#pragma once
// PCI configuration space by bus, device and function (segment 0).
//
// Both backends keep one "config" file per function in a sysfs-like tree:
// real (only when the root chose it) /sys/bus/pci/devices/0000:BB:DD.F/config,
// simulated root/hw/pci/devices/0000:BB:DD.F/config, which tests fill.
// A function without a file does not exist; bytes past the end of its file
// cannot be read (sysfs gives unprivileged readers only the header).
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/core/errors.h"

namespace plat::hw {

inline constexpr std::uint32_t kPciConfigSpaceMax = 4096;

ErrorCode readPciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                        std::span<std::uint8_t> out);
ErrorCode writePciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                         std::span<const std::uint8_t> data);

// The simulated functions, whatever backend the root chose. `space` is the
// whole configuration space (at most 4096 bytes).
ErrorCode setSimulatedPciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                std::span<const std::uint8_t> space);
ErrorCode removeSimulatedPciFunction(std::uint32_t bus, std::uint32_t device, std::uint32_t function);

// "0000:BB:DD.F", the sysfs name of a function.
std::string pciFunctionName(std::uint32_t bus, std::uint32_t device, std::uint32_t function);

namespace real {
// Read-only access to this machine's configuration spaces, whatever the root chose.
std::filesystem::path pciDevicesDir();
ErrorCode readPciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                        std::span<std::uint8_t> out);
}  // namespace real

}  // namespace plat::hw
