/*
 * Checks that the service status is taken from the registry only when it is a Dword of exactly
 * four bytes. On any other type or size the reader answers false and leaves the caller's variable
 * alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/service_status.h"
#include "platform/core/registry.h"
#include "tests/support/temp_root.h"

namespace reg = plat::reg;

namespace {

constexpr char16_t kKey[] = u"SOFTWARE\\ORV\\TamrelUtility2";

TEST(ServiceStatusReader, OnlyAFourByteDwordIsRead) {
  struct Case {
    const char* what;
    reg::Type type;  // None: no value at all
    std::vector<std::uint8_t> data;
    bool ok;
    std::uint32_t expected;
  };
  // The bytes are stored lowest first, so {3, 0, 0, 0} reads as 3.
  const Case cases[] = {
      {"missing", reg::Type::None, {}, false, 0},
      {"dword 3", reg::Type::Dword, {3, 0, 0, 0}, true, 3},
      {"dword 0", reg::Type::Dword, {0, 0, 0, 0}, true, 0},
      {"dword 5", reg::Type::Dword, {5, 0, 0, 0}, true, 5},
      {"string", reg::Type::Sz, {'4', 0, 0, 0}, false, 0},
      {"binary of four bytes", reg::Type::Binary, {4, 0, 0, 0}, false, 0},
      {"qword", reg::Type::Qword, {1, 0, 0, 0, 0, 0, 0, 0}, false, 0},
      {"short dword", reg::Type::Dword, {1, 0}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps the value of the one before from being found.
    tamrel::test::TempRoot root;
    if (c.type != reg::Type::None) {
      ASSERT_EQ(reg::setValue(reg::Hive::Machine, kKey, u"ServiceStatus", c.type, c.data), plat::kErrorSuccess);
    }
    // The marker tells an untouched output from a stored 0.
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(GetServiceStatusRegisteryCode(&value), c.ok);
    EXPECT_EQ(value, c.ok ? c.expected : 0xDEADBEEF);
  }
}

TEST(ServiceStatusReader, NullOutputAnswersFalse) {
  tamrel::test::TempRoot root;
  ASSERT_EQ(reg::writeDword(reg::Hive::Machine, kKey, u"ServiceStatus", 1), plat::kErrorSuccess);
  EXPECT_FALSE(GetServiceStatusRegisteryCode(nullptr));
  std::uint32_t value = 0;
  // Reading the same value with a real pointer shows that the null pointer, not a missing value,
  // caused the false above.
  EXPECT_TRUE(GetServiceStatusRegisteryCode(&value));
  EXPECT_EQ(value, 1u);
}

}  // namespace
