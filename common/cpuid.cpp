/*
 * Runs the CPUID instruction on the calling thread and turns its registers into a family number or
 * a vendor text. SetProcessor stores only a pointer; Query reads the processor index through it at
 * each pinned call, so the caller's record must still exist then. The family and vendor helpers
 * call Query with pinning allowed. On a processor without CPUID, CPUID_win::Query returns false,
 * and the helpers answer Unknown and an empty string.
 */
#include "common/cpuid.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TAMREL_HAVE_CPUID 1
#endif

#ifdef TAMREL_HAVE_CPUID
namespace {

// A dynamically sized CPU set: machines may have more processors than the
// fixed cpu_set_t holds.
class CpuSet {
 public:
  // CPU_ALLOC can fail and leave the mask null, so valid() must be checked before the set is used.
  explicit CpuSet(std::size_t count) : count_(count), set_(CPU_ALLOC(count)), bytes_(CPU_ALLOC_SIZE(count)) {
    if (set_ != nullptr) CPU_ZERO_S(bytes_, set_);
  }
  ~CpuSet() {
    if (set_ != nullptr) CPU_FREE(set_);
  }
  CpuSet(const CpuSet&) = delete;
  CpuSet& operator=(const CpuSet&) = delete;

  bool valid() const { return set_ != nullptr; }
  std::size_t count() const { return count_; }
  std::size_t bytes() const { return bytes_; }
  cpu_set_t* get() { return set_; }
  bool has(std::size_t cpu) const { return cpu < count_ && CPU_ISSET_S(cpu, bytes_, set_); }
  void add(std::size_t cpu) { CPU_SET_S(cpu, bytes_, set_); }

 private:
  std::size_t count_;
  cpu_set_t* set_;
  std::size_t bytes_;
};

// The calling thread's current affinity, in a set large enough for the kernel.
std::unique_ptr<CpuSet> currentAffinity() {
  long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  std::size_t count = configured > CPU_SETSIZE ? static_cast<std::size_t>(configured) : CPU_SETSIZE;
  // The call refuses a mask smaller than the kernel's with EINVAL, so the size doubles for up to
  // eight tries: from 1024 processors that reaches 131072.
  for (int attempt = 0; attempt < 8; ++attempt, count *= 2) {
    auto set = std::make_unique<CpuSet>(count);
    if (!set->valid()) return nullptr;
    const int rc = ::pthread_getaffinity_np(::pthread_self(), set->bytes(), set->get());
    if (rc == 0) return set;
    if (rc != EINVAL) return nullptr;  // EINVAL: the kernel's mask is larger
  }
  return nullptr;
}

void executeCpuid(std::uint32_t leaf, std::uint32_t regs[4]) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
}

}  // namespace
#endif

const void* CPUID_win::SetProcessor(const void* processor) {
  processor_ = processor;
  return processor_;
}

bool CPUID_win::Query(std::uint32_t leaf, std::uint32_t regs[4], bool noAffinity) {
#ifndef TAMREL_HAVE_CPUID
  (void)leaf;
  (void)regs;
  (void)noAffinity;
  return false;
#else
  if (regs == nullptr) return false;
  std::unique_ptr<CpuSet> previous;
  if (processor_ != nullptr && !noAffinity) {
    std::uint32_t index = 0;
    // memcpy reads the index without demanding any alignment of the caller's record.
    std::memcpy(&index, processor_, sizeof index);
    previous = currentAffinity();
    if (!previous || !previous->has(index)) return false;
    // The new mask takes the size that worked for the old one, and index was checked against it,
    // so add stays inside the allocation.
    CpuSet pinned(previous->count());
    if (!pinned.valid()) return false;
    pinned.add(index);
    if (::pthread_setaffinity_np(::pthread_self(), pinned.bytes(), pinned.get()) != 0) return false;
  }
  executeCpuid(leaf, regs);
  if (previous) ::pthread_setaffinity_np(::pthread_self(), previous->bytes(), previous->get());
  return true;
#endif
}

CPUFeatures::Family cpuFamilyFromSignature(std::uint32_t eax) {
  // EAX 0x00600F12 gives 6 + 15 = 21, Family15, while 0x00800F12 gives 8 + 15 = 23, which is not
  // listed and becomes Unknown.
  const std::int32_t family = static_cast<std::int32_t>(((eax >> 20) & 0xFF) + ((eax >> 8) & 0xF));
  switch (family) {
    case 6:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
    case 22:
      return static_cast<CPUFeatures::Family>(family);
    default:
      return CPUFeatures::Unknown;
  }
}

CPUFeatures::Family GetCpuFamily(CPUID& reader) {
  std::uint32_t regs[4] = {};
  if (!reader.Query(1, regs, false)) return CPUFeatures::Unknown;
  return cpuFamilyFromSignature(regs[0]);
}

std::string cpuVendorString(CPUID& reader) {
  std::uint32_t regs[4] = {};
  if (!reader.Query(0, regs, false)) return {};
  char text[12];
  std::memcpy(text, &regs[1], 4);
  std::memcpy(text + 4, &regs[3], 4);
  std::memcpy(text + 8, &regs[2], 4);
  // The registers hold no terminating zero, so the length is passed explicitly.
  return std::string(text, sizeof text);
}
