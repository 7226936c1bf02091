/*
 * Turns an object name into the path of one file under the run directory. objectPath picks the
 * namespace prefix, rejects unusable names and makes the folder if needed, then encodeNamePart
 * turns the rest into a portable file name. Equal names must give equal paths in each process,
 * because the path is all that lets them find the same object.
 */
#include "platform/ipc/object_name.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/core/root.h"
#include "platform/core/text.h"

namespace plat::ipc_detail {

namespace {
constexpr std::size_t kMaxNameChars = 260;
constexpr std::size_t kMaxStemBytes = 180;

bool startsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}
}  // namespace

// Works on UTF-8 bytes, so "My App" gives "my%20app" and one non-ASCII character gives several
// escapes. The percent sign is escaped too, which keeps different names apart.
std::string encodeNamePart(std::u16string_view part) {
  std::string utf8 = toUtf8(asciiLower(part));
  std::string out;
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.size() > kMaxStemBytes) {
    // Keep file names within the file system's limit; the hash keeps long
    // names that share a prefix apart.
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Hashes the whole escaped text, so this has to run before the cut below.
    for (unsigned char c : out) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
    char buf[20];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
    // Leaves room for "~" and 16 hex digits: 163 + 17 = 180 bytes. Short stems never contain a
    // bare "~", so they cannot match a shortened one.
    out.resize(kMaxStemBytes - 17);
    out += buf;
  }
  return out;
}

std::optional<std::filesystem::path> objectPath(std::u16string_view name, ErrorCode& error) {
  std::string prefix;
  std::u16string_view rest = name;
  if (startsWithNoCase(name, u"Global\\")) {
    prefix = "g.";
    rest = name.substr(7);
  } else {
    if (startsWithNoCase(name, u"Local\\")) rest = name.substr(6);
    // For user 1000, "Foo" and "Local\Foo" both become "u1000.foo", while "Global\Foo" becomes
    // "g.foo".
    prefix = "u" + std::to_string(geteuid()) + ".";
  }
  // The length limit counts the namespace prefix, but the backslash test looks only behind it, so
  // "Global\a\b" is refused.
  if (rest.empty() || name.size() > kMaxNameChars || rest.find(u'\\') != std::u16string_view::npos) {
    error = kErrorInvalidName;
    return std::nullopt;
  }
  std::filesystem::path dir = runDir() / "objects";
  // Only the creators of objects write here; openers need to search it.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = errno == EACCES ? kErrorAccessDenied : kErrorPathNotFound;
    return std::nullopt;
  }
  error = kErrorSuccess;
  return dir / (prefix + encodeNamePart(rest));
}

}  // namespace plat::ipc_detail
