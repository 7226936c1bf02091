#pragma once
// Processor identification: CPUID executed on the calling thread, optionally
// pinned to one logical processor for the duration of the instruction.
#include <cstdint>
#include <string>

class CPUID {
 public:
  CPUID() = default;
  virtual ~CPUID() = default;
  // `processor` points at a record whose first 32-bit word is a logical
  // processor index; the caller owns it. Null: run wherever the thread is.
  virtual const void* SetProcessor(const void* processor) = 0;
  virtual bool IsAvailable() = 0;
  // regs receive EAX, EBX, ECX, EDX of CPUID(leaf, sub-leaf 0).
  virtual bool Query(std::uint32_t leaf, std::uint32_t regs[4], bool noAffinity) = 0;
};

class CPUID_win : public CPUID {
 public:
  const void* SetProcessor(const void* processor) override;
  bool IsAvailable() override { return true; }
  // With a processor set and noAffinity false, the thread is pinned to that
  // processor and its own previous affinity is restored afterwards. An index
  // outside the thread's allowed processors answers false without CPUID.
  bool Query(std::uint32_t leaf, std::uint32_t regs[4], bool noAffinity) override;

  const void* processor() const { return processor_; }

 private:
  const void* processor_ = nullptr;
};

struct CPUFeatures {
  enum Family : std::int32_t {
    Unknown = -1,
    Family06 = 6,
    Family0F = 15,
    Family10 = 16,
    Family11 = 17,
    Family12 = 18,
    Family14 = 20,
    Family15 = 21,
    Family16 = 22,
  };
};

// Base family (EAX bits 8..11) plus extended family (bits 20..27) of leaf 1,
// when it is one of the known families; Unknown otherwise or when CPUID fails.
CPUFeatures::Family GetCpuFamily(CPUID& reader);
// The same mapping on an EAX value of leaf 1.
CPUFeatures::Family cpuFamilyFromSignature(std::uint32_t eax);

// The twelve vendor characters of leaf 0 (EBX, EDX, ECX); empty on failure.
std::string cpuVendorString(CPUID& reader);
