#pragma once
// Model-specific registers of one logical processor.
//
// Simulated: a table of values per processor under the root
// (root/hw/msr/<processor>); a register not in the table does not exist and
// is refused, as the processor refuses an unknown register.
// Real (only when the root chose it): /dev/cpu/<processor>/msr, which needs
// root and the msr kernel module.
#include <cstdint>
#include <optional>

#include "platform/core/errors.h"

namespace plat::hw {

ErrorCode readMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t* value);
ErrorCode writeMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t value);

// The simulated table, whatever backend the root chose.
ErrorCode setSimulatedMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t value);
ErrorCode removeSimulatedMsr(std::uint32_t processor, std::uint32_t msr);
std::optional<std::uint64_t> simulatedMsr(std::uint32_t processor, std::uint32_t msr);

namespace real {
// Read-only access to this machine's registers, whatever the root chose.
bool msrAvailable();
ErrorCode readMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t* value);
}  // namespace real

}  // namespace plat::hw
