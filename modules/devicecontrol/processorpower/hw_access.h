#pragma once
// Register access of the power-state library: a processor's MSRs and its
// node's northbridge configuration registers, through the SystemAccessor.
#include <cstdint>

#include "modules/devicecontrol/hal/system_accessor.h"

namespace pstate_hw {

struct Msr64 {
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  std::uint64_t value() const { return std::uint64_t(high) << 32 | low; }
};

// False (and 0) without an MSR accessor for the processor or when the read fails.
bool readMsr(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, Msr64& out,
             bool noAffinity = false);
bool writeMsr(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, Msr64 value,
              bool noAffinity = false);

// Function `fn` register `reg` of the processor's node (bus 0, device
// 0x18 + nodeId); registers from 0x100 on go through the segment forms.
// A failed read leaves `out` 0.
bool readNode(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t fn, std::uint32_t reg,
              std::uint32_t& out);
bool writeNode(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t fn, std::uint32_t reg,
               std::uint32_t value);
std::uint32_t nodeReg(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t fn, std::uint32_t reg);

// CPUID on the processor's own accessor; false (regs 0) without one.
bool cpuid(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t leaf, std::uint32_t regs[4]);
// ClassifyCpuModel on the processor's accessor; -1 without one.
std::int32_t modelClass(const SystemAccessor& sa, const ProcessorRecord& p);
// Low byte of CPUID 1 EBX is one of the brands whose voltages read 0.1 V lower.
bool brandVoltageOffset(const SystemAccessor& sa, const ProcessorRecord& p);
// CPUID 0x80000007 EDX says the processor can change P-states.
bool supportsPStates(const SystemAccessor& sa, const ProcessorRecord& p);

inline std::uint32_t bits(std::uint32_t v, unsigned hi, unsigned lo) {
  return (v >> lo) & ((hi - lo >= 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
}

inline constexpr std::uint32_t kPStateDefinition0 = 0xC0010064;
inline constexpr std::uint32_t kPStateControl = 0xC0010062;
inline constexpr std::uint32_t kPStateStatus = 0xC0010063;
inline constexpr std::uint32_t kFidVidControl = 0xC0010070;
inline constexpr std::uint32_t kFidVidStatus = 0xC0010071;
inline constexpr std::uint32_t kFidVidStatusArdo = 0xC0010042;
inline constexpr std::uint32_t kNbConfig = 0xC001001F;

}  // namespace pstate_hw
