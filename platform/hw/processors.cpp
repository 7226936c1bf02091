/*
 * Answers processor count, current processor and CPUID, and pins threads, from a description in
 * the root when one is usable and from the operating system otherwise. The description is read
 * again on each query, so a change takes effect at once. A simulated pin is just a thread-local
 * index that currentProcessor() returns and cpuidHere() uses to choose the answer file; a real pin
 * changes the thread's affinity. To ask about a particular processor, hold a ThreadPin whose ok()
 * is true while making the query.
 */
#include "platform/hw/processors.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/hw/backend.h"
#include "platform/hw/hw_store.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define TAMREL_HW_HAVE_CPUID 1
#endif

namespace fs = std::filesystem;

namespace plat::hw {
namespace {

// Bit i of `allowed` stands for processor i, which is why the count is limited to 64.
struct SimulatedSet {
  std::uint32_t count = 0;
  std::uint64_t allowed = 0;
};

// Each thread has its own simulated pin; empty means unpinned.
thread_local std::optional<std::uint32_t> tPinned;

std::optional<SimulatedSet> readSimulatedSet() {
  // Real registers are only ever reached on the real processors: a simulated
  // pin would send the access to another processor than the one named.
  if (backend() == Backend::Real) return std::nullopt;
  auto text = detail::readWholeFile(hwDir() / "processors");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  SimulatedSet set;
  std::string word, value;
  bool haveCount = false;
  // A description without an "allowed" entry permits all its processors.
  set.allowed = ~std::uint64_t{0};
  while (in >> word >> value) {
    auto number = detail::parseHex(value);
    // One unreadable number rejects the whole description, and the callers then use the real
    // processors.
    if (!number) return std::nullopt;
    if (word == "count") {
      set.count = static_cast<std::uint32_t>(*number);
      haveCount = true;
    } else if (word == "allowed") {
      set.allowed = *number;
    }
  }
  if (!haveCount || set.count == 0 || set.count > 64) return std::nullopt;
  // Clears bits beyond the count: with 4 processors, a mask of 0xFF becomes 0x0F. A count of 64
  // skips this, since shifting a 64-bit value by 64 is undefined.
  if (set.count < 64) set.allowed &= (std::uint64_t{1} << set.count) - 1;
  return set;
}

fs::path cpuidFile(std::uint32_t processor) { return hwDir() / "cpuid" / std::to_string(processor); }

// The real affinity of the calling thread in a set large enough for the kernel.
cpu_set_t* realAffinity(std::size_t* count, std::size_t* bytes) {
  long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  std::size_t n = configured > CPU_SETSIZE ? static_cast<std::size_t>(configured) : CPU_SETSIZE;
  // EINVAL means the set is smaller than the kernel's mask, so the size doubles, for at most eight
  // attempts; other errors end the search. On success the caller owns the set and must release it
  // with CPU_FREE.
  for (int attempt = 0; attempt < 8; ++attempt, n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return nullptr;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = ::pthread_getaffinity_np(::pthread_self(), size, set);
    if (rc == 0) {
      *count = n;
      *bytes = size;
      return set;
    }
    CPU_FREE(set);
    if (rc != EINVAL) return nullptr;
  }
  return nullptr;
}

}  // namespace

bool simulatedProcessors() { return readSimulatedSet().has_value(); }

ErrorCode setSimulatedProcessors(std::uint32_t count, std::uint64_t allowedMask) {
  if (count == 0 || count > 64) return kErrorInvalidParameter;
  std::ostringstream out;
  // The count is written in hex too, as readSimulatedSet() expects: 16 processors give "count 10".
  out << "count " << std::hex << count << "\nallowed " << allowedMask << "\n";
  detail::StoreLock lock;
  return detail::replaceFile(hwDir() / "processors", out.str());
}

ErrorCode clearSimulatedProcessors() {
  detail::StoreLock lock;
  std::error_code ec;
  fs::remove(hwDir() / "processors", ec);
  fs::remove_all(hwDir() / "cpuid", ec);
  return ec ? kErrorAccessDenied : kErrorSuccess;
}

std::uint32_t processorCount() {
  if (auto set = readSimulatedSet()) return set->count;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

// ok_ is set only once the pin has taken effect, so the early returns leave the destructor nothing
// to undo.
ThreadPin::ThreadPin(std::uint32_t logicalIndex) {
  if (auto set = readSimulatedSet()) {
    simulated_ = true;
    if (logicalIndex >= set->count || logicalIndex >= 64 || !((set->allowed >> logicalIndex) & 1)) return;
    // Keeping the previous pin allows nesting: with 5 pinned inside 2, the inner destructor
    // restores 2. Pins must therefore end in reverse order, on the thread that made them.
    previousSimulated_ = tPinned;
    tPinned = logicalIndex;
    ok_ = true;
    return;
  }
  std::size_t count = 0;
  cpu_set_t* previous = realAffinity(&count, &realBytes_);
  if (previous == nullptr) return;
  // The index is checked against the set's size before its bit is read. The set is the thread's
  // current affinity, so inside another real pin only that same processor is accepted.
  if (logicalIndex >= count || !CPU_ISSET_S(logicalIndex, realBytes_, previous)) {
    CPU_FREE(previous);
    return;
  }
  cpu_set_t* pinned = CPU_ALLOC(count);
  if (pinned == nullptr) {
    CPU_FREE(previous);
    return;
  }
  // CPU_ALLOC does not clear the memory, and stray bits would permit other processors.
  CPU_ZERO_S(realBytes_, pinned);
  CPU_SET_S(logicalIndex, realBytes_, pinned);
  const int rc = ::pthread_setaffinity_np(::pthread_self(), realBytes_, pinned);
  CPU_FREE(pinned);
  if (rc != 0) {
    CPU_FREE(previous);
    return;
  }
  // Ownership passes to the object; the destructor restores this set and frees it.
  previousReal_ = previous;
  ok_ = true;
}

ThreadPin::~ThreadPin() {
  if (!ok_) return;
  if (simulated_) {
    tPinned = previousSimulated_;
    return;
  }
  auto* previous = static_cast<cpu_set_t*>(previousReal_);
  ::pthread_setaffinity_np(::pthread_self(), realBytes_, previous);
  CPU_FREE(previous);
}

std::uint32_t currentProcessor() {
  if (simulatedProcessors()) return tPinned.value_or(0);
  // Without a pin the scheduler may move the thread right after this answer.
  const int cpu = ::sched_getcpu();
  return cpu >= 0 ? static_cast<std::uint32_t>(cpu) : 0;
}

ErrorCode setSimulatedCpuid(std::uint32_t processor, std::uint32_t leaf, const std::uint32_t regs[4]) {
  if (regs == nullptr || processor >= 64) return kErrorInvalidParameter;
  detail::StoreLock lock;
  const fs::path file = cpuidFile(processor);
  std::string kept;
  if (auto text = detail::readWholeFile(file)) {
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string first;
      fields >> first;
      auto number = detail::parseHex(first);
      // Drops the leaf's earlier line, so the one appended below is its single answer. Lines whose
      // first word does not parse are dropped as well.
      if (number && *number != leaf) kept += line + "\n";
    }
  }
  std::ostringstream out;
  out << std::hex << leaf << ' ' << regs[0] << ' ' << regs[1] << ' ' << regs[2] << ' ' << regs[3] << '\n';
  return detail::replaceFile(file, kept + out.str());
}

bool cpuidHere(std::uint32_t leaf, std::uint32_t regs[4]) {
  if (regs == nullptr) return false;
  if (simulatedProcessors()) {
    auto text = detail::readWholeFile(cpuidFile(currentProcessor()));
    if (!text) return false;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string words[5];
      for (auto& w : words) fields >> w;
      auto key = detail::parseHex(words[0]);
      if (!key || *key != leaf) continue;
      // Collected here first, so a bad word leaves the caller's registers unchanged.
      std::uint32_t values[4];
      for (int i = 0; i < 4; ++i) {
        auto v = detail::parseHex(words[i + 1]);
        if (!v || *v > 0xFFFFFFFFu) return false;
        values[i] = static_cast<std::uint32_t>(*v);
      }
      std::memcpy(regs, values, sizeof values);
      return true;
    }
    return false;
  }
#ifdef TAMREL_HW_HAVE_CPUID
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Sub-leaf 0 is passed explicitly because some leaves take ECX as input.
  __cpuid_count(leaf, 0, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
  return true;
#else
  (void)leaf;
  return false;
#endif
}

}  // namespace plat::hw
