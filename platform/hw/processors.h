#pragma once
// Logical processors: how many there are, which of them the process may run
// on, pinning the calling thread to one of them, and the processor the
// thread runs on now.
//
// A root may describe a simulated set of processors (root/hw/processors);
// then count, pinning, the current processor and CPUID answers all come
// from that description, so a test can model any topology on any machine.
// Without it, or when the root chose the real backend, the real processors
// are used (CPUID is the real instruction).
#include <cstdint>
#include <optional>

#include "platform/core/errors.h"

namespace plat::hw {

// Whether the root describes simulated processors.
bool simulatedProcessors();
// Describes `count` simulated processors (1..64), of which the process may
// run on those whose bit is set in `allowedMask`.
ErrorCode setSimulatedProcessors(std::uint32_t count, std::uint64_t allowedMask = ~std::uint64_t{0});
// Back to the real processors; forgets the simulated CPUID answers.
ErrorCode clearSimulatedProcessors();

// The number of logical processors of the machine.
std::uint32_t processorCount();

// Pins the calling thread to one logical processor for the life of the
// object and restores the thread's previous affinity afterwards. Pinning
// fails for a processor the process may not run on; ok() tells.
class ThreadPin {
 public:
  explicit ThreadPin(std::uint32_t logicalIndex);
  ~ThreadPin();
  ThreadPin(const ThreadPin&) = delete;
  ThreadPin& operator=(const ThreadPin&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  bool simulated_ = false;
  std::optional<std::uint32_t> previousSimulated_;
  void* previousReal_ = nullptr;  // a cpu set owned by this object
  std::size_t realBytes_ = 0;
};

// The logical processor the calling thread runs on. Simulated: the one it is
// pinned to, else processor 0.
std::uint32_t currentProcessor();

// Simulated CPUID: the answer of `leaf` (sub-leaf 0) on one processor.
ErrorCode setSimulatedCpuid(std::uint32_t processor, std::uint32_t leaf, const std::uint32_t regs[4]);
// CPUID on the calling thread's current processor: the simulated answer when
// the root describes simulated processors (false when that leaf was not
// set), else the real instruction.
bool cpuidHere(std::uint32_t leaf, std::uint32_t regs[4]);

}  // namespace plat::hw
