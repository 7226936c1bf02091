/*
 * Keeps a profile in memory as a tree of modules, groups and properties, where a property holds
 * default and current values for AC and DC. The tree is built from the top down, since adding a
 * group or property first looks up its parent. Value calls find the property by its three GUIDs,
 * check array kind, type, power type or index as needed, and then copy between the public value
 * record and the stored payload. Most failures are thrown as _KYStatus values, so callers must
 * catch them. Nothing here takes a lock, so callers must keep changes apart from other access.
 */
#include "engine/core/profile_data.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/core/text.h"

namespace engine {
namespace {

ValuePayload zeroPayload() { return ValuePayload{}; }

void checkPowerType(_KYPowerType pt) {
  if (pt != KY_AC && pt != KY_DC) throw STATUS_INVALID_POWER_TYPE;
}

// Linear search that throws the caller's missing status when no id matches. A null entry throws
// only if it is reached before the match. The reference points at the heap object rather than the
// list slot, so it survives growth of the list but not removal of the entry.
template <typename List>
auto& findIn(const List& list, const GUID& id, GUID std::remove_reference_t<decltype(*list.front())>::*member,
             _KYStatus missing) {
  for (const auto& entry : list) {
    if (!entry) throw STATUS_INTERNAL_CORRUPTION;
    if ((*entry).*member == id) return *entry;
  }
  throw missing;
}

}  // namespace

// Only the field that belongs to type is read, and an unknown type leaves dst as it was. Signed
// values travel through the unsigned fields without sign extension: a uint32Value of 0xFFFFFFFF is
// held as 4294967295, and copyPayloadOut narrows it back to the same 32 bits.
void copyPayloadIn(ValuePayload& dst, _KYValueType type, const _KYPropertyValue& src) {
  switch (type) {
    case KY_UINT32:
    case KY_INT32:
      dst.number = src.uint32Value;
      break;
    case KY_UINT64:
    case KY_INT64:
      dst.number = src.uint64Value;
      break;
    case KY_STRING: {
      std::size_t n = plat::boundedLength(src.stringValue, KY_STRING_VALUE_CHARS);
      // Text that fills the whole field loses its last character, which leaves room for the
      // terminator when it is copied out.
      if (n > KY_STRING_VALUE_CHARS - 1) n = KY_STRING_VALUE_CHARS - 1;
      try {
        // Built aside and swapped in, so running out of memory leaves the old text in place.
        std::u16string text(src.stringValue, n);
        dst.text.swap(text);
      } catch (const std::bad_alloc&) {
        throw STATUS_OUT_OF_MEMORY;
      }
      break;
    }
    default:
      break;
  }
}

// Counterpart of copyPayloadIn. It leaves dst.type alone, so the caller must set it to match.
void copyPayloadOut(_KYPropertyValue& dst, _KYValueType type, const ValuePayload& src) {
  switch (type) {
    case KY_UINT32:
    case KY_INT32:
      dst.uint32Value = static_cast<std::uint32_t>(src.number);
      break;
    case KY_UINT64:
    case KY_INT64:
      dst.uint64Value = src.number;
      break;
    case KY_STRING: {
      // The whole field: the text, then zeros.
      const std::size_t n = std::min<std::size_t>(src.text.size(), KY_STRING_VALUE_CHARS - 1);
      std::memset(dst.stringValue, 0, sizeof dst.stringValue);
      std::memcpy(dst.stringValue, src.text.data(), n * sizeof(char16_t));
      break;
    }
    default:
      break;
  }
}

// The first element lives in first_ and element i, from 1 up, in rest_[i - 1], so a scalar's
// single value needs no vector storage. size_ is raised last, so a failed push into rest_ does not
// change the count.
void ValueSequence::push_back(ValuePayload v) {
  if (size_ == 0) {
    first_ = std::move(v);
  } else {
    rest_.push_back(std::move(v));
  }
  ++size_;
}

// Does not check the index; the caller must ensure i < size(). Erasing 0 from [a, b, c] moves b
// into first_ and leaves [c] in rest_; erasing 2 instead removes rest_[1]. Erasing the only
// element resets first_ to a blank payload.
void ValueSequence::erase(std::size_t i) {
  if (i == 0) {
    first_ = rest_.empty() ? ValuePayload{} : std::move(rest_.front());
    if (!rest_.empty()) rest_.erase(rest_.begin());
  } else {
    rest_.erase(rest_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  --size_;
}

PropertyData::PropertyData(const GUID& id, bool array, _KYValueType type)
    : propertyId(id), valueType(type), isArray(array ? 1 : 0) {
  if (!array) {
    // Gives a scalar one zero value in every sequence, so it can be read before it is set and
    // seq[0] exists. Arrays start empty and grow through setElement.
    for (auto& seq : sequences) seq.push_back(zeroPayload());
  }
}

ProfileData::ProfileData() {
  // info is cleared and copied as raw bytes, so its type must stay free of members that own
  // memory, such as a std::u16string.
  std::memset(&info, 0, sizeof info);
  std::memset(profileClass, 0, sizeof profileClass);
  info.readOnly = 0;
  info.PMVisible = 1;
}

// Deep copy: every module, group and property is allocated anew, so the two profiles share no
// entries and can change independently. Running out of memory is thrown as STATUS_FAILED here,
// while a null entry passes through as STATUS_INTERNAL_CORRUPTION.
ProfileData::ProfileData(const ProfileData& other) {
  try {
    std::memcpy(&info, &other.info, sizeof info);
    std::memcpy(profileClass, other.profileClass, sizeof profileClass);
    // The copy is marked writable even when its source is read-only.
    info.readOnly = 0;
    keptModuleElements = other.keptModuleElements;
    for (const auto& m : other.modules) {
      if (!m) throw STATUS_INTERNAL_CORRUPTION;
      auto nm = std::make_unique<ModuleData>();
      nm->moduleId = m->moduleId;
      for (const auto& g : m->groups) {
        if (!g) throw STATUS_INTERNAL_CORRUPTION;
        auto ng = std::make_unique<GroupData>();
        ng->groupId = g->groupId;
        for (const auto& p : g->properties) {
          if (!p) throw STATUS_INTERNAL_CORRUPTION;
          ng->properties.push_back(std::make_unique<PropertyData>(*p));
        }
        nm->groups.push_back(std::move(ng));
      }
      modules.push_back(std::move(nm));
    }
  } catch (const std::bad_alloc&) {
    throw STATUS_FAILED;
  }
}

// Const only for the profile object itself: the returned entry can be modified, which is how the
// setters and the getters share one lookup.
ModuleData& ProfileData::findModule(const GUID& m) const {
  return findIn(modules, m, &ModuleData::moduleId, STATUS_INVALID_MODULE_ID);
}

GroupData& ProfileData::findGroup(const GUID& m, const GUID& g) const {
  return findIn(findModule(m).groups, g, &GroupData::groupId, STATUS_INVALID_GROUP_ID);
}

// Looks up level by level, so the thrown status names the first id that was not found: module,
// group or property.
PropertyData& ProfileData::findProperty(const GUID& m, const GUID& g, const GUID& p) const {
  return findIn(findGroup(m, g).properties, p, &PropertyData::propertyId, STATUS_INVALID_PROPERTY_ID);
}

// An existing module is left untouched and answered with STATUS_OK_FALSE. Null entries are passed
// over here, where findIn would throw.
_KYStatus ProfileData::AddModule(const GUID& module) {
  for (const auto& m : modules) {
    if (m && m->moduleId == module) return STATUS_OK_FALSE;
  }
  try {
    auto entry = std::make_unique<ModuleData>();
    entry->moduleId = module;
    modules.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return STATUS_OUT_OF_MEMORY;
  }
  return STATUS_OK;
}

// False means either that the group already exists or that memory ran out. An unknown module is
// thrown by findModule instead.
bool ProfileData::AddGroup(const GUID& module, const GUID& group) {
  ModuleData& m = findModule(module);
  for (const auto& g : m.groups) {
    if (g && g->groupId == group) return false;
  }
  try {
    auto entry = std::make_unique<GroupData>();
    entry->groupId = group;
    m.groups.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// An existing property keeps its own type and array kind even if the arguments differ; the answer
// is then false, as it is when memory runs out.
bool ProfileData::AddProperty(const GUID& module, const GUID& group, const GUID& property, bool isArray,
                              _KYValueType valueType) {
  GroupData& g = findGroup(module, group);
  for (const auto& p : g.properties) {
    if (p && p->propertyId == property) return false;
  }
  try {
    g.properties.push_back(std::make_unique<PropertyData>(property, isArray, valueType));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Destroys the entries, so references obtained from the find functions become invalid. The
// profile's info and class are kept.
void ProfileData::ClearModules() {
  modules.clear();
  keptModuleElements.clear();
}

namespace {

// slot is the accessor to use, defaults or current, so one body serves both setters. All checks
// come before the write, so a rejected call changes nothing.
void setScalar(PropertyData& prop, ValueSequence& (PropertyData::*slot)(_KYPowerType), _KYPowerType pt,
               const _KYPropertyValue& v) {
  if (prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  // copyPayloadIn picks the field by the property's type, so a record of another type would be
  // read from the wrong field.
  if (v.type != prop.valueType) throw STATUS_INVALID_VALUE_TYPE;
  checkPowerType(pt);
  auto& seq = (prop.*slot)(pt);
  if (seq.empty()) throw STATUS_INTERNAL_CORRUPTION;
  copyPayloadIn(seq[0], prop.valueType, v);
}

void getScalar(const PropertyData& prop, const ValueSequence& (PropertyData::*slot)(_KYPowerType) const,
               _KYPowerType pt, _KYPropertyValue& out) {
  if (prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  out.type = prop.valueType;
  checkPowerType(pt);
  const auto& seq = (prop.*slot)(pt);
  if (seq.empty()) throw STATUS_INTERNAL_CORRUPTION;
  copyPayloadOut(out, prop.valueType, seq[0]);
}

// Replaces an element or appends one, never leaving a gap: with 3 elements, index 2 replaces, 3
// appends and 4 throws. It does not check array kind or value type, so callers must do that first.
void setElement(PropertyData& prop, ValueSequence& seq, std::uint32_t index, const _KYPropertyValue& v) {
  if (index > seq.size()) throw STATUS_INDEX_OUT_OF_BOUNDS;
  // The value is made first, so a failure leaves the sequence as it was.
  ValuePayload value = zeroPayload();
  copyPayloadIn(value, prop.valueType, v);
  if (index < seq.size()) {
    seq[index] = std::move(value);
    return;
  }
  // The limit applies to appends only; elements of a full array can still be replaced.
  if (seq.size() >= kMaxArrayElements) throw STATUS_INDEX_OUT_OF_BOUNDS;
  try {
    seq.push_back(std::move(value));
  } catch (const std::bad_alloc&) {
    throw STATUS_OUT_OF_MEMORY;
  }
}

}  // namespace

void ProfileData::SetDefaultValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt,
                                  const _KYPropertyValue& v) {
  setScalar(findProperty(m, g, p), &PropertyData::defaults, pt, v);
}

void ProfileData::SetValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, const _KYPropertyValue& v) {
  setScalar(findProperty(m, g, p), &PropertyData::current, pt, v);
}

void ProfileData::GetDefaultValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt,
                                  _KYPropertyValue& out) const {
  getScalar(findProperty(m, g, p), &PropertyData::defaults, pt, out);
}

void ProfileData::GetValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt,
                           _KYPropertyValue& out) const {
  getScalar(findProperty(m, g, p), &PropertyData::current, pt, out);
}

void ProfileData::SetDefaultArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt,
                                       std::uint32_t index, const _KYPropertyValue& v) {
  PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  if (v.type != prop.valueType) throw STATUS_INVALID_VALUE_TYPE;
  checkPowerType(pt);
  setElement(prop, prop.defaults(pt), index, v);
}

void ProfileData::SetArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index,
                                const _KYPropertyValue& v) {
  PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  if (v.type != prop.valueType) throw STATUS_INVALID_VALUE_TYPE;
  checkPowerType(pt);
  setElement(prop, prop.current(pt), index, v);
}

std::uint32_t ProfileData::GetDefaultArraySize(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt) const {
  const PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  checkPowerType(pt);
  return static_cast<std::uint32_t>(prop.defaults(pt).size());
}

std::uint32_t ProfileData::GetArraySize(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt) const {
  const PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  checkPowerType(pt);
  return static_cast<std::uint32_t>(prop.current(pt).size());
}

void ProfileData::GetDefaultArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt,
                                       std::uint32_t index, _KYPropertyValue& out) const {
  const PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  // The AC defaults bound the index whatever the power type, as the store always has.
  if (index >= prop.defaults(KY_AC).size()) throw STATUS_INDEX_OUT_OF_BOUNDS;
  out.type = prop.valueType;
  checkPowerType(pt);
  const auto& seq = prop.defaults(pt);
  // The two power types may have different lengths: with 4 AC and 2 DC defaults, index 3 passes
  // the AC bound and is stopped here for KY_DC.
  if (index >= seq.size()) throw STATUS_INDEX_OUT_OF_BOUNDS;
  copyPayloadOut(out, prop.valueType, seq[index]);
}

void ProfileData::GetArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt, std::uint32_t index,
                                _KYPropertyValue& out) const {
  const PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  const auto& seq = prop.current(pt);
  if (index >= seq.size()) throw STATUS_INDEX_OUT_OF_BOUNDS;
  out.type = prop.valueType;
  checkPowerType(pt);
  copyPayloadOut(out, prop.valueType, seq[index]);
}

// Removes from the current values of one power type only; the defaults and the other power type
// keep theirs. Later elements move down, so after deleting index 1 of [a, b, c], c is at index 1.
void ProfileData::DeleteArrayValue(const GUID& m, const GUID& g, const GUID& p, _KYPowerType pt,
                                   std::uint32_t index) {
  PropertyData& prop = findProperty(m, g, p);
  if (!prop.isArray) throw STATUS_ARRAY_VALUE_MISMATCH;
  checkPowerType(pt);
  auto& seq = prop.current(pt);
  if (index >= seq.size()) throw STATUS_INDEX_OUT_OF_BOUNDS;
  seq.erase(index);
}

namespace {
// The pattern must take a string, an int and three strings in that order, because it arrives at
// run time and the arguments are fixed here. The temporary GUID strings live until the snprintf
// call ends, so their c_str pointers stay valid. Longer text is cut to 1023 characters.
std::u16string formatFailure(const char* pattern, const char* function, _KYStatus status, const GUID& module,
                             const GUID& group, const GUID& property) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, pattern, function, static_cast<int>(status), guidToString(module).c_str(),
                guidToString(group).c_str(), guidToString(property).c_str());
  return plat::toUtf16(buffer);
}
}  // namespace

std::u16string FormatApplyFailure(const char* function, _KYStatus status, const GUID& module, const GUID& group,
                                  const GUID& property) {
  return formatFailure("Function %s failed with error %d for module %s, group %s, property %s", function, status,
                       module, group, property);
}

std::u16string FormatDataException(const char* function, _KYStatus status, const GUID& module, const GUID& group,
                                   const GUID& property) {
  return formatFailure("Function %s caused exception %d for module %s, group %s, property %s", function, status,
                       module, group, property);
}

}  // namespace engine
