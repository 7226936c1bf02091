#pragma once
// The reservation service's TCP port: machine key "SOFTWARE\ORV\CALVANE",
// value "PORT", a decimal number as text; 7123 when it is missing, longer
// than 9 characters, or not a port number (0, negative, above 65535).
#include <cstdint>
#include <string_view>

namespace calvane {

inline constexpr std::uint16_t kDefaultPort = 7123;
inline constexpr char16_t kCalvaneKey[] = u"SOFTWARE\\ORV\\CALVANE";
inline constexpr char16_t kPortValue[] = u"PORT";

// Leading blanks, an optional sign, then digits up to the first other
// character, as the text is converted; anything outside 1..65535 gives 7123.
std::uint16_t portFromText(std::string_view text);

// The port as the registry gives it now.
std::uint16_t readPort();

}  // namespace calvane
