// registry: shows and changes values of the simulated registry.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "tools/platform/commands.h"

namespace tool {
namespace {

using plat::reg::Hive;
using plat::reg::Type;

// Reads and changes registry values named on the command line through plat::reg. handle chooses by
// the first word and passes the whole vector on, so KEY is word 1 in the commands. parseKeyArg
// splits it into a hive and a UTF-16 path; for writing, parseType, parseNumber and parseHex check
// the words before the store is touched. In the other direction render turns stored bytes into
// text for both get and list. Store errors are worded by storeFailure, bad words by usageError.
struct KeyArg {
  Hive hive;
  std::u16string path;
};

// The hive is the text before the first backslash, in any letter case; the path after it is kept
// as typed. HKLM\Software\App gives the machine hive and Software\App. Without a backslash find
// returns npos, so the whole word is the hive and the path is empty, the same as for "HKLM\".
std::optional<KeyArg> parseKeyArg(const std::string& arg) {
  std::string hive = arg.substr(0, arg.find('\\'));
  std::string rest = hive.size() < arg.size() ? arg.substr(hive.size() + 1) : std::string();
  std::string h = plat::asciiLower(hive);
  if (h == "hklm" || h == "hkey_local_machine") return KeyArg{Hive::Machine, plat::toUtf16(rest)};
  if (h == "hkcu" || h == "hkey_current_user") return KeyArg{Hive::User, plat::toUtf16(rest)};
  return std::nullopt;
}

struct TypeName {
  const char* name;
  Type type;
};
// Searched in both directions, by parseType for input and by typeName for output, so a name
// printed by list is accepted by set.
constexpr TypeName kTypes[] = {{"DWORD", Type::Dword},         {"QWORD", Type::Qword},
                               {"SZ", Type::Sz},               {"EXPAND_SZ", Type::ExpandSz},
                               {"MULTI_SZ", Type::MultiSz},    {"BINARY", Type::Binary}};

std::optional<Type> parseType(const std::string& s) {
  for (const auto& t : kTypes)
    if (plat::equalsIgnoreCase(s, t.name)) return t.type;
  return std::nullopt;
}

std::string typeName(Type type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  // Keeps types outside the table printable: one with the numeric value 8 shows as TYPE8.
  return "TYPE" + std::to_string(static_cast<std::uint32_t>(type));
}

// Decimal or 0x-prefixed hexadecimal, the whole word, within `max`.
std::optional<std::uint64_t> parseNumber(const std::string& s, std::uint64_t max) {
  // strtoull would accept leading blanks and a sign, and would turn "-1" into the largest value,
  // so the first character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // The base is given explicitly instead of 0, so "010" is ten and not octal eight. A bare "0x" is
  // too short for base 16; it is read as decimal, stops at the x and is refused below.
  unsigned long long v = std::strtoull(s.c_str(), &end, s.size() > 2 && (s[1] == 'x' || s[1] == 'X') ? 16 : 10);
  // errno catches numbers beyond 64 bits, which the comparison with max cannot see when max is
  // itself the largest 64-bit value.
  if (errno != 0 || !end || *end != '\0' || v > max) return std::nullopt;
  return v;
}

// Two digits make a byte, so "0a1b" gives 10 and 27. The even length keeps s[i + 1] in range. An
// empty word is valid and gives no bytes, which is distinct from the empty optional for bad text.
std::optional<std::vector<std::uint8_t>> parseHex(const std::string& s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// The reverse of parseHex, in lowercase; the two digits per byte keep leading zeros.
std::string hex(const std::vector<std::uint8_t>& data) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Joins byte pairs with the low byte first, whatever the byte order of the host. A last odd byte
// is dropped: 41 00 42 00 05 (hex) gives "AB".
std::u16string units(const std::vector<std::uint8_t>& b) {
  std::u16string s(b.size() / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

// The value's data as text words: one for most types, one per item for MULTI_SZ.
std::vector<std::string> render(Type type, const std::vector<std::uint8_t>& data) {
  switch (type) {
    case Type::Dword:
      if (data.size() == 4) {
        // Low byte first: 10 01 00 00 (hex) is 16 + 256 = 272. The top byte is widened to unsigned
        // before its shift, since shifting it by 24 as an int could reach the sign bit. Data of
        // another size falls through to the hex output.
        std::uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24);
        return {std::to_string(v)};
      }
      break;
    case Type::Qword:
      if (data.size() == 8) {
        std::uint64_t v = 0;
        // Starts at the highest byte, so byte 0 is added last and ends up lowest.
        for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
        return {std::to_string(v)};
      }
      break;
    case Type::Sz:
    case Type::ExpandSz: {
      std::u16string s = units(data);
      // Text ends at the first NUL, and the terminator is not printed. Data without one is kept
      // whole.
      if (auto nul = s.find(u'\0'); nul != s.npos) s.resize(nul);
      return {plat::toUtf8(s)};
    }
    case Type::MultiSz: {
      std::vector<std::string> items;
      std::u16string s = units(data);
      std::size_t start = 0;
      // A NUL ends an item and an empty item ends the list. For a NUL b c NUL NUL, the items are
      // "a" from 0 to 1 and "bc" from 2 to 4; at 5 the next NUL is found at once and the loop
      // stops. A last item without a NUL runs to the end of the data.
      while (start < s.size()) {
        std::size_t end = s.find(u'\0', start);
        if (end == start) break;
        if (end == s.npos) end = s.size();
        items.push_back(plat::toUtf8(s.substr(start, end - start)));
        start = end + 1;
      }
      return items;
    }
    default:
      break;
  }
  // Reached by binary data, by types without a case and by numbers of the wrong size, so odd data
  // is still shown rather than refused.
  return {hex(data)};
}

int storeFailure(const std::string& what, plat::ErrorCode e) {
  if (e == plat::kErrorFileNotFound) return fail(what + ": not found");
  if (e == plat::kErrorInvalidParameter) return fail(what + ": invalid key or value name");
  return fail(what + ": registry error " + std::to_string(e));
}

int cmdGet(const Args& a) {
  if (a.size() < 2 || a.size() > 3) return usageError("usage: registry get KEY [NAME]");
  auto key = parseKeyArg(a[1]);
  if (!key) return usageError("unknown hive in key: " + a[1] + " (use HKLM or HKCU)");
  std::u16string name = a.size() == 3 ? plat::toUtf16(a[2]) : std::u16string();
  Type type = Type::None;
  std::uint32_t size = 0;
  // The null buffer asks only for the type and size. An error such as a missing value skips the
  // loop and is reported after it.
  plat::ErrorCode e = plat::reg::queryValue(key->hive, key->path, name, &type, nullptr, &size);
  std::vector<std::uint8_t> data(size);
  // The value may grow between the two calls; ask again until it fits.
  while (e == plat::kErrorSuccess || e == plat::kErrorMoreData) {
    data.resize(size);
    e = plat::reg::queryValue(key->hive, key->path, name, &type, data.data(), &size);
    if (e == plat::kErrorSuccess) break;
  }
  if (e != plat::kErrorSuccess) return storeFailure(a[1] + " " + (a.size() == 3 ? a[2] : "(default)"), e);
  // The value may also have shrunk since its size was asked, so the buffer is cut to the size that
  // the last call returned.
  data.resize(size);
  for (const auto& line : render(type, data)) std::cout << line << '\n';
  return 0;
}

int cmdSet(const Args& a) {
  if (a.size() < 4) return usageError("usage: registry set KEY NAME TYPE DATA...");
  auto key = parseKeyArg(a[1]);
  if (!key) return usageError("unknown hive in key: " + a[1] + " (use HKLM or HKCU)");
  auto type = parseType(a[3]);
  if (!type) return usageError("unknown type: " + a[3] + " (DWORD, QWORD, SZ, EXPAND_SZ, MULTI_SZ, BINARY)");
  std::u16string name = plat::toUtf16(a[2]);
  std::vector<std::string> data(a.begin() + 4, a.end());
  // The word count was checked above, so data has at least one element and data[0] is valid in the
  // cases below.
  if (*type != Type::MultiSz && data.size() != 1) return usageError("type " + a[3] + " takes exactly one DATA word");
  plat::ErrorCode e = plat::kErrorSuccess;
  switch (*type) {
    case Type::Dword: {
      // The limit makes the later cast to 32 bits lossless: 0xFFFFFFFF passes and 4294967296 is
      // refused.
      auto v = parseNumber(data[0], 0xFFFFFFFFull);
      if (!v) return usageError("not a 32-bit unsigned number: " + data[0]);
      e = plat::reg::writeDword(key->hive, key->path, name, static_cast<std::uint32_t>(*v));
      break;
    }
    case Type::Qword: {
      auto v = parseNumber(data[0], ~0ull);
      if (!v) return usageError("not a 64-bit unsigned number: " + data[0]);
      e = plat::reg::writeQword(key->hive, key->path, name, *v);
      break;
    }
    case Type::Sz:
    case Type::ExpandSz:
      e = plat::reg::writeString(key->hive, key->path, name, plat::toUtf16(data[0]), *type);
      break;
    case Type::MultiSz: {
      std::vector<std::u16string> items;
      for (const auto& d : data) {
        // An empty item would end the list when it is read back: a, empty, b would return only a.
        if (d.empty()) return usageError("MULTI_SZ items may not be empty");
        items.push_back(plat::toUtf16(d));
      }
      e = plat::reg::writeMultiString(key->hive, key->path, name, items);
      break;
    }
    // Only BINARY arrives here, as parseType returns nothing outside kTypes and the other entries
    // have cases. A type added to that table without a case would be parsed as hex.
    default: {
      auto bytes = parseHex(data[0]);
      if (!bytes) return usageError("not a string of hex byte pairs: " + data[0]);
      e = plat::reg::writeBinary(key->hive, key->path, name, *bytes);
      break;
    }
  }
  if (e != plat::kErrorSuccess) return storeFailure(a[1] + " " + a[2], e);
  return 0;
}

int cmdDelete(const Args& a) {
  if (a.size() < 2 || a.size() > 3) return usageError("usage: registry delete KEY [NAME]");
  auto key = parseKeyArg(a[1]);
  if (!key) return usageError("unknown hive in key: " + a[1] + " (use HKLM or HKCU)");
  // The presence of NAME alone decides between removing one value and removing the key, so leaving
  // it out has a much wider effect.
  plat::ErrorCode e = a.size() == 3 ? plat::reg::deleteValue(key->hive, key->path, plat::toUtf16(a[2]))
                                    : plat::reg::deleteKey(key->hive, key->path);
  if (e != plat::kErrorSuccess) return storeFailure(a.size() == 3 ? a[1] + " " + a[2] : a[1], e);
  return 0;
}

int cmdList(const Args& a) {
  if (a.size() != 2) return usageError("usage: registry list KEY");
  auto key = parseKeyArg(a[1]);
  if (!key) return usageError("unknown hive in key: " + a[1] + " (use HKLM or HKCU)");
  std::vector<std::u16string> subkeys;
  std::vector<plat::reg::ValueEntry> values;
  plat::ErrorCode e = plat::reg::enumSubkeys(key->hive, key->path, subkeys);
  // Both lists are fetched before anything is printed, so an error gives a message and no partial
  // listing.
  if (e == plat::kErrorSuccess) e = plat::reg::enumValues(key->hive, key->path, values);
  if (e != plat::kErrorSuccess) return storeFailure(a[1], e);
  for (const auto& k : subkeys) std::cout << "key\t" << plat::toUtf8(k) << '\n';
  for (const auto& v : values) {
    std::cout << "value\t" << plat::toUtf8(v.name) << '\t' << typeName(v.type);
    // Each word of the data gets its own column, so a MULTI_SZ line has as many data columns as
    // items, and none for an empty list.
    for (const auto& word : render(v.type, v.data)) std::cout << '\t' << word;
    std::cout << '\n';
  }
  return 0;
}

int handle(const Args& a) {
  if (a.empty()) return usageError("registry: missing command (get, set, delete, list)");
  if (a[0] == "get") return cmdGet(a);
  if (a[0] == "set") return cmdSet(a);
  if (a[0] == "delete") return cmdDelete(a);
  if (a[0] == "list") return cmdList(a);
  return usageError("registry: unknown command: " + a[0]);
}

// The handler and the help text are registered together here, while the commands themselves are
// chosen in handle; a new one needs a line in both.
ToolCommandGroup g("registry",
                   "  registry get KEY [NAME]            print a value (no NAME: the default value)\n"
                   "  registry set KEY NAME TYPE DATA... TYPE: DWORD|QWORD (decimal or 0x hex), SZ|EXPAND_SZ (one word),\n"
                   "                                     MULTI_SZ (one DATA word per item), BINARY (hex pairs, e.g. 0a1b)\n"
                   "  registry delete KEY [NAME]         delete a value, or a key with everything below it\n"
                   "  registry list KEY                  'key<TAB>name' and 'value<TAB>name<TAB>TYPE<TAB>data' lines\n"
                   "                                     KEY: HKLM\\path or HKCU\\path (or HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER)\n",
                   &handle);

}  // namespace
}  // namespace tool
