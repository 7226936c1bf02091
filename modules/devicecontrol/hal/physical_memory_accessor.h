#pragma once
// A physical-memory accessor over the platform's snapshot of physical memory
// (the ACPI tables of the chosen backend, laid out in memory).
#include "modules/devicecontrol/hal/accessor_kinds.h"
#include "platform/hw/acpi.h"

class PhysicalMemory_orv : public PhysicalMemoryAccessor {
 public:
  PhysicalMemory_orv() : memory_(plat::hw::PhysicalMemory::snapshot()) {}
  explicit PhysicalMemory_orv(plat::hw::PhysicalMemory memory) : memory_(std::move(memory)) {}

  PhysicalMemoryAccessor* Clone() const override { return new PhysicalMemory_orv(memory_); }
  bool ReadPhysical(std::uint32_t addressHigh, std::uint32_t addressLow, void* destination, std::uint32_t count,
                    std::uint32_t flag) override;
  // Physical memory is never written.
  bool WritePhysical(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t) override {
    return false;
  }
  bool SearchPhysical(std::uint32_t start, std::uint32_t length, const std::uint8_t* pattern,
                      std::uint32_t patternLength, std::uint32_t step, void* destination,
                      std::uint32_t destinationSize, std::uint32_t* found, std::uint32_t flag) override;

 private:
  plat::hw::PhysicalMemory memory_;
};
