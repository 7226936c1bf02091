/*
 * Checks CPUID queries on the real processor and the decoding of family numbers from fixed
 * signatures. The hardware tests pin a query through a record given to SetProcessor and compare
 * the thread's affinity mask before and after. The family tests mostly use a fake reader with a
 * chosen EAX, which makes their results independent of the machine.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include "common/cpuid.h"

namespace {

struct ProcessorRecord {
  std::uint32_t index;
  std::uint32_t other;  // the reader looks at the first word only
};

// Reads the calling thread's mask, so a worker sees its own pinning. The indexes come out
// ascending, which lets two results be compared directly.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

TEST(Cpuid, VendorStringAndMaximumLeafArePlausible) {
  CPUID_win reader;
  EXPECT_TRUE(reader.IsAvailable());
  std::uint32_t regs[4] = {};
  ASSERT_TRUE(reader.Query(0, regs, false));
  EXPECT_GE(regs[0], 1u) << "leaf 1 exists on every x86 processor";
  const std::string vendor = cpuVendorString(reader);
  // Leaf 0 spreads the vendor over three registers of four bytes each.
  ASSERT_EQ(vendor.size(), 12u);
  for (char c : vendor) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c))) << vendor;
}

TEST(Cpuid, PinnedQueryRunsOnEachAllowedProcessorAndRestoresTheMask) {
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  std::set<std::uint32_t> apicIds;
  for (int cpu : cpus) {
    // A reader that took the second word for the index would ask for processor 0xFFFFFFFF and
    // fail.
    ProcessorRecord record{static_cast<std::uint32_t>(cpu), 0xFFFFFFFF};
    CPUID_win reader;
    EXPECT_EQ(reader.SetProcessor(&record), &record);
    std::uint32_t regs[4] = {};
    ASSERT_TRUE(reader.Query(1, regs, false)) << "cpu " << cpu;
    // The top byte of EBX in leaf 1 is the initial APIC id: 0x05100800 gives 5.
    apicIds.insert(regs[1] >> 24);
    EXPECT_EQ(allowedCpus(), cpus) << "the thread's mask is put back";
  }
  // The initial APIC id differs per logical processor: each query really
  // ran where it was pinned.
  if (cpus.size() <= 256) {
    // The id has 8 bits, so with more than 256 processors values would have to repeat.
    EXPECT_EQ(apicIds.size(), cpus.size());
  }
}

TEST(Cpuid, RestoresTheThreadsOwnMaskAndRefusesProcessorsOutsideIt) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  // The narrowed mask ends with this thread, so later tests keep the full one.
  std::thread worker([&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(cpus[0], &mine);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof mine, &mine), 0);

    ProcessorRecord inside{static_cast<std::uint32_t>(cpus[0]), 0};
    CPUID_win reader;
    reader.SetProcessor(&inside);
    std::uint32_t regs[4] = {};
    EXPECT_TRUE(reader.Query(0, regs, false));
    EXPECT_EQ(allowedCpus(), std::vector<int>{cpus[0]}) << "the thread's own mask, not the process's";

    // This processor exists but lies outside the thread's mask, so the query must refuse it
    // instead of widening the mask.
    ProcessorRecord outside{static_cast<std::uint32_t>(cpus[1]), 0};
    reader.SetProcessor(&outside);
    std::uint32_t untouched[4] = {1, 2, 3, 4};
    EXPECT_FALSE(reader.Query(0, untouched, false));
    EXPECT_EQ(untouched[0], 1u) << "no CPUID without the pinning";
    EXPECT_EQ(allowedCpus(), std::vector<int>{cpus[0]});
    EXPECT_TRUE(reader.Query(0, untouched, true)) << "noAffinity runs wherever the thread is";
  });
  worker.join();
}

TEST(Cpuid, IndexBeyondAnyMaskAnswersFalse) {
  // A default cpu_set_t covers 0 to 1023, so 1024 is the first index past it.
  for (std::uint32_t index : {1024u, 4096u, 100000u, 0xFFFFFFFFu}) {
    ProcessorRecord record{index, 0};
    CPUID_win reader;
    reader.SetProcessor(&record);
    std::uint32_t regs[4] = {7, 7, 7, 7};
    EXPECT_FALSE(reader.Query(0, regs, false)) << index;
    EXPECT_EQ(regs[0], 7u);
  }
  CPUID_win unpinned;
  EXPECT_EQ(unpinned.SetProcessor(nullptr), nullptr);
  std::uint32_t regs[4] = {};
  EXPECT_TRUE(unpinned.Query(0, regs, false));
}

// Fills the registers even when it answers false, so a caller that ignores the answer would see a
// plausible signature.
class FakeCpuid : public CPUID {
 public:
  FakeCpuid(bool ok, std::uint32_t eax) : ok_(ok), eax_(eax) {}
  const void* SetProcessor(const void* p) override { return p; }
  bool IsAvailable() override { return true; }
  bool Query(std::uint32_t leaf, std::uint32_t regs[4], bool) override {
    lastLeaf = leaf;
    regs[0] = eax_;
    regs[1] = regs[2] = regs[3] = 0;
    return ok_;
  }
  std::uint32_t lastLeaf = 0xFFFF;

 private:
  bool ok_;
  std::uint32_t eax_;
};

// Base family 15 has the extended field added: 0x00600F12 gives 15 + 6 = 21. Sums without a known
// family, such as 15 + 4 = 19, answer -1.
TEST(CpuFamily, BasePlusExtendedFamily) {
  const struct {
    std::uint32_t eax;
    std::int32_t family;
  } cases[] = {
      {0x000006F1, 6},  {0x00000F00, 15}, {0x00100F22, 16}, {0x00200F31, 17}, {0x00300F10, 18},
      {0x00500F20, 20}, {0x00600F12, 21}, {0x00700F01, 22}, {0x00400F00, -1},  // 19
      {0x00A00F11, -1}, {0x00000500, -1}, {0x00000000, -1}, {0x00800F00, -1},
      {0x00000700, -1},  // Intel-style family 7 without the extended field
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cpuFamilyFromSignature(c.eax), c.family) << std::hex << c.eax;
    FakeCpuid reader(true, c.eax);
    EXPECT_EQ(GetCpuFamily(reader), c.family);
    EXPECT_EQ(reader.lastLeaf, 1u);
  }
  // This signature would decode to 16, so Unknown can come only from the failed query.
  FakeCpuid failing(false, 0x00100F22);
  EXPECT_EQ(GetCpuFamily(failing), CPUFeatures::Unknown);
}

// Compares two routes to the answer instead of naming a family, so it holds on any processor.
TEST(CpuFamily, RealProcessorMapsConsistently) {
  CPUID_win reader;
  std::uint32_t regs[4] = {};
  ASSERT_TRUE(reader.Query(1, regs, true));
  EXPECT_EQ(GetCpuFamily(reader), cpuFamilyFromSignature(regs[0]));
}

}  // namespace
