#pragma once
// UTF-8 <-> UTF-16 conversion and fixed-size wide-text helpers. The system's
// wide text is UTF-16 (char16_t); UTF-8 is used only at the OS boundary.
#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Ill-formed input becomes U+FFFD; conversion never fails.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// Length of a wide text in a fixed array of `capacity` units, stopping at the
// first terminator or at the end of the array (an unterminated array is read
// no further than its size).
std::size_t boundedLength(const char16_t* text, std::size_t capacity);

// Copies `src` into a fixed array of `capacity` units, truncating so that the
// result is always terminated; the rest of the array is zeroed.
void copyToFixed(char16_t* dst, std::size_t capacity, std::u16string_view src);

template <std::size_t N>
void copyToFixed(char16_t (&dst)[N], std::u16string_view src) {
  copyToFixed(dst, N, src);
}

template <std::size_t N>
std::u16string_view fixedView(const char16_t (&text)[N]) {
  return std::u16string_view(text, boundedLength(text, N));
}

// ASCII-only case folding, as the registry and object names compare.
std::u16string asciiLower(std::u16string_view s);
std::string asciiLower(std::string_view s);
bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace plat
