/*
 * Checks how the hardware layer chooses between simulated and real processors, and how thread
 * pinning and CPUID answers follow that choice. Once a simulated count is set, processorCount,
 * currentProcessor and cpuidHere answer for the simulated set until it is cleared or the Real
 * backend is chosen. ThreadPin works by scope: its constructor moves the calling thread and its
 * destructor puts the thread back, so nested pins unwind from the inside out. CPUID answers depend
 * on the pin, since cpuidHere uses the processor the thread is on.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/hw/backend.h"
#include "platform/hw/processors.h"
#include "tests/support/temp_root.h"

namespace hw = plat::hw;

TEST(HwBackend, SimulatedUnlessRealIsChosen) {
  tamrel::test::TempRoot root;
  EXPECT_EQ(hw::backend(), hw::Backend::Simulated);
  ASSERT_EQ(hw::setSimulatedProcessors(3), plat::kErrorSuccess);
  // The three simulated processors are set aside and not erased: once the backend goes back to
  // Simulated they count again without another setSimulatedProcessors call.
  ASSERT_EQ(hw::setBackend(hw::Backend::Real), plat::kErrorSuccess);
  EXPECT_EQ(hw::backend(), hw::Backend::Real);
  // Real registers go with the real processors only.
  EXPECT_FALSE(hw::simulatedProcessors());
  EXPECT_EQ(hw::processorCount(), static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  ASSERT_EQ(hw::setBackend(hw::Backend::Simulated), plat::kErrorSuccess);
  EXPECT_EQ(hw::backend(), hw::Backend::Simulated);
  EXPECT_TRUE(hw::simulatedProcessors());
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // backend() runs. Content that merely begins like a known word has to mean Simulated.
  std::ofstream(hw::hwDir() / "backend") << "REAL please\n";
  EXPECT_EQ(hw::backend(), hw::Backend::Simulated);
}

TEST(HwProcessors, SimulatedCountAndPinning) {
  tamrel::test::TempRoot root;
  // The backend is Simulated by default, yet without a processor count there is no simulated set.
  EXPECT_FALSE(hw::simulatedProcessors());
  EXPECT_EQ(hw::setSimulatedProcessors(0), plat::kErrorInvalidParameter);
  EXPECT_EQ(hw::setSimulatedProcessors(65), plat::kErrorInvalidParameter);
  // The mask has bits 0, 1 and 3: processor 2 belongs to the count of four but cannot be pinned
  // to.
  ASSERT_EQ(hw::setSimulatedProcessors(4, 0b1011), plat::kErrorSuccess);
  EXPECT_TRUE(hw::simulatedProcessors());
  EXPECT_EQ(hw::processorCount(), 4u);
  EXPECT_EQ(hw::currentProcessor(), 0u);
  {
    hw::ThreadPin pin(3);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(hw::currentProcessor(), 3u);
    {
      hw::ThreadPin inner(1);
      ASSERT_TRUE(inner.ok());
      EXPECT_EQ(hw::currentProcessor(), 1u);
      // Another thread is not moved by this one's pin.
      std::uint32_t seen = 99;
      // A thread without a pin of its own reports processor 0. The join makes reading the captured
      // variable afterwards well defined.
      std::thread([&] { seen = hw::currentProcessor(); }).join();
      EXPECT_EQ(seen, 0u);
    }
    EXPECT_EQ(hw::currentProcessor(), 3u);
    // 2 is missing from the mask, 4 is the first number past the count, and 64 and above would be
    // invalid shift counts on a 64-bit word. Each failed pin is destroyed before the next round,
    // so these checks also show that its destructor moves nothing.
    for (std::uint32_t refused : {2u, 4u, 63u, 64u, 1000u}) {
      hw::ThreadPin bad(refused);
      EXPECT_FALSE(bad.ok()) << refused;
      EXPECT_EQ(hw::currentProcessor(), 3u) << "a failed pin moved the thread";
    }
  }
  EXPECT_EQ(hw::currentProcessor(), 0u);
  ASSERT_EQ(hw::clearSimulatedProcessors(), plat::kErrorSuccess);
  EXPECT_FALSE(hw::simulatedProcessors());
}

TEST(HwProcessors, SimulatedCpuidAnswersPerProcessor) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(hw::setSimulatedProcessors(2), plat::kErrorSuccess);
  const std::uint32_t p0[4] = {0x100F42, 0x00000800, 1, 2};
  const std::uint32_t p1[4] = {0x100F42, 0x01000800, 3, 4};
  const std::uint32_t replaced[4] = {0x100F43, 0x01000800, 5, 6};
  ASSERT_EQ(hw::setSimulatedCpuid(0, 1, p0), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedCpuid(1, 1, p1), plat::kErrorSuccess);
  // Setting the same leaf again replaces the whole answer; registers 0 and 3 are compared below
  // because they differ between p1 and the replacement.
  ASSERT_EQ(hw::setSimulatedCpuid(1, 1, replaced), plat::kErrorSuccess);
  std::uint32_t regs[4] = {};
  // No pin is held yet, so the answer is the one of processor 0.
  ASSERT_TRUE(hw::cpuidHere(1, regs));
  EXPECT_EQ(regs[1], p0[1]);
  EXPECT_FALSE(hw::cpuidHere(0x80000008u, regs)) << "a leaf that was not set";
  hw::ThreadPin pin(1);
  ASSERT_TRUE(pin.ok());
  ASSERT_TRUE(hw::cpuidHere(1, regs));
  EXPECT_EQ(regs[0], replaced[0]);
  EXPECT_EQ(regs[3], replaced[3]);
}

// Real processors: the pin moves the thread there and restores its affinity.
TEST(HwProcessors, RealPinningMovesTheThread) {
  tamrel::test::TempRoot root;
  ASSERT_FALSE(hw::simulatedProcessors());
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  int tried = 0;
  for (std::uint32_t cpu = 0; cpu < CPU_SETSIZE && tried < 4; ++cpu) {
    // A processor outside the thread's affinity has to be refused; a pin must not widen the set
    // the thread was given.
    if (!CPU_ISSET(cpu, &before)) {
      hw::ThreadPin refused(cpu);
      EXPECT_FALSE(refused.ok()) << cpu;
      continue;
    }
    ++tried;
    {
      // The inner scope ends the pin before the affinity is read again, so the comparison sees
      // what the destructor restored.
      hw::ThreadPin pin(cpu);
      ASSERT_TRUE(pin.ok()) << cpu;
      EXPECT_EQ(hw::currentProcessor(), cpu);
    }
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
  }
  EXPECT_GT(tried, 0);
  hw::ThreadPin outside(100000);
  EXPECT_FALSE(outside.ok());
  EXPECT_GE(hw::processorCount(), 1u);
}
