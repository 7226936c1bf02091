#pragma once
// Accessor kinds that the per-processor maps hold besides MSR and CPUID.
#include <cstdint>

// Physical memory, read-only here. The ACPI table reader uses ReadPhysical
// and SearchPhysical.
class PhysicalMemoryAccessor {
 public:
  virtual ~PhysicalMemoryAccessor() = default;
  virtual PhysicalMemoryAccessor* Clone() const = 0;
  // Copies `count` bytes from the address (high and low halves) into
  // `destination`; bytes that cannot be read are given as 0 and the answer is false.
  virtual bool ReadPhysical(std::uint32_t addressHigh, std::uint32_t addressLow, void* destination,
                            std::uint32_t count, std::uint32_t flag) = 0;
  virtual bool WritePhysical(std::uint32_t addressHigh, std::uint32_t addressLow, const void* source,
                             std::uint32_t count, std::uint32_t flag) = 0;
  // True when `pattern` lies at start + k * step within `length` bytes from
  // start: the first such address goes to *found and `destinationSize` bytes
  // from there into `destination`.
  virtual bool SearchPhysical(std::uint32_t start, std::uint32_t length, const std::uint8_t* pattern,
                              std::uint32_t patternLength, std::uint32_t step, void* destination,
                              std::uint32_t destinationSize, std::uint32_t* found, std::uint32_t flag) = 0;
};

// Frequency and voltage transitions of one processor.
class FidVidAccessor {
 public:
  virtual ~FidVidAccessor() = default;
  virtual FidVidAccessor* Clone() const = 0;
  // Moves the processor to `fid` and `vid` using a transition parameter
  // block; true when it runs at them.
  virtual bool Transition(std::uint8_t fid, std::uint8_t vid, const void* parameters, std::uint32_t flags) = 0;
};

// Kinds this system neither makes nor looks up.
class OtherAccessor {
 public:
  virtual ~OtherAccessor() = default;
};
