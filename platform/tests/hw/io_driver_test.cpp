/*
 * Exercises the driver's request interface against simulated hardware: opening it by interface
 * class, reading and writing MSRs, and reading PCI configuration space. Each test first sets up
 * simulated state under a TempRoot, then opens the driver and passes byte buffers to control.
 * Replies come back in the same buffer, so a request has to be rebuilt or copied before it is used
 * again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hw/backend.h"
#include "platform/hw/io_driver.h"
#include "platform/hw/msr.h"
#include "platform/hw/pci_config.h"
#include "platform/hw/processors.h"
#include "tests/support/temp_root.h"

namespace hw = plat::hw;

namespace {

// Lays out the 12-byte MSR request: the register number at byte 0, the low half of the value at 4
// and the high half at 8. A read fills in the two halves.
std::vector<std::uint8_t> msrRequest(std::uint32_t msr, std::uint32_t low, std::uint32_t high) {
  std::vector<std::uint8_t> b(12);
  std::memcpy(b.data(), &msr, 4);
  std::memcpy(b.data() + 4, &low, 4);
  std::memcpy(b.data() + 8, &high, 4);
  return b;
}

std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

TEST(HwIoDriver, OpensOnlyItsOwnClassAndOnlyWhenPresent) {
  tamrel::test::TempRoot root;
  // Starting from a nonzero value proves that a successful open writes the error code.
  plat::ErrorCode error = 1;
  EXPECT_NE(hw::IoDriver::open(hw::ioDriverInterfaceClass(), &error), nullptr);
  EXPECT_EQ(error, plat::kErrorSuccess);
  EXPECT_EQ(guidToString(hw::ioDriverInterfaceClass()), "{1E54ECE4-34E9-4761-B176-0E98C94784B2}");
  GUID other = hw::ioDriverInterfaceClass();
  // One flipped bit is enough to make it a different class. An absent driver gives the same error
  // as an unknown class.
  other.Data1 ^= 1;
  EXPECT_EQ(hw::IoDriver::open(other, &error), nullptr);
  EXPECT_EQ(error, plat::kErrorNoMoreItems);
  ASSERT_EQ(hw::setSimulatedDriverPresent(false), plat::kErrorSuccess);
  EXPECT_EQ(hw::IoDriver::open(hw::ioDriverInterfaceClass(), &error), nullptr);
  EXPECT_EQ(error, plat::kErrorNoMoreItems);
  ASSERT_EQ(hw::setSimulatedDriverPresent(true), plat::kErrorSuccess);
  EXPECT_NE(hw::IoDriver::open(hw::ioDriverInterfaceClass(), nullptr), nullptr);
}

// The MSR requests act on the processor the calling thread runs on.
TEST(HwIoDriver, MsrRequestsOnTheCurrentProcessor) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(hw::setSimulatedProcessors(2), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedMsr(0, 0xC0010063, 0x0000000500000001ull), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedMsr(1, 0xC0010063, 0x0000000600000002ull), plat::kErrorSuccess);
  auto driver = hw::IoDriver::open(hw::ioDriverInterfaceClass(), nullptr);
  ASSERT_NE(driver, nullptr);

  // No pin is held, and processor 0 is expected to answer: 0x0000000500000001 splits into low 1
  // and high 5.
  auto request = msrRequest(0xC0010063, 0, 0);
  std::uint32_t returned = 0;
  ASSERT_EQ(driver->control(hw::kIoctlReadMsr, request, &returned), plat::kErrorSuccess);
  EXPECT_EQ(returned, 12u);
  EXPECT_EQ(word(request, 4), 1u);
  EXPECT_EQ(word(request, 8), 5u);
  {
    // The pin lasts until the end of this block, so only the write is directed at processor 1.
    hw::ThreadPin pin(1);
    ASSERT_TRUE(pin.ok());
    request = msrRequest(0xC0010063, 0xDEAD, 0xBEEF);
    ASSERT_EQ(driver->control(hw::kIoctlWriteMsr, request), plat::kErrorSuccess);
  }
  // High 0xBEEF and low 0xDEAD join into one 64-bit value. These lookups name their processor, so
  // they do not depend on where the thread runs.
  EXPECT_EQ(hw::simulatedMsr(1, 0xC0010063), std::optional<std::uint64_t>(0x0000BEEF0000DEADull));
  EXPECT_EQ(hw::simulatedMsr(0, 0xC0010063), std::optional<std::uint64_t>(0x0000000500000001ull));
}

TEST(HwIoDriver, MalformedRequestsAreRefused) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(hw::setSimulatedPciConfig(0, 0, 0, std::vector<std::uint8_t>(256, 0x5A)), plat::kErrorSuccess);
  auto driver = hw::IoDriver::open(hw::ioDriverInterfaceClass(), nullptr);
  ASSERT_NE(driver, nullptr);
  struct Case {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint8_t> buffer;
    plat::ErrorCode expected;
  };
  // A PCI request has an 8-byte header with the length at byte 4, and the data follows at byte 8.
  // The length 3 case supplies all 11 bytes, so only the length can be the reason for refusal.
  // With length 4, 12 bytes are needed and 10 are given.
  const Case cases[] = {
      {"short MSR buffer", hw::kIoctlReadMsr, std::vector<std::uint8_t>(11), plat::kErrorInsufficientBuffer},
      {"short PCI header", hw::kIoctlReadPciConfig, std::vector<std::uint8_t>(7), plat::kErrorInsufficientBuffer},
      {"PCI length 3", hw::kIoctlReadPciConfig, {0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, plat::kErrorInvalidParameter},
      {"PCI length 0", hw::kIoctlReadPciConfig, {0, 0, 0, 0, 0, 0, 0, 0}, plat::kErrorInvalidParameter},
      {"PCI data shorter than length", hw::kIoctlReadPciConfig, {0, 0, 0, 0, 4, 0, 0, 0, 0, 0},
       plat::kErrorInsufficientBuffer},
      {"unknown request", 0xFFF0800C, std::vector<std::uint8_t>(12), plat::kErrorInvalidFunction},
  };
  for (const Case& c : cases) {
    // The request buffer is modified in place, so each const case is copied first.
    auto buffer = c.buffer;
    EXPECT_EQ(driver->control(c.code, buffer), c.expected) << c.what;
  }
  // A valid request on the same driver must still work after the refusals. Its 8 header bytes and
  // 2 data bytes make the returned count 10.
  std::vector<std::uint8_t> good{0, 0, 0, 0x10, 2, 0, 0, 0, 0, 0};
  std::uint32_t returned = 0;
  ASSERT_EQ(driver->control(hw::kIoctlReadPciConfig, good, &returned), plat::kErrorSuccess);
  EXPECT_EQ(returned, 10u);
  EXPECT_EQ(good[8], 0x5A);
  EXPECT_EQ(good[9], 0x5A);
}
