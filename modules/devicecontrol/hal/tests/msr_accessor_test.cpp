/*
 * Tests register access through the driver on four simulated processors, and once on real
 * processors with a simulated register table. Each processor's register holds a value derived from
 * its number, so what a read returns shows where it ran. The fixture sets these values and the
 * matching records before each test, and the tests then check pinning, refusals, cloning and a
 * missing driver.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hw/backend.h"
#include "modules/devicecontrol/hal/msr_accessor.h"
#include "platform/hw/msr.h"
#include "platform/hw/processors.h"
#include "tests/support/temp_root.h"

namespace {

constexpr std::uint32_t kMsr = 0xC0010063;

// Four simulated processors, the register holding each one's own number.
class HalMsrFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Bit p of the mask stands for processor p, so 0b0111 lets the thread run on 0, 1 and 2.
    ASSERT_EQ(plat::hw::setSimulatedProcessors(4, 0b0111), plat::kErrorSuccess);  // 3 is out of reach
    for (std::uint32_t p = 0; p < 4; ++p) {
      // Processor 2 gets 0x0000010200000002: high half 0x102, low half 2. The halves differ, so
      // swapping them would fail the tests.
      ASSERT_EQ(plat::hw::setSimulatedMsr(p, kMsr, (std::uint64_t{0x100 + p} << 32) | p), plat::kErrorSuccess);
      records[p].logicalIndex = p;
      records[p].apicId = static_cast<std::int32_t>(p);
    }
  }
  tamrel::test::TempRoot root;
  ProcessorRecord records[4];
};

}  // namespace

TEST_F(HalMsrFixture, ReadAndWriteOnEachProcessor) {
  for (std::uint32_t p = 0; p < 3; ++p) {
    MSR_win_orvio msr(&records[p]);
    std::uint32_t high = 0, low = 0;
    ASSERT_TRUE(msr.Read(kMsr, &high, &low, 0, 0, false)) << p;
    EXPECT_EQ(low, p);
    EXPECT_EQ(high, 0x100 + p);
    // The thread starts on processor 0, so a pin left behind would show up here when p is 1 or 2.
    EXPECT_EQ(plat::hw::currentProcessor(), 0u) << "the pin outlived the access";
  }
  MSR_win_orvio msr2(&records[2]);
  ASSERT_TRUE(msr2.Write(kMsr, 0xAB, 0xCD, 0, 0, false));
  EXPECT_EQ(plat::hw::simulatedMsr(2, kMsr), std::optional<std::uint64_t>(0x000000AB000000CDull));
  // Processor 0, where the thread normally runs, keeps its starting value: the write did not land
  // there.
  EXPECT_EQ(plat::hw::simulatedMsr(0, kMsr), std::optional<std::uint64_t>(0x0000010000000000ull));
}

TEST_F(HalMsrFixture, NoAffinityAndNoProcessorRunWhereTheThreadIs) {
  MSR_win_orvio unpinned;
  MSR_win_orvio msr2(&records[2]);
  // Processor 1 is neither the starting processor 0 nor the 2 of msr2, so the low half tells which
  // of the three a read used.
  plat::hw::ThreadPin here(1);
  ASSERT_TRUE(here.ok());
  std::uint32_t high = 0, low = 0;
  ASSERT_TRUE(unpinned.Read(kMsr, &high, &low, 0, 0, false));
  EXPECT_EQ(low, 1u);
  ASSERT_TRUE(msr2.Read(kMsr, &high, &low, 0, 0, true));
  EXPECT_EQ(low, 1u);
  ASSERT_TRUE(msr2.Read(kMsr, &high, &low, 0, 0, false));
  EXPECT_EQ(low, 2u);
  // The pinned read went to processor 2 and must return the thread to 1, not to 0.
  EXPECT_EQ(plat::hw::currentProcessor(), 1u) << "the thread's own pin was not restored";
}

TEST_F(HalMsrFixture, RefusedAccessesAnswerFalse) {
  MSR_win_orvio msr0(&records[0]);
  // Starting from 7 proves that the failed read itself stored the zeros.
  std::uint32_t high = 7, low = 7;
  EXPECT_FALSE(msr0.Read(0xC0010099, &high, &low, 0, 0, false)) << "a register the processor lacks";
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(low, 0u);
  EXPECT_FALSE(msr0.Write(0xC0010099, 1, 1, 0, 0, false));
  // A refused write must not create the register either.
  EXPECT_FALSE(plat::hw::simulatedMsr(0, 0xC0010099).has_value());

  // Processor 3 cannot be reached: the access is not made on another one.
  MSR_win_orvio msr3(&records[3]);
  high = low = 7;
  EXPECT_FALSE(msr3.Read(kMsr, &high, &low, 0, 0, false));
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(low, 0u);
  EXPECT_FALSE(msr3.Write(kMsr, 5, 5, 0, 0, false));
  // Both the processor the thread was on and the one asked for keep their starting values, so the
  // write of 5 reached neither.
  EXPECT_EQ(plat::hw::simulatedMsr(0, kMsr), std::optional<std::uint64_t>(0x0000010000000000ull));
  EXPECT_EQ(plat::hw::simulatedMsr(3, kMsr), std::optional<std::uint64_t>(0x0000010300000003ull));
  EXPECT_FALSE(msr3.Reserved());
}

TEST_F(HalMsrFixture, CloneAndSetProcessor) {
  MSR_win_orvio msr(&records[1]);
  std::unique_ptr<MSR> clone(msr.Clone());
  // Processor() is not part of the MSR interface. The cast holds because this Clone creates an
  // MSR_win_orvio.
  EXPECT_EQ(static_cast<MSR_win_orvio*>(clone.get())->Processor(), &records[1]);
  std::uint32_t high = 0, low = 0;
  ASSERT_TRUE(clone->Read(kMsr, &high, &low, 0, 0, false));
  EXPECT_EQ(low, 1u);
  clone->SetProcessor(&records[2]);
  ASSERT_TRUE(clone->Read(kMsr, &high, &low, 0, 0, false));
  EXPECT_EQ(low, 2u);
  // Moving the clone to another record leaves the original on its own.
  EXPECT_EQ(msr.Processor(), &records[1]);
}

TEST(HalMsr, WithoutTheDriverConstructionThrows) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(plat::hw::setSimulatedDriverPresent(false), plat::kErrorSuccess);
  try {
    // No processor is needed here, since the constructors open the driver whether or not one is
    // given.
    MSR_win_orvio msr;
    FAIL() << "constructed without a driver";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ORV IO Driver failed to load.");
  }
}

// Real processors with the simulated register table: the pin really moves
// the thread, so each processor's own entry is read.
TEST(HalMsr, RealPinningReachesEachProcessor) {
  tamrel::test::TempRoot root;
  ASSERT_FALSE(plat::hw::simulatedProcessors());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  std::vector<ProcessorRecord> records;
  // Takes at most eight processors from the thread's own affinity mask; pinning to one outside it
  // could fail for reasons unrelated to this test.
  for (std::uint32_t cpu = 0; cpu < CPU_SETSIZE && records.size() < 8; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    // Processor 3, for example, gets 0x5003. The value fits in the low half, so the high half must
    // read as 0.
    ASSERT_EQ(plat::hw::setSimulatedMsr(cpu, kMsr, 0x5000 + cpu), plat::kErrorSuccess);
    records.push_back({cpu, static_cast<std::int32_t>(cpu), 0, nullptr});
  }
  ASSERT_FALSE(records.empty());
  for (const ProcessorRecord& record : records) {
    // The vector has stopped growing by now, so pointers to its records stay valid.
    MSR_win_orvio msr(&record);
    // High starts at 1 so that the expected 0 has to come from the read.
    std::uint32_t high = 1, low = 0;
    ASSERT_TRUE(msr.Read(kMsr, &high, &low, 0, 0, false)) << record.logicalIndex;
    EXPECT_EQ(low, 0x5000 + record.logicalIndex);
    EXPECT_EQ(high, 0u);
  }
}
