#pragma once
// CPUID accessors for the topology and the per-processor maps: the real
// instruction, or the simulated processors' answers when the system root
// describes simulated processors.
#include <cstdint>
#include <memory>

#include "common/cpuid.h"

// CPUID answered by the simulated processors of the root, pinned the same
// way as the real one: with a processor set and noAffinity false, the
// calling thread is pinned to it for the query; a processor it may not run
// on answers false.
class CPUID_simulated : public CPUID {
 public:
  const void* SetProcessor(const void* processor) override {
    processor_ = processor;
    return processor_;
  }
  bool IsAvailable() override { return true; }
  bool Query(std::uint32_t leaf, std::uint32_t regs[4], bool noAffinity) override;

 private:
  const void* processor_ = nullptr;
};

// CPUID_win on real processors, CPUID_simulated on simulated ones.
std::unique_ptr<CPUID> MakeCpuidAccessor(const void* processor = nullptr);
