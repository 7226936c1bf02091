#pragma once
// The pattern both feature modules follow: one module with one group, fixed
// descriptor records whose texts are fetched from the engine at every query,
// the checks the exports share, and small value helpers. Nothing here throws.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ky_module.h"
#include "ky_types.h"

namespace kymod {

#pragma pack(push, 4)
// A property descriptor and the string ids of its name and description.
struct ModulePropertyRecord {
  _KYMPropertyInfo info;
  std::uint32_t nameId;
  std::uint32_t descriptionId;
};
// A possible value and the string ids of its friendly name and description.
struct ModulePossibleValueRecord {
  _KYPossibleValue value;
  std::uint32_t nameId;
  std::uint32_t descriptionId;
};
#pragma pack(pop)
static_assert(sizeof(ModulePropertyRecord) == 5704);
static_assert(sizeof(ModulePossibleValueRecord) == 3340);

inline constexpr std::uint32_t kGroupNameId = 10005;
inline constexpr std::uint32_t kGroupDescriptionId = 10006;
inline constexpr std::uint32_t kLogGroup = 31;
inline constexpr std::uint32_t kLogLevelInfo = 2;

// The engine's table as the module keeps it; read from several threads.
class EngineLink {
 public:
  void set(const KYEngineCallbacks* table) { table_.store(table, std::memory_order_release); }
  const KYEngineCallbacks* get() const { return table_.load(std::memory_order_acquire); }
  // Group 31, level INFO; dropped when there is no table.
  void log(std::u16string_view text) const;
  void log(const std::string& utf8) const;
  // The engine's text for `id` into buffer (chars units, terminated); the
  // answer is ignored, the engine writes a text of its own for unknown ids.
  void localize(std::uint32_t id, char16_t* buffer, std::uint32_t chars) const;

 private:
  std::atomic<const KYEngineCallbacks*> table_{nullptr};
};

_KYPropertyValue uint32Value(std::uint32_t v);
// At most 511 characters and a terminator.
_KYPropertyValue stringValue(std::u16string_view text);
// The text of a string value, bounded by its payload.
std::u16string stringOf(const _KYPropertyValue& v);

_KYMModuleInfo makeModuleRecord(std::u16string_view name, std::u16string_view description, const GUID& id,
                                std::uint32_t moduleClass, std::uint32_t moduleSubClass,
                                std::uint32_t allProfilesAware);

struct PropertyDefinition {
  std::u16string_view name;
  std::u16string_view description;
  GUID id;
  _KYValueType type;
  bool array;
  bool readOnly;
  std::uint32_t complexity;
  std::uint32_t possibleValues;
  // For numeric properties; string properties get empty texts.
  std::uint32_t minValue, maxValue, stepValue;
  std::uint32_t nameId, descriptionId;
};
ModulePropertyRecord makeProperty(const PropertyDefinition& definition);
ModulePossibleValueRecord makePossibleValue(std::uint32_t value, std::u16string_view name,
                                            std::u16string_view description, std::uint32_t nameId,
                                            std::uint32_t descriptionId);

// The descriptor side of one module: answers the descriptor exports.
class ModuleDescriptor {
 public:
  // `possible(index)` gives the possible values of the property at index
  // (empty when it has none).
  using PossibleFn = std::span<const ModulePossibleValueRecord> (*)(std::size_t propertyIndex);

  ModuleDescriptor(const EngineLink& link, const _KYMModuleInfo& module, std::uint32_t nameId,
                   std::uint32_t descriptionId, std::span<const ModulePropertyRecord> properties,
                   PossibleFn possible);

  const GUID& id() const { return module_.info.moduleId; }
  bool isModule(const GUID* module) const { return module && *module == id(); }
  static bool isGroup(const GUID* group) { return group && *group == GUID_DEFAULT_GROUP; }
  std::optional<std::size_t> findPropertyIndex(const GUID* property) const;
  const ModulePropertyRecord& property(std::size_t index) const { return properties_[index]; }
  std::size_t propertyCount() const { return properties_.size(); }

  static _KYStatus getContainerInfo(_KYContainerInfo* out);
  static _KYStatus getModuleCount(std::uint32_t* count);
  _KYStatus getModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* out) const;
  _KYStatus getModuleInfo(const GUID* module, _KYMModuleInfo* out) const;
  static _KYStatus getGroupCount(std::uint32_t* count);
  _KYStatus getGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* out) const;
  _KYStatus getGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* out) const;
  _KYStatus getPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) const;
  _KYStatus getPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                   _KYMPropertyInfo* out) const;
  _KYStatus getPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                            _KYMPropertyInfo* out) const;
  _KYStatus getPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                     std::uint32_t index, _KYPossibleValue* out) const;

 private:
  const EngineLink& link_;
  _KYMModuleInfo module_;
  std::uint32_t nameId_, descriptionId_;
  _KYMGroupInfo group_;
  std::span<const ModulePropertyRecord> properties_;
  PossibleFn possible_;
};

// Where a property call is headed after the module and group checks.
bool moduleAndGroup(const ModuleDescriptor& d, const GUID* module, const GUID* group);

}  // namespace kymod

// Defines the descriptor exports of the module contract (container, module,
// group and property descriptors, possible values) over one ModuleDescriptor.
// Every module built on the template answers them the same way.
#define KYMOD_DESCRIPTOR_EXPORTS(descriptor)                                                                      \
  KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {                                               \
    return kymod::ModuleDescriptor::getContainerInfo(info);                                                       \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) { return kymod::ModuleDescriptor::getModuleCount(count); } \
  KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {                        \
    return (descriptor).getModuleInfoByIndex(index, info);                                                        \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {                                \
    return (descriptor).getModuleInfo(module, info);                                                              \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetGroupCount(const GUID*, std::uint32_t* count) {                                       \
    return kymod::ModuleDescriptor::getGroupCount(count);                                                         \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {      \
    return (descriptor).getGroupInfoByIndex(module, index, info);                                                 \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {               \
    return (descriptor).getGroupInfo(module, group, info);                                                        \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {        \
    return (descriptor).getPropertiesCount(module, group, count);                                                 \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,       \
                                                _KYMPropertyInfo* info) {                                         \
    return (descriptor).getPropertyInfoByIndex(module, group, index, info);                                       \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,             \
                                         _KYMPropertyInfo* info) {                                                \
    return (descriptor).getPropertyInfo(module, group, property, info);                                           \
  }                                                                                                               \
  KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,    \
                                                  std::uint32_t index, _KYPossibleValue* value) {                 \
    return (descriptor).getPropertyPossibleValue(module, group, property, index, value);                          \
  }
