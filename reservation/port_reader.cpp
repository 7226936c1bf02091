#include "reservation/port_reader.h"

#include <cctype>

#include "platform/core/registry.h"
#include "platform/core/text.h"

namespace calvane {

std::uint16_t portFromText(std::string_view text) {
  // The value is read into 10 bytes, terminator included.
  if (text.size() > 9) return kDefaultPort;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  // Values outside the port range would wrap to some other port.
  if (value < 1 || value > 65535) return kDefaultPort;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t readPort() {
  const auto text = plat::reg::readString(plat::reg::Hive::Machine, kCalvaneKey, kPortValue);
  if (!text) return kDefaultPort;
  return portFromText(plat::toUtf8(*text));
}

}  // namespace calvane
