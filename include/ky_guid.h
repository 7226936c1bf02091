/*
 * Holds a 128-bit identifier as a plain 16-byte value and converts it to and from its braced text,
 * at run time and at compile time. Text conversion passes through a 16-byte array in reading
 * order, most significant byte first, so the result does not depend on the machine's byte order.
 * Comparison and hashing work on the stored bytes instead. Formatting and parsing are templates
 * over the character type, with thin wrappers for narrow and UTF-16 text.
 */
#pragma once
// The system's 128-bit identifier: modules, groups, properties, profiles and
// power schemes. Printed and parsed only in the braced upper-case form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#pragma pack(push, 4)
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];

  friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
  // Orders by stored bytes, not by numeric value or text. On a little-endian machine Data1 = 256
  // (bytes 00 01 00 00) sorts before Data1 = 1 (bytes 01 00 00 00). The order suits sorted
  // containers, not display.
  friend std::strong_ordering operator<=>(const GUID& a, const GUID& b) {
    int c = std::memcmp(&a, &b, sizeof(GUID));
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
};
#pragma pack(pop)
// The fields add up to 4 + 2 + 2 + 8 = 16 bytes, so there is no padding. Comparison and hashing
// read the raw object and would pick up indeterminate bytes if padding appeared.
static_assert(sizeof(GUID) == 16);

inline constexpr GUID GUID_NULL_VALUE{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

inline bool isNullGuid(const GUID& g) { return g == GUID_NULL_VALUE; }

namespace ky_guid_detail {
inline constexpr char kHex[] = "0123456789ABCDEF";
// Returns -1 for anything but 0-9 and A-F, lower case included, which is how parse rejects such
// text.
inline int hexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
template <typename Char>
std::basic_string<Char> format(const GUID& g) {
  std::uint8_t b[16];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(g.Data1 >> (24 - 8 * i));
  b[4] = static_cast<std::uint8_t>(g.Data2 >> 8);
  b[5] = static_cast<std::uint8_t>(g.Data2);
  b[6] = static_cast<std::uint8_t>(g.Data3 >> 8);
  b[7] = static_cast<std::uint8_t>(g.Data3);
  for (int i = 0; i < 8; ++i) b[8 + i] = g.Data4[i];
  std::basic_string<Char> s;
  // Two braces, four dashes and 32 digits make 38 characters.
  s.reserve(38);
  s.push_back('{');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(static_cast<Char>(kHex[b[i] >> 4]));
    s.push_back(static_cast<Char>(kHex[b[i] & 0xF]));
  }
  s.push_back('}');
  return s;
}
template <typename Char>
std::optional<GUID> parse(std::basic_string_view<Char> s) {
  // The length is tested first, so front and back are not reached on empty text, and the fixed
  // layout keeps every index below within the 38 characters.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::uint8_t b[16];
  std::size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hexValue(static_cast<char32_t>(s[pos]));
    int lo = hexValue(static_cast<char32_t>(s[pos + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: 'A' and '3' give 10 << 4 | 3 = 0xA3.
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  GUID g{};
  // The casts widen to unsigned before shifting; a byte of 0x80 or more shifted by 24 as a plain
  // int would not fit.
  g.Data1 = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  g.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}
}  // namespace ky_guid_detail

inline std::string guidToString(const GUID& g) { return ky_guid_detail::format<char>(g); }
inline std::u16string guidToU16String(const GUID& g) { return ky_guid_detail::format<char16_t>(g); }
inline std::optional<GUID> parseGuid(std::string_view s) { return ky_guid_detail::parse<char>(s); }
inline std::optional<GUID> parseGuid(std::u16string_view s) { return ky_guid_detail::parse<char16_t>(s); }

// Compile-time-friendly construction from the usual numeric parts.
constexpr GUID makeGuid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::uint8_t b0, std::uint8_t b1,
                        std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6,
                        std::uint8_t b7) {
  return GUID{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}};
}

// A GUID from its braced upper-case text at compile time; a malformed literal
// does not compile.
consteval GUID guidLiteral(const char (&s)[39]) {
  auto hex = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw "GUID literal: not an upper-case hexadecimal digit";
  };
  if (s[0] != '{' || s[37] != '}' || s[38] != '\0') throw "GUID literal: braces";
  std::uint8_t b[16]{};
  int pos = 1;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (s[pos] != '-') throw "GUID literal: dash";
      ++pos;
    }
    b[i] = static_cast<std::uint8_t>(hex(s[pos]) << 4 | hex(s[pos + 1]));
    pos += 2;
  }
  return makeGuid(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3],
                  static_cast<std::uint16_t>(b[4] << 8 | b[5]), static_cast<std::uint16_t>(b[6] << 8 | b[7]), b[8],
                  b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

template <>
struct std::hash<GUID> {
  // Equal GUIDs have equal bytes and so equal hashes. The copies avoid reading 64-bit values from
  // an object aligned to only 4 bytes. Multiplying one half before the XOR keeps GUIDs whose two
  // halves match from all collapsing to zero.
  std::size_t operator()(const GUID& g) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
