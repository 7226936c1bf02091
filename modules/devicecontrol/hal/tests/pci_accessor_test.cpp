/*
 * Runs the PCI accessor and the driver's IO interface against simulated configuration spaces. The
 * fixture installs two functions whose bytes equal their own offsets, so an expected value follows
 * from the register number and little-endian order alone. Reads go through the accessor, while the
 * check that writes had no effect reads the space back through the platform layer. Tests that need
 * the driver gone switch it off inside their own temporary root, after any work that needs it.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

#include "platform/hw/backend.h"
#include "modules/devicecontrol/hal/orv_io_interface.h"
#include "modules/devicecontrol/hal/pci_accessor.h"
#include "platform/hw/pci_config.h"
#include "tests/support/temp_root.h"

namespace {

class HalPciFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    space.resize(256);
    std::iota(space.begin(), space.end(), std::uint8_t{0});
    // Just these two functions exist; the refusal tests count on device 0x19 and function 7 being
    // absent.
    ASSERT_EQ(plat::hw::setSimulatedPciConfig(0, 0x18, 3, space), plat::kErrorSuccess);
    ASSERT_EQ(plat::hw::setSimulatedPciConfig(2, 0, 0, space), plat::kErrorSuccess);
  }
  // Constructed with the fixture, before SetUp runs, so the simulated spaces are stored under this
  // root.
  tamrel::test::TempRoot root;
  std::vector<std::uint8_t> space;
};

}  // namespace

TEST_F(HalPciFixture, ReadsOfSimulatedSpaces) {
  PCI_win_orvio pci;
  std::uint8_t b = 0;
  std::uint16_t w = 0;
  std::uint32_t d = 0;
  ASSERT_TRUE(pci.ReadByte(0, 0x18, 3, 0xE9, &b));
  EXPECT_EQ(b, 0xE9);
  ASSERT_TRUE(pci.ReadWord(0, 0x18, 3, 0xE8, &w));
  // The lower register is the low byte: 0xE8 holds 0xE8 and 0xE9 holds 0xE9, giving 0xE9E8.
  EXPECT_EQ(w, 0xE9E8);
  ASSERT_TRUE(pci.ReadDword(0, 0x18, 3, 0xE8, &d));
  EXPECT_EQ(d, 0xEBEAE9E8u);
  d = 0;
  ASSERT_TRUE(pci.Read(2, 0, 0, 0x10, &d));
  EXPECT_EQ(d, 0x13121110u);
  // The register travels as one byte: 0x100 is register 0.
  ASSERT_TRUE(pci.ReadDword(0, 0x18, 3, 0x100, &d));
  EXPECT_EQ(d, 0x03020100u);
  ASSERT_TRUE(pci.ReadDword(0x100, 0x118, 0x103, 0x1E8, &d)) << "every argument keeps its low byte";
  EXPECT_EQ(d, 0xEBEAE9E8u);
}

TEST_F(HalPciFixture, RefusedReadsAnswerFalseAndLeaveTheResult) {
  PCI_win_orvio pci;
  std::uint32_t d = 0x12345678;
  EXPECT_FALSE(pci.ReadDword(0, 0x19, 3, 0, &d)) << "a function that is not there";
  // Four bytes from 0xFE would end at 0x102, beyond the 0x100 bytes of the space.
  EXPECT_FALSE(pci.ReadDword(0, 0x18, 3, 0xFE, &d)) << "past the end of the space";
  EXPECT_EQ(d, 0x12345678u);
  std::uint16_t w = 0x4242;
  EXPECT_FALSE(pci.ReadWord(0, 0x18, 7, 0, &w));
  EXPECT_EQ(w, 0x4242);
  EXPECT_FALSE(pci.ReadByte(0, 0x18, 3, 0, nullptr));
}

TEST_F(HalPciFixture, EveryWriteAndSegmentSlotAnswersFalseWithoutEffect) {
  PCI_win_orvio pci;
  std::uint8_t b = 1;
  std::uint16_t w = 2;
  std::uint32_t d = 3;
  // The value written is 0 while register 0xE8 holds 0xE8, so a write that got through would show
  // in the final comparison.
  EXPECT_FALSE(pci.Write(0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.WriteByte(0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.WriteWord(0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.WriteDword(0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.ReadByteSegment(0, 0, 0x18, 3, 0xE8, &b));
  EXPECT_FALSE(pci.WriteByteSegment(0, 0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.ReadWordSegment(0, 0, 0x18, 3, 0xE8, &w));
  EXPECT_FALSE(pci.WriteWordSegment(0, 0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.ReadSegment(0, 0, 0x18, 3, 0xE8, &d));
  EXPECT_FALSE(pci.WriteSegment(0, 0, 0x18, 3, 0xE8, 0));
  EXPECT_FALSE(pci.Reserved15(0, 0, 0));
  EXPECT_FALSE(pci.Reserved16(0, 0, 0, 0));
  EXPECT_EQ(b, 1);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(d, 3u);
  std::vector<std::uint8_t> now(256);
  ASSERT_EQ(plat::hw::readPciConfig(0, 0x18, 3, 0, now), plat::kErrorSuccess);
  EXPECT_EQ(now, space);
}

TEST(HalPci, WithoutTheDriverConstructionThrows) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(plat::hw::setSimulatedDriverPresent(false), plat::kErrorSuccess);
  try {
    PCI_win_orvio pci;
    // Reached only if the constructor returns; an exception of another type is not caught below
    // and fails the test as well.
    FAIL() << "constructed without a driver";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ORVIO Driver failed to load.");
  }
}

TEST_F(HalPciFixture, IoInterfaceOpensOnDemandAndReportsStatus) {
  Orv_IO_Interface io;
  EXPECT_FALSE(io.IsOpen());
  // The first four bytes select bus, device, function and register; the data read comes back in
  // bytes 8 to 11.
  std::uint8_t request[12] = {0, 0x18, 3, 0x10, 4, 0, 0, 0};
  IoStatus status;
  // Preset to a nonzero value so that the check below proves the call resets it.
  status.reserved = 9;
  ASSERT_TRUE(io.PciConfig(request, &status));
  EXPECT_FALSE(io.IsOpen()) << "a handle it opened itself is closed again";
  EXPECT_EQ(status.ioControlCode, 0xFFF08008u);
  EXPECT_EQ(status.reserved, 0);
  EXPECT_EQ(status.lastError, 0u);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(request[8], 0x10);
  EXPECT_EQ(request[11], 0x13);

  ASSERT_TRUE(io.Open());
  std::uint32_t high = 5, low = 5;
  // The fixture sets no MSR values, so this fails. Unlike a refused PCI read, it overwrites both
  // outputs with zero, and a handle opened explicitly stays open.
  EXPECT_FALSE(io.ReadMsr(0x10, &high, &low, &status));
  EXPECT_TRUE(io.IsOpen());
  EXPECT_EQ(status.ioControlCode, 0xFFF08000u);
  EXPECT_NE(status.lastError, 0u);
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(guidToString(io.interfaceClass()), "{1E54ECE4-34E9-4761-B176-0E98C94784B2}");

  // Without the driver a request fails with the reason in its status.
  io.Close();
  ASSERT_EQ(plat::hw::setSimulatedDriverPresent(false), plat::kErrorSuccess);
  // The handle was closed above, so the request must open the driver itself; the control code is
  // reported even though that fails.
  EXPECT_FALSE(io.WriteMsr(0x10, 0, 0, &status));
  EXPECT_EQ(status.ioControlCode, 0xFFF08004u);
  EXPECT_EQ(status.lastError, plat::kErrorNoMoreItems);
  EXPECT_FALSE(status.ok);
  EXPECT_FALSE(io.Open());
}
