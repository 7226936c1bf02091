#pragma once
// The engine's in-memory profile: descriptor, class text and, per module,
// group and property, the value type, the array flag and four value
// sequences (default AC, default DC, current AC, current DC).
//
// Value operations report failure by throwing a _KYStatus; every check comes
// before the first change, so a throwing operation leaves the profile as it
// was. No lock of its own: the profiles lock covers every use.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ky_types.h"

namespace engine {

class ModulesManager;

// The most elements one array of a profile holds, whether they come from a
// client or from a profile file.
inline constexpr std::uint32_t kMaxArrayElements = 65536;

// One value, kept by the property's type (the tag is kept once per
// property): the number of a 32- or 64-bit property, the text of a string
// property. Not the record's fixed 1,024 bytes: most values are numbers.
struct ValuePayload {
  std::uint64_t number = 0;
  std::u16string text;  // at most KY_STRING_VALUE_CHARS - 1 units
};

// The values of one slot of a property: one for most properties, so the
// first is kept in place and only an array's further elements take the heap
// (a profile has thousands of properties, each with four slots).
class ValueSequence {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ValuePayload& operator[](std::size_t i) { return i == 0 ? first_ : rest_[i - 1]; }
  const ValuePayload& operator[](std::size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  const ValuePayload& front() const { return first_; }
  // Throws std::bad_alloc and then leaves the sequence as it was.
  void push_back(ValuePayload v);
  void erase(std::size_t i);  // i < size()

 private:
  std::size_t size_ = 0;
  ValuePayload first_;
  std::vector<ValuePayload> rest_;
};

struct PropertyData {
  GUID propertyId{};
  _KYValueType valueType = KY_UINT32;
  std::uint8_t isArray = 0;
  // Index with sequenceIndex(): default AC, default DC, current AC, current DC.
  std::array<ValueSequence, 4> sequences;

  PropertyData(const GUID& id, bool array, _KYValueType type);
  ValueSequence& defaults(_KYPowerType p) { return sequences[p == KY_AC ? 0 : 1]; }
  ValueSequence& current(_KYPowerType p) { return sequences[p == KY_AC ? 2 : 3]; }
  const ValueSequence& defaults(_KYPowerType p) const { return sequences[p == KY_AC ? 0 : 1]; }
  const ValueSequence& current(_KYPowerType p) const { return sequences[p == KY_AC ? 2 : 3]; }
};

struct GroupData {
  GUID groupId{};
  std::vector<std::unique_ptr<PropertyData>> properties;
};

struct ModuleData {
  GUID moduleId{};
  std::vector<std::unique_ptr<GroupData>> groups;
};

class ProfileData {
 public:
  ProfileData();
  // Deep copy; the copy's readOnly is 0. Allocation failure throws STATUS_FAILED.
  ProfileData(const ProfileData& other);
  ProfileData& operator=(const ProfileData&) = delete;

  _KYProfileInfo info;
  char16_t profileClass[KY_NAME_CHARS];
  std::vector<std::unique_ptr<ModuleData>> modules;
  // The file's "module" elements of modules that are not loaded, each as
  // the exact bytes it had, so a start without a module keeps its values.
  std::vector<std::string> keptModuleElements;

  // 0 added, STATUS_OK_FALSE already present, STATUS_OUT_OF_MEMORY.
  _KYStatus AddModule(const GUID& module);
  // false when present or not allocatable; throws 4 (or 5) for unknown parents.
  bool AddGroup(const GUID& module, const GUID& group);
  bool AddProperty(const GUID& module, const GUID& group, const GUID& property, bool isArray,
                   _KYValueType valueType);
  void ClearModules();

  void SetDefaultValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, const _KYPropertyValue& v);
  void SetValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, const _KYPropertyValue& v);
  void GetDefaultValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, _KYPropertyValue& out) const;
  void GetValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, _KYPropertyValue& out) const;
  void SetDefaultArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index,
                            const _KYPropertyValue& v);
  void SetArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index,
                     const _KYPropertyValue& v);
  std::uint32_t GetDefaultArraySize(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt) const;
  std::uint32_t GetArraySize(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt) const;
  void GetDefaultArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index,
                            _KYPropertyValue& out) const;
  void GetArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index,
                     _KYPropertyValue& out) const;
  void DeleteArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index);

  // Lookups in list order; throw 4, 5, 6 for a missing entry, 11 for a null one.
  ModuleData& findModule(const GUID& m) const;
  GroupData& findGroup(const GUID& m, const GUID& g) const;
  PropertyData& findProperty(const GUID& m, const GUID& g, const GUID& p) const;

  // Sends the profile's values for one power type to the modules that own
  // them. Answers the status of the last module that failed, 0 when none did.
  static _KYStatus ApplyModules(const ProfileData& profile, ModulesManager& modules, const GUID& profileId,
                                _KYPowerType powerType, bool afterResume);
};

_KYStatus ApplyModule(const ModuleData& module, ModulesManager& modules, const GUID& profileId,
                      const GUID& moduleId, _KYPowerType powerType, bool afterResume);
_KYStatus ApplyGroup(const GroupData& group, ModulesManager& modules, const GUID& profileId, const GUID& moduleId,
                     _KYPowerType powerType);
_KYStatus ApplyProperty(ModulesManager& modules, const GUID& profileId, const GUID& moduleId,
                        const PropertyData& property, const GUID& groupId, const GUID& propertyId,
                        _KYPowerType powerType);

std::u16string FormatApplyFailure(const char* function, _KYStatus status, const GUID& module, const GUID& group,
                                  const GUID& property);
std::u16string FormatDataException(const char* function, _KYStatus status, const GUID& module, const GUID& group,
                                   const GUID& property);

// Payload copy by type tag: 32-bit, 64-bit, or a terminated string of at most
// 511 units (a longer or unterminated one is cut, never overrun). Copying in
// throws STATUS_OUT_OF_MEMORY, leaving `dst` as it was, when a text cannot be kept.
void copyPayloadIn(ValuePayload& dst, _KYValueType type, const _KYPropertyValue& src);
void copyPayloadOut(_KYPropertyValue& dst, _KYValueType type, const ValuePayload& src);

}  // namespace engine
