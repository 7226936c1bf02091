/*
 * Reads log files as raw bytes and decodes them to UTF-16 for comparison. A wrong mark or length
 * is recorded as a test failure, not thrown.
 */
#include "common/tests/log_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/core/text.h"

namespace logtest {

// A file that cannot be opened gives an empty string.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::u16string readUtf16File(const std::filesystem::path& path) {
  const std::string bytes = readBytes(path);
  EXPECT_GE(bytes.size(), 2u) << path;
  // EXPECT_GE does not leave the function, so this guards the indexing below.
  if (bytes.size() < 2) return {};
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
  EXPECT_EQ(bytes.size() % 2, 0u) << "UTF-16 text has an even byte count";
  std::u16string text;
  // Starts after the mark, low byte first: AC 20 becomes 0x20AC. The unsigned casts keep bytes
  // above 0x7F from being sign-extended.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

std::u16string readUtf8File(const std::filesystem::path& path) {
  const std::string bytes = readBytes(path);
  if (bytes.size() >= 2) {
    EXPECT_FALSE(static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
        << "unexpected byte-order mark in " << path;
  }
  return plat::toUtf16(bytes);
}

std::filesystem::path osPath(std::u16string_view name) { return std::filesystem::path(plat::toUtf8(name)); }

}  // namespace logtest
