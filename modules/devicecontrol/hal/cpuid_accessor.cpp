/*
 * Answers CPUID queries on the processor a record names, and chooses between simulated and real
 * answers once, when the accessor is made.
 */
#include "modules/devicecontrol/hal/cpuid_accessor.h"

#include <cstring>
#include <optional>

#include "platform/hw/processors.h"

bool CPUID_simulated::Query(std::uint32_t leaf, std::uint32_t regs[4], bool noAffinity) {
  if (regs == nullptr) return false;
  std::optional<plat::hw::ThreadPin> pin;
  if (processor_ != nullptr && !noAffinity) {
    std::uint32_t index = 0;
    // The pointer is untyped, so the index is copied from its first four bytes, where
    // ProcessorRecord keeps logicalIndex.
    std::memcpy(&index, processor_, sizeof index);
    pin.emplace(index);
    if (!pin->ok()) return false;
  }
  return plat::hw::cpuidHere(leaf, regs);
}

std::unique_ptr<CPUID> MakeCpuidAccessor(const void* processor) {
  std::unique_ptr<CPUID> cpuid;
  if (plat::hw::simulatedProcessors()) cpuid = std::make_unique<CPUID_simulated>();
  else cpuid = std::make_unique<CPUID_win>();
  cpuid->SetProcessor(processor);
  return cpuid;
}
