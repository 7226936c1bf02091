#pragma once
// A simulated machine for the hardware access layer: processors with their
// APIC ids and CPUID answers, the northbridge configuration registers and
// the MSR the topology rules read.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modules/devicecontrol/hal/cpu_topology.h"

namespace haltest {

inline constexpr std::uint32_t kFamily06 = 0x00000600;
inline constexpr std::uint32_t kFamily0F = 0x00000F00;  // extended model in bits 19..16
inline constexpr std::uint32_t kFamily10 = 0x00100F00;
inline constexpr std::uint32_t kFamily11 = 0x00200F00;
inline constexpr std::uint32_t kFamilyUnknown = 0x00800F00;

struct Machine {
  std::uint32_t signature = kFamily10;  // CPUID 1 EAX on every processor
  std::vector<std::int32_t> apicIds;    // per logical index; -1: the process may not run there
  std::uint32_t coreCountEcx = 0;       // ECX of CPUID 0x80000008
  bool coreBitsLow = true;              // bit 54 of MSR 0xC001001F
  bool apicIds8Bits = false;            // bit 18 of F0x68
  std::map<std::uint32_t, std::uint32_t> f3e8;  // device -> function 3 register 0xE8
};

// Installs the machine in the current system root.
void install(const Machine& machine);

// "logical.apic.core ..." | "N<id>i<internal>{apic,...} ..." | "P<id>{node,...} ..." | complete
std::string describe(const CPUTopology& topology);

}  // namespace haltest
