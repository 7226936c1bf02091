#pragma once
// Texts the library puts in place of the engine's: built-in power schemes,
// the power-settings module's subgroups, settings and listed values (from
// the platform's power store, in the user's language) and the services
// module's properties (from ServiceList.txt and the service table). A text
// that cannot be read leaves the engine's.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ky_types.h"

namespace client {

void replaceGroupTexts(_KYGroupInfo& info);
void replacePowerPropertyTexts(const GUID& group, _KYPropertyInfo& info);
void replaceServicePropertyTexts(_KYPropertyInfo& info);
void replacePossibleValue(const GUID& group, const GUID& property, std::int32_t index, _KYPossibleValue& value);
// STATUS_OK, or STATUS_OUT_OF_MEMORY when a long text could not be held.
_KYStatus replaceSchemeTexts(_KYProfileInfo& info);

struct ServiceText {
  GUID propertyId{};
  std::u16string displayName;  // at most 127 characters
  std::u16string description;  // at most 1023 characters
};

// Where ServiceList.txt is looked for.
std::filesystem::path serviceListPath();
// Reads ServiceList.txt and the service table (no caching).
std::vector<ServiceText> loadServiceTexts(const std::filesystem::path& listFile);
// The process's table, loaded by the first call (from any thread).
const std::vector<ServiceText>& serviceTexts();

}  // namespace client
