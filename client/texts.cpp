/*
 * Overwrites texts in records the engine has already filled, using the power store or a table of
 * installed services. Power texts are read whole by readText() and cut to the field by put(); when
 * a read fails, the engine's text stays. Group, property and possible-value lookups give up early
 * without an active scheme, while profiles are looked up by their own id. Service texts come from
 * a table that is built from a list file on first use and then kept for the life of the process.
 */
#include "client/texts.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>

#include "client/client_log.h"
#include "common/logging.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/service_control.h"

namespace client {
namespace {

namespace fs = std::filesystem;
namespace power = plat::power;
namespace reg = plat::reg;

using ReadFn = std::function<plat::ErrorCode(std::uint8_t* buffer, std::uint32_t* size)>;

// A whole text of the power store (byte-size protocol), or its error.
plat::ErrorCode readText(const ReadFn& read, std::u16string& text) {
  // A null buffer asks for the size first. For "abc" with its terminator that is 8 bytes: the
  // buffer gets 10, the read yields 4 units, and the cut at the terminator leaves 3.
  std::uint32_t size = 0;
  plat::ErrorCode rc = read(nullptr, &size);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (rc != 0 && rc != plat::kErrorMoreData) return rc;
    // The spare character keeps the buffer non-empty even for size 0; the store is told only the
    // size without it.
    std::vector<std::uint8_t> buffer(size + sizeof(char16_t), 0);
    std::uint32_t got = size;
    rc = read(buffer.data(), &got);
    // The text can grow between the two calls, so the read is repeated with the new size. After
    // three attempts the error is returned and the caller's text is untouched.
    if (rc == plat::kErrorMoreData) {
      size = got;  // grew meanwhile
      continue;
    }
    if (rc != 0) return rc;
    // Never trusts a reported size beyond what was offered, and drops an odd last byte.
    const std::size_t units = std::min<std::size_t>(got, size) / sizeof(char16_t);
    text.assign(reinterpret_cast<const char16_t*>(buffer.data()), units);
    if (auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
    return 0;
  }
  return rc;
}

template <std::size_t N>
void put(char16_t (&field)[N], std::u16string_view text) {
  // Leaves room for the terminator: a 128-character field takes at most 127.
  plat::copyToFixed(field, text.substr(0, N - 1));
}

std::u16string decimal(plat::ErrorCode rc) { return plat::toUtf16(std::to_string(rc)); }

// Call this while the field still holds the engine's text, because its content becomes part of the
// message.
template <std::size_t N>
void logFailure(std::u16string_view message, plat::ErrorCode rc, std::u16string_view label,
                const char16_t (&field)[N]) {
  std::u16string text(message);
  text += decimal(rc);
  text += u"\n";
  text += label;
  text += plat::fixedView(field);
  logLocalization(text);
}

bool activeScheme(GUID& scheme) { return power::getActiveScheme(&scheme) == 0; }

}  // namespace

void replaceGroupTexts(_KYGroupInfo& info) {
  GUID scheme;
  if (!activeScheme(scheme)) return;
  const GUID group = info.groupId;
  std::u16string text;
  if (readText([&](std::uint8_t* b, std::uint32_t* s) { return power::readFriendlyName(&scheme, &group, nullptr, b, s); },
               text) == 0)
    put(info.groupName, text);
  if (readText([&](std::uint8_t* b, std::uint32_t* s) { return power::readDescription(&scheme, &group, nullptr, b, s); },
               text) == 0)
    put(info.groupDescription, text);
}

// The three reads are independent: a failed one is logged and the next still runs. A missing
// active scheme returns early without logging.
void replacePowerPropertyTexts(const GUID& group, _KYPropertyInfo& info) {
  GUID scheme;
  if (!activeScheme(scheme)) return;
  const GUID setting = info.propertyId;
  std::u16string text;
  plat::ErrorCode rc = readText(
      [&](std::uint8_t* b, std::uint32_t* s) { return power::readFriendlyName(&scheme, &group, &setting, b, s); }, text);
  if (rc == 0) {
    put(info.propertyName, text);
  } else {
    logFailure(u"Proxy Localization: PowerReadFriendlyName() returned error code ", rc, u"\t\t info->propertyName: ",
               info.propertyName);
  }
  rc = readText([&](std::uint8_t* b, std::uint32_t* s) { return power::readDescription(&scheme, &group, &setting, b, s); },
                text);
  if (rc == 0) {
    put(info.propertyDescription, text);
  } else {
    logFailure(u"Proxy Localization: PowerReadDescription() returned error code ", rc,
               u"\t\t info->propertyDescription: ", info.propertyDescription);
  }
  rc = readText([&](std::uint8_t* b, std::uint32_t* s) { return power::readValueUnitsSpecifier(&group, &setting, b, s); },
                text);
  if (rc == 0) {
    put(info.unitsString, text);
  } else {
    logFailure(u"Proxy Localization: PowerReadValueUnitsSpecifier() returned error code ", rc,
               u"\t\t info->unitsString: ", info.unitsString);
  }
}

void replacePossibleValue(const GUID& group, const GUID& property, std::int32_t index, _KYPossibleValue& value) {
  GUID scheme;
  if (!activeScheme(scheme)) return;
  // A negative index is not rejected here; -1 reaches the store as 4294967295.
  const auto i = static_cast<std::uint32_t>(index);
  std::u16string text;
  plat::ErrorCode rc = readText(
      [&](std::uint8_t* b, std::uint32_t* s) { return power::readPossibleFriendlyName(&group, &property, i, b, s); },
      text);
  if (rc == 0) {
    put(value.friendlyName, text);
  } else {
    logFailure(u"Proxy Localization: PowerReadPossibleFriendlyName() returned error code ", rc,
               u"\t\t info->propertyName: ", value.friendlyName);
  }
  rc = readText(
      [&](std::uint8_t* b, std::uint32_t* s) { return power::readPossibleDescription(&group, &property, i, b, s); },
      text);
  if (rc == 0) {
    put(value.friendlyDescription, text);
  } else {
    logFailure(u"Proxy Localization: PowerReadPossibleDescription() returned error code ", rc,
               u"\t\t info->propertyDescription: ", value.friendlyDescription);
  }

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  rc = power::readPossibleValue(&group, &property, &type, i, nullptr, &size);
  if (rc == 0 || rc == plat::kErrorMoreData) {
    // At least one byte, so that data() is a real buffer and the call is not taken for another
    // size query.
    std::vector<std::uint8_t> buffer(size == 0 ? 1 : size);
    rc = power::readPossibleValue(&group, &property, &type, i, buffer.data(), &size);
  }
  if (rc != 0) {
    logLocalization(u"Proxy Localization: PowerReadPossibleValue() returned error code " + decimal(rc));
    return;
  }
  // Only the stored type matters; the data read is discarded. Index 2 of a Dword setting becomes
  // the number 2, and other types keep the engine's value.
  if (type == static_cast<std::uint32_t>(reg::Type::Dword)) {
    value.value = makeUInt32Value(i);
  } else if (type == static_cast<std::uint32_t>(reg::Type::Qword)) {
    value.value = makeUInt64Value(i);
  }
}

// Running out of memory becomes a status here, possibly after the name was already replaced.
// Failed store reads still return STATUS_OK.
_KYStatus replaceSchemeTexts(_KYProfileInfo& info) {
  const GUID scheme = info.profileId;
  try {
    std::u16string text;
    if (readText([&](std::uint8_t* b, std::uint32_t* s) { return power::readFriendlyName(&scheme, nullptr, nullptr, b, s); },
                 text) == 0)
      put(info.profileName, text);
    if (readText([&](std::uint8_t* b, std::uint32_t* s) { return power::readDescription(&scheme, nullptr, nullptr, b, s); },
                 text) == 0)
      put(info.profileDescription, text);
  } catch (const std::bad_alloc&) {
    return STATUS_OUT_OF_MEMORY;
  }
  return STATUS_OK;
}

// ---- Services ----------------------------------------------------------------

fs::path serviceListPath() {
  // The sources are tried in order: the file value, the folder value, the program's folder, the
  // current folder. A file value that is empty or has 260 or more characters counts as absent.
  // Whether the chosen file exists is not checked.
  if (auto file = reg::readString(reg::Hive::Machine, kEngineRegistryKey, u"DefaultServiceListPath");
      file && !file->empty() && file->size() < 260)
    return fs::path(plat::toUtf8(*file));
  if (auto folder = reg::readString(reg::Hive::Machine, kEngineRegistryKey, u"DefaultInitDataPath");
      folder && !folder->empty())
    return fs::path(plat::toUtf8(*folder)) / "ServiceList.txt";
  const fs::path self = plat::selfExeDir();
  if (!self.empty()) return self / "ServiceList.txt";
  return fs::path(".") / "ServiceList.txt";
}

std::vector<ServiceText> loadServiceTexts(const fs::path& listFile) {
  struct Entry {
    GUID id;
    std::string name;
  };
  std::vector<Entry> entries;
  std::ifstream in(listFile);
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first)) continue;  // blank line
    const auto id = parseGuid(first);
    if (!id) return {};  // a malformed file is not trusted at all
    if (!(words >> second)) continue;  // a GUID without a service names nothing
    entries.push_back({*id, second});
  }
  if (plat::svc::openServiceManager() != 0) return {};

  std::vector<ServiceText> table;
  for (const Entry& e : entries) {
    plat::svc::ServiceConfig config;
    const std::u16string name = plat::toUtf16(e.name);
    // Services that cannot be queried or are disabled get no entry, so their properties keep the
    // engine's texts.
    if (plat::svc::queryServiceConfig(name, &config) != 0) continue;
    if (config.startType == plat::svc::StartType::Disabled) continue;
    ServiceText t;
    t.propertyId = e.id;
    // A service without a display name is shown under its service name.
    t.displayName = (config.displayName.empty() ? name : config.displayName).substr(0, KY_NAME_CHARS - 1);
    t.description = config.description.substr(0, KY_DESCRIPTION_CHARS - 1);
    table.push_back(std::move(t));
  }
  return table;
}

const std::vector<ServiceText>& serviceTexts() {
  static std::once_flag once;
  static std::vector<ServiceText> table;
  // Concurrent first callers wait for one load. An exception leaving this lambda would make the
  // next caller load again, so it ends here with an empty table.
  std::call_once(once, [] {
    try {
      table = loadServiceTexts(serviceListPath());
    } catch (...) {
      table.clear();  // not retried
    }
  });
  return table;
}

void replaceServicePropertyTexts(_KYPropertyInfo& info) {
  // The first match wins if the list repeats a GUID; without a match the record is unchanged.
  for (const ServiceText& t : serviceTexts()) {
    if (t.propertyId == info.propertyId) {
      put(info.propertyName, t.displayName);
      put(info.propertyDescription, t.description);
      return;
    }
  }
}

}  // namespace client
