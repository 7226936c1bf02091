/*
 * Exercises the simulated MSR table and PCI configuration spaces behind plat::hw, then compares
 * the real backends with what the kernel exposes. The simulated tests set up a TempRoot and seed a
 * register or a PCI function through a setSimulated call first, because access to anything
 * unseeded has to be refused. Results come back as an error code plus an out parameter, so the
 * checks look at both. Two tests also start the hw_worker program to show that simulated state
 * reaches beyond this process. The tests on real hardware only read, and they skip where the
 * machine offers nothing to read.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/hw/backend.h"
#include "platform/hw/msr.h"
#include "platform/hw/pci_config.h"
#include "platform/tests/hw/run_program.h"
#include "tests/support/temp_root.h"

namespace hw = plat::hw;

TEST(HwMsr, SimulatedTablePerProcessor) {
  tamrel::test::TempRoot root;
  // The value has bits in both 32-bit halves, so a path that cut it to 32 bits would give back
  // 0x42 and fail.
  ASSERT_EQ(hw::setSimulatedMsr(0, 0xC0010064, 0x8000000100000042ull), plat::kErrorSuccess);
  ASSERT_EQ(hw::setSimulatedMsr(1, 0xC0010064, 0x11ull), plat::kErrorSuccess);
  std::uint64_t value = 0;
  ASSERT_EQ(hw::readMsr(0, 0xC0010064, &value), plat::kErrorSuccess);
  EXPECT_EQ(value, 0x8000000100000042ull);
  // Succeeds because the register was seeded above; writeMsr changes existing registers and does
  // not add new ones, as the refusals below show.
  ASSERT_EQ(hw::writeMsr(1, 0xC0010064, 0x22), plat::kErrorSuccess);
  ASSERT_EQ(hw::readMsr(1, 0xC0010064, &value), plat::kErrorSuccess);
  EXPECT_EQ(value, 0x22u);
  ASSERT_EQ(hw::readMsr(0, 0xC0010064, &value), plat::kErrorSuccess);
  EXPECT_EQ(value, 0x8000000100000042ull) << "a write reached another processor";

  // Registers the processor does not have are refused, for reads and writes alike.
  value = 7;
  EXPECT_NE(hw::readMsr(2, 0xC0010064, &value), plat::kErrorSuccess);
  EXPECT_NE(hw::readMsr(0, 0xC0010065, &value), plat::kErrorSuccess);
  EXPECT_NE(hw::writeMsr(0, 0xC0010065, 1), plat::kErrorSuccess);
  EXPECT_FALSE(hw::simulatedMsr(0, 0xC0010065).has_value()) << "a refused write created the register";
  // Register 0xC0010064 exists on processor 0, so the error can come from the null pointer alone
  // and not from a missing register.
  EXPECT_EQ(hw::readMsr(0, 0xC0010064, nullptr), plat::kErrorInvalidParameter);
  ASSERT_EQ(hw::removeSimulatedMsr(0, 0xC0010064), plat::kErrorSuccess);
  EXPECT_NE(hw::readMsr(0, 0xC0010064, &value), plat::kErrorSuccess);
}

// Read-modify-write of the shared table from several threads loses nothing.
TEST(HwMsr, ConcurrentChangesAllLand) {
  tamrel::test::TempRoot root;
  // Thread t owns registers 0x1000 + t * 20 to 0x1000 + t * 20 + 19, 120 in all. No two threads
  // touch the same register, so a wrong value means that an update of the shared table overwrote
  // somebody else's.
  constexpr std::uint32_t kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        ASSERT_EQ(hw::setSimulatedMsr(0, 0x1000 + t * kEach + i, i), plat::kErrorSuccess);
        ASSERT_EQ(hw::writeMsr(0, 0x1000 + t * kEach + i, i + 1), plat::kErrorSuccess);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::uint32_t n = 0; n < kThreads * kEach; ++n) {
    // For n = 45 the owner was thread 2 with i = 5, which seeded 5 and then wrote 6; 45 % 20 + 1
    // is 6 as well. The extra 1 tells a landed write from a mere seed.
    EXPECT_EQ(hw::simulatedMsr(0, 0x1000 + n), std::optional<std::uint64_t>(n % kEach + 1)) << n;
  }
}

TEST(HwMsr, AnotherProcessSeesAndChangesTheSimulatedTable) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(hw::setSimulatedMsr(3, 0x10, 0xABCDEF), plat::kErrorSuccess);
  const auto worker = tamrel::test::testBinDir() / "hw_worker";
  // The worker takes and prints numbers in hexadecimal without a prefix, so "10" names register
  // 0x10.
  auto read = tamrel::test::runProgram(worker, {"read-msr", "3", "10"});
  ASSERT_EQ(read.exitCode, 0);
  EXPECT_EQ(read.output, "abcdef\n");
  auto write = tamrel::test::runProgram(worker, {"write-msr", "3", "10", "1234"});
  ASSERT_EQ(write.exitCode, 0);
  EXPECT_EQ(hw::simulatedMsr(3, 0x10), std::optional<std::uint64_t>(0x1234));
  // Register 0x10 was seeded on processor 3 alone, so the other process has to keep processors
  // apart too.
  EXPECT_EQ(tamrel::test::runProgram(worker, {"read-msr", "2", "10"}).output, "refused\n");
}

TEST(HwMsr, RealRegistersReadOnlyWhereAvailable) {
  if (!hw::real::msrAvailable()) GTEST_SKIP() << "no /dev/cpu/0/msr on this machine";
  std::uint64_t first = 0, second = 0;
  ASSERT_EQ(hw::real::readMsr(0, 0x10, &first), plat::kErrorSuccess);  // time-stamp counter
  ASSERT_EQ(hw::real::readMsr(0, 0x10, &second), plat::kErrorSuccess);
  // The counter advances between two reads on the same processor, so equal values would point to a
  // stale or constant answer.
  EXPECT_GT(second, first);
}

namespace {
// Fills each byte with its own offset modulo 256, so a read shows which offset it came from:
// offset 0xFC gives FC FD FE FF. The first two bytes then become the vendor id, low byte first.
std::vector<std::uint8_t> sampleSpace(std::size_t size) {
  std::vector<std::uint8_t> space(size);
  std::iota(space.begin(), space.end(), std::uint8_t{0});
  space[0] = 0x22;  // vendor 1022
  space[1] = 0x10;
  return space;
}
}  // namespace

TEST(HwPci, SimulatedConfigurationSpace) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(hw::setSimulatedPciConfig(0, 0x18, 3, sampleSpace(256)), plat::kErrorSuccess);
  std::array<std::uint8_t, 4> out{};
  ASSERT_EQ(hw::readPciConfig(0, 0x18, 3, 0, out), plat::kErrorSuccess);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x22, 0x10, 2, 3}));
  // The last four-byte read that fits: 0xFC + 4 is exactly 256.
  ASSERT_EQ(hw::readPciConfig(0, 0x18, 3, 0xFC, out), plat::kErrorSuccess);
  EXPECT_EQ(out[3], 0xFF);

  struct Case {
    const char* what;
    std::uint32_t bus, device, function, offset;
  };
  // The out-of-range rows are chosen to alias the seeded function if the high bits were masked
  // off: 0x38 & 31 is 0x18, 11 & 7 is 3, 0x100 & 0xFF is 0 and 0x1000 & 0xFFF is 0. An
  // implementation that masks instead of checking would answer them with success. In the second
  // row 0xFE + 4 runs two bytes past the 256-byte space.
  const Case refused[] = {
      {"missing function", 0, 0x18, 4, 0},
      {"past the end of the space", 0, 0x18, 3, 0xFE},
      {"device above 31", 0, 0x38, 3, 0},
      {"function above 7", 0, 0x18, 11, 0},
      {"bus above 255", 0x100, 0x18, 3, 0},
      {"offset above 4 KiB", 0, 0x18, 3, 0x1000},
  };
  for (const Case& c : refused) {
    // Filled again for each row, so that a refused read which still touches the caller's buffer is
    // noticed.
    out = {9, 9, 9, 9};
    EXPECT_NE(hw::readPciConfig(c.bus, c.device, c.function, c.offset, out), plat::kErrorSuccess) << c.what;
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{9, 9, 9, 9})) << c.what;
  }

  // Writes two bytes and reads back four: EA and EB must still hold the offset pattern, which
  // shows that the write did not spread to its neighbours.
  const std::uint8_t value[2] = {0xAA, 0xBB};
  ASSERT_EQ(hw::writePciConfig(0, 0x18, 3, 0xE8, value), plat::kErrorSuccess);
  ASSERT_EQ(hw::readPciConfig(0, 0x18, 3, 0xE8, out), plat::kErrorSuccess);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0xAA, 0xBB, 0xEA, 0xEB}));
  EXPECT_NE(hw::writePciConfig(0, 0x18, 3, 0xFF, value), plat::kErrorSuccess) << "a write past the end";
  EXPECT_NE(hw::writePciConfig(0, 0x18, 5, 0, value), plat::kErrorSuccess) << "a write to a missing function";

  auto seen = tamrel::test::runProgram(tamrel::test::testBinDir() / "hw_worker", {"read-pci", "0", "18", "3", "e8"});
  // The worker prints the four bytes as one little-endian number, so AA BB EA EB comes out as
  // ebeabbaa.
  EXPECT_EQ(seen.output, "ebeabbaa\n");

  ASSERT_EQ(hw::removeSimulatedPciFunction(0, 0x18, 3), plat::kErrorSuccess);
  EXPECT_NE(hw::readPciConfig(0, 0x18, 3, 0, out), plat::kErrorSuccess);
  // One byte more than the 4 KiB limit. The function was removed just before, so the size is what
  // gets refused.
  EXPECT_EQ(hw::setSimulatedPciConfig(0, 0x18, 3, sampleSpace(4097)), plat::kErrorInvalidParameter);
}

// This machine's configuration spaces through sysfs, read-only: the vendor id
// read from the config file matches the kernel's own "vendor" attribute.
TEST(HwPci, RealConfigurationSpaceReadOnly) {
  tamrel::test::TempRoot root;
  // With an error code the iterator does not throw; a machine without the sysfs folder falls
  // through to the skip at the end.
  std::error_code ec;
  int checked = 0;
  for (std::filesystem::directory_iterator it(hw::real::pciDevicesDir(), ec), end; !ec && it != end && checked < 8;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    unsigned domain = 0, bus = 0, device = 0, function = 0;
    // Folder names look like 0000:00:18.3, all hexadecimal. readPciConfig takes no domain, so a
    // device in another domain would be looked up at the wrong address and is passed over.
    if (std::sscanf(name.c_str(), "%x:%x:%x.%x", &domain, &bus, &device, &function) != 4 || domain != 0) continue;
    std::ifstream vendorFile(it->path() / "vendor");
    std::string vendorText;
    if (!(vendorFile >> vendorText)) continue;
    std::array<std::uint8_t, 2> vendor{};
    ASSERT_EQ(hw::real::readPciConfig(bus, device, function, 0, vendor), plat::kErrorSuccess) << name;
    // The id is stored low byte first: 22 10 becomes 0x22 | 0x10 << 8 = 0x1022. Base 16 lets stoul
    // accept the 0x prefix of the kernel's text.
    EXPECT_EQ(static_cast<unsigned>(vendor[0] | vendor[1] << 8), std::stoul(vendorText, nullptr, 16)) << name;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no PCI functions in sysfs";
}
