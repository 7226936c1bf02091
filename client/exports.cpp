// The RPC exports: check the pointers the call needs, copy what goes by
// value, call the engine, put its answer in the caller's buffers.
#include <algorithm>
#include <cstring>

#include "client/connection.h"
#include "client/texts.h"
#include "ky_client.h"

namespace {

using client::callEngine;
using Op = KYRpcOperation;
namespace w = ky_wire;

// Length of a caller's text, looking at no more than `capacity` units;
// `capacity` when it has no terminator there (too long for the wire).
std::size_t boundedText(const char16_t* text, std::size_t capacity) {
  // The bound is tested before the unit is read, so text[capacity] is never touched.
  std::size_t n = 0;
  while (n < capacity && text[n] != u'\0') ++n;
  return n;
}

// Copies a caller's text into a fixed wire field, or answers false and leaves the field as it was.
// One unit is kept for the terminator: with N = 4, "abc" gives n = 3 and fits, while "abcd" gives
// n = 4 and is refused rather than cut short.
template <std::size_t N>
bool copyText(char16_t (&dst)[N], const char16_t* src) {
  const std::size_t n = boundedText(src, N);
  if (n >= N) return false;
  // Only the n units before the terminator are copied; the line below writes the terminator
  // itself.
  std::memcpy(dst, src, n * sizeof(char16_t));
  dst[n] = u'\0';
  return true;
}

// Packs the five arguments that the property value calls share. It dereferences all four pointers,
// so callers run anyNull over them first. The power type is passed on unchecked.
w::IdsArgs ids(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
               _KYPowerType powerType) {
  w::IdsArgs a;
  a.profile = *profile;
  a.module = *module;
  a.group = *group;
  a.property = *property;
  a.powerType = powerType;
  return a;
}

// The common call: an out record or value copied into the caller's buffer
// once the engine answered.
template <Op O, typename Dst, typename Pick>
_KYStatus callInto(const w::In<O>& in, Dst* dst, Pick pick) {
  // The reply lands in this local record first, so a call that breaks off halfway through reading
  // cannot leave a partial answer in the caller's buffer.
  w::Out<O> out;
  bool completed = false;
  const _KYStatus status = callEngine<O>(in, out, &completed);
  // The test is whether a reply arrived, not whether the engine agreed: with an error status in a
  // complete reply, *dst is still overwritten. After a failed call *dst keeps its old content and
  // the status is STATUS_FAILED.
  if (completed) *dst = pick(out);
  return status;
}

// For operations whose only answer is a status. Without a connection callEngine fails with an
// invalid binding, shows that through the notifier and answers STATUS_FAILED, so callers here need
// no check of their own.
template <Op O>
_KYStatus callPlain(const w::In<O>& in) {
  w::Out<O> out;
  return callEngine<O>(in, out);
}

// Folds the null tests with ||, so pointers of different types can be checked in one call and the
// first null ends the search.
template <typename... P>
bool anyNull(const P*... p) {
  return ((p == nullptr) || ...);
}

}  // namespace

KY_EXPORT _KYStatus KYTestNotifications(const _KYNotificationInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnTestNotifications> in;
  // The whole record is copied into the request, so the caller's memory is not needed once the
  // arguments are marshalled.
  in.info = *info;
  return callPlain<Op::rpcfnTestNotifications>(in);
}

KY_EXPORT _KYStatus KYGetTamrelEngineVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* build,
                                             std::int32_t* revision) {
  if (anyNull(major, minor, build, revision)) return STATUS_INVALID_ARG;
  // Four separate outputs do not fit callInto's single destination, so its steps are written out
  // here. The four numbers are stored together or, when the call fails, not at all.
  w::Out<Op::rpcfnGetTamrelEngineVersion> out;
  bool completed = false;
  const _KYStatus status = callEngine<Op::rpcfnGetTamrelEngineVersion>({}, out, &completed);
  if (completed) {
    *major = out.major;
    *minor = out.minor;
    *build = out.build;
    *revision = out.revision;
  }
  return status;
}

KY_EXPORT _KYStatus KYGetModulesCount(std::int32_t* count) {
  if (count == nullptr) return STATUS_INVALID_ARG;
  // The operation takes no input, hence the empty braces; the lambda picks the field of the reply
  // that goes to the caller.
  return callInto<Op::rpcfnGetModulesCount>({}, count, [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetModuleInfoByIndex(std::int32_t index, _KYModuleInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  // The index is not range-checked on this side. It goes to the engine as given, and the engine's
  // status is the answer for one that is out of range.
  return callInto<Op::rpcfnGetModuleInfoByIndex>({index}, info, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYGetModuleInfo(const GUID* module, _KYModuleInfo* info) {
  if (anyNull(module, info)) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetModuleInfo>({*module}, info, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYGetModuleConfiguration(const GUID* module, std::int32_t itemId, void* buffer,
                                             std::int32_t bufferSize) {
  if (module == nullptr || buffer == nullptr) return STATUS_INVALID_ARG;
  // Negative sizes must be refused here, because the size is converted to an unsigned type further
  // down, where -1 would become a huge count. Zero is accepted, though the buffer pointer must
  // still be non-null.
  if (bufferSize < 0 || bufferSize > w::kMaxConfigurationBytes) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnGetModuleConfiguration> in;
  in.module = *module;
  in.itemId = itemId;
  // Tells the engine how many bytes the caller has room for.
  in.size = bufferSize;
  w::Out<Op::rpcfnGetModuleConfiguration> out;
  bool completed = false;
  const _KYStatus status = callEngine<Op::rpcfnGetModuleConfiguration>(in, out, &completed);
  if (completed) {
    // Copies the smaller of the reply and the caller's room: 16 bytes answered into an 8-byte
    // buffer copies 8, while 4 answered copies 4 and leaves the rest untouched. The caller is not
    // told the number copied.
    const std::size_t n = std::min(out.buffer.size(), static_cast<std::size_t>(bufferSize));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(buffer, out.buffer.data(), n);
  }
  return status;
}

KY_EXPORT _KYStatus KYSetModuleConfiguration(const GUID* module, std::int32_t itemId, const void* buffer,
                                             std::int32_t bufferSize) {
  if (module == nullptr || buffer == nullptr) return STATUS_INVALID_ARG;
  // Has to come before the pointer arithmetic below: a negative size would put the end of the
  // range before its start.
  if (bufferSize < 0 || bufferSize > w::kMaxConfigurationBytes) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnSetModuleConfiguration> in;
  in.module = *module;
  in.itemId = itemId;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // The request owns a copy of the bytes, and the size sent beside them equals the vector's
  // length. A size of 0 sends an empty buffer.
  in.buffer.assign(bytes, bytes + bufferSize);
  in.size = bufferSize;
  return callPlain<Op::rpcfnSetModuleConfiguration>(in);
}

KY_EXPORT _KYStatus KYGetGroupsCount(const GUID* module, std::int32_t* count) {
  if (anyNull(module, count)) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetGroupsCount>({*module}, count, [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetGroupInfoByIndex(const GUID* module, std::int32_t index, _KYGroupInfo* info) {
  if (anyNull(module, info)) return STATUS_INVALID_ARG;
  // Copied before the call because module may point into *info, which the answer overwrites. The
  // comparison below then still uses the id that was sent.
  const GUID m = *module;
  const _KYStatus status =
      callInto<Op::rpcfnGetGroupInfoByIndex>({m, index}, info, [](auto& o) { return o.record; });
  // Runs after the engine's record is in the caller's buffer and edits it there. The status test
  // matters because callInto also copies a record that came with an error status, and such a
  // record is left as received.
  if (status == STATUS_OK && m == GUID_POWER_SETTINGS_MODULE) client::replaceGroupTexts(*info);
  return status;
}

KY_EXPORT _KYStatus KYGetGroupInfo(const GUID* module, const GUID* group, _KYGroupInfo* info) {
  if (anyNull(module, group, info)) return STATUS_INVALID_ARG;
  // Kept in a local for the same reason as in KYGetGroupInfoByIndex: the record written to *info
  // could change *module.
  const GUID m = *module;
  const _KYStatus status = callInto<Op::rpcfnGetGroupInfo>({m, *group}, info, [](auto& o) { return o.record; });
  if (status == STATUS_OK && m == GUID_POWER_SETTINGS_MODULE) client::replaceGroupTexts(*info);
  return status;
}

KY_EXPORT _KYStatus KYGetPropertiesCount(const GUID* module, const GUID* group, std::int32_t* count) {
  if (anyNull(module, group, count)) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetPropertiesCount>({*module, *group}, count, [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::int32_t index,
                                             _KYPropertyInfo* info) {
  if (anyNull(module, group, info)) return STATUS_INVALID_ARG;
  // Both ids are needed again after *info has been written, so neither is read through the
  // caller's pointers a second time.
  const GUID m = *module, g = *group;
  const _KYStatus status =
      callInto<Op::rpcfnGetPropertyInfoByIndex>({m, g, index}, info, [](auto& o) { return o.record; });
  if (status == STATUS_OK) {
    // The module decides which replacement runs. Power settings also pass the group id, while the
    // services variant works from the record alone; records of other modules stay as the engine
    // sent them.
    if (m == GUID_POWER_SETTINGS_MODULE) client::replacePowerPropertyTexts(g, *info);
    else if (m == GUID_SERVICES_MODULE) client::replaceServicePropertyTexts(*info);
  }
  return status;
}

KY_EXPORT _KYStatus KYGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                      _KYPropertyInfo* info) {
  if (anyNull(module, group, property, info)) return STATUS_INVALID_ARG;
  // The property id is used only to build the request, so unlike these two it needs no local copy.
  const GUID m = *module, g = *group;
  const _KYStatus status =
      callInto<Op::rpcfnGetPropertyInfo>({m, g, *property}, info, [](auto& o) { return o.record; });
  if (status == STATUS_OK && m == GUID_POWER_SETTINGS_MODULE) client::replacePowerPropertyTexts(g, *info);
  return status;
}

KY_EXPORT _KYStatus KYGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                               std::int32_t index, _KYPossibleValue* value) {
  if (anyNull(module, group, property, value)) return STATUS_INVALID_ARG;
  // All three ids are copied, since the request uses them and the group and property are used once
  // more after *value is written.
  const GUID m = *module, g = *group, p = *property;
  const _KYStatus status =
      callInto<Op::rpcfnGetPropertyPossibleValue>({m, g, p, index}, value, [](auto& o) { return o.record; });
  // The index goes along with the ids because the record is one entry in the property's list of
  // possible values, and the replacement is told which one.
  if (status == STATUS_OK && m == GUID_POWER_SETTINGS_MODULE) client::replacePossibleValue(g, p, index, *value);
  return status;
}

// ---- Values ---------------------------------------------------------------------

KY_EXPORT _KYStatus KYGetPropertyDefaultValue(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType,
                                              _KYPropertyValue* value) {
  if (anyNull(profile, module, group, property, value)) return STATUS_INVALID_ARG;
  // The shared id block is the complete request for this operation, so the result of ids() is
  // passed directly.
  return callInto<Op::rpcfnGetPropertyDefaultValue>(ids(profile, module, group, property, powerType), value,
                                                    [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYGetPropertyDefaultArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType,
                                                  std::int32_t* size) {
  if (anyNull(profile, module, group, property, size)) return STATUS_INVALID_ARG;
  // Reports the number of entries through the reply's count field; the entries themselves are
  // fetched one at a time by index.
  return callInto<Op::rpcfnGetPropertyDefaultArraySize>(ids(profile, module, group, property, powerType), size,
                                                        [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetPropertyDefaultArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType,
                                                   std::int32_t index, _KYPropertyValue* value) {
  if (anyNull(profile, module, group, property, value)) return STATUS_INVALID_ARG;
  w::IdsIndexArgs in;
  // The indexed request derives from IdsArgs. Assigning through a base reference fills just that
  // part, so the index has to be set separately below.
  static_cast<w::IdsArgs&>(in) = ids(profile, module, group, property, powerType);
  in.index = index;
  return callInto<Op::rpcfnGetPropertyDefaultArrayValue>(in, value, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                       const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  if (anyNull(profile, module, group, property, value)) return STATUS_INVALID_ARG;
  // Same request shape as the default value call; only the operation differs, and with it which
  // value the engine returns.
  return callInto<Op::rpcfnGetPropertyValue>(ids(profile, module, group, property, powerType), value,
                                             [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                       const GUID* property, _KYPowerType powerType,
                                       const _KYPropertyValue* value) {
  if (anyNull(profile, module, group, property, value)) return STATUS_INVALID_ARG;
  w::IdsValueArgs in;
  static_cast<w::IdsArgs&>(in) = ids(profile, module, group, property, powerType);
  // Copied whole, with no check here of the value's type or range against the property.
  in.value = *value;
  return callPlain<Op::rpcfnSetPropertyValue>(in);
}

KY_EXPORT _KYStatus KYGetPropertyArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::int32_t* size) {
  if (anyNull(profile, module, group, property, size)) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetPropertyArraySize>(ids(profile, module, group, property, powerType), size,
                                                 [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::int32_t index,
                                            _KYPropertyValue* value) {
  if (anyNull(profile, module, group, property, value)) return STATUS_INVALID_ARG;
  w::IdsIndexArgs in;
  static_cast<w::IdsArgs&>(in) = ids(profile, module, group, property, powerType);
  in.index = index;
  return callInto<Op::rpcfnGetPropertyArrayValue>(in, value, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYSetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::int32_t index,
                                            const _KYPropertyValue* value) {
  if (anyNull(profile, module, group, property, value)) return STATUS_INVALID_ARG;
  w::IdsIndexValueArgs in;
  static_cast<w::IdsArgs&>(in) = ids(profile, module, group, property, powerType);
  // Index and value are the members this request adds to the id block. Both must be set after the
  // block is filled, or the engine gets whatever they were initialised with.
  in.index = index;
  in.value = *value;
  return callPlain<Op::rpcfnSetPropertyArrayValue>(in);
}

KY_EXPORT _KYStatus KYDeletePropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType, std::int32_t index) {
  // No value pointer takes part in a delete, so only the four ids are checked.
  if (anyNull(profile, module, group, property)) return STATUS_INVALID_ARG;
  w::IdsIndexArgs in;
  static_cast<w::IdsArgs&>(in) = ids(profile, module, group, property, powerType);
  in.index = index;
  return callPlain<Op::rpcfnDeletePropertyArrayValue>(in);
}

KY_EXPORT _KYStatus KYGetCurrentPowerState(_KYPowerType* powerType) {
  if (powerType == nullptr) return STATUS_INVALID_ARG;
  // The destination is an enum rather than a record, and callInto's plain assignment serves both.
  return callInto<Op::rpcfnGetCurrentPowerState>({}, powerType, [](auto& o) { return o.powerType; });
}

// ---- Locales ----------------------------------------------------------------------

KY_EXPORT _KYStatus KYGetLocalesCount(const GUID* module, std::int32_t* count) {
  if (anyNull(module, count)) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetLocalesCount>({*module}, count, [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetLocaleInfo(const GUID* module, std::int32_t index, _KYLocaleInfo* locale) {
  if (anyNull(module, locale)) return STATUS_INVALID_ARG;
  // Module and index are copied into the request by the braces, so their order must match the
  // members of the wire type.
  return callInto<Op::rpcfnGetLocaleInfo>({*module, index}, locale, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYGetLocale(const GUID* module, _KYLocaleInfo* locale) {
  if (anyNull(module, locale)) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetLocale>({*module}, locale, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYSetLocale(const GUID* module, const _KYLocaleInfo* locale) {
  if (anyNull(module, locale)) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnSetLocale> in;
  in.module = *module;
  // The locale travels as a complete record, not as a bare name; its text is not examined here.
  in.locale = *locale;
  return callPlain<Op::rpcfnSetLocale>(in);
}

// ---- Profiles -----------------------------------------------------------------------

KY_EXPORT _KYStatus KYGetProfileCount(std::int32_t* count) {
  if (count == nullptr) return STATUS_INVALID_ARG;
  return callInto<Op::rpcfnGetProfileCount>({}, count, [](auto& o) { return o.count; });
}

KY_EXPORT _KYStatus KYGetProfileInfoByIndex(std::int32_t index, _KYProfileInfo* info) {
  if (info == nullptr) return STATUS_INVALID_ARG;
  _KYStatus status = callInto<Op::rpcfnGetProfileInfoByIndex>({index}, info, [](auto& o) { return o.record; });
  // The test uses the id in the answered record, as the caller gave only an index. The
  // replacement's own status becomes the result, so this export can report a failure although
  // *info is already filled in.
  if (status == STATUS_OK && isBuiltInSchemeGuid(info->profileId)) status = client::replaceSchemeTexts(*info);
  return status;
}

KY_EXPORT _KYStatus KYGetProfileInfo(const GUID* profile, _KYProfileInfo* info) {
  if (anyNull(profile, info)) return STATUS_INVALID_ARG;
  _KYStatus status = callInto<Op::rpcfnGetProfileInfo>({*profile}, info, [](auto& o) { return o.record; });
  // Looks at the id the engine returned rather than *profile, which keeps this path the same as
  // the lookup by index.
  if (status == STATUS_OK && isBuiltInSchemeGuid(info->profileId)) status = client::replaceSchemeTexts(*info);
  return status;
}

KY_EXPORT _KYStatus KYDuplicateProfile(const GUID* source, GUID* newProfile, const char16_t* name,
                                       const char16_t* description) {
  if (anyNull(source, newProfile) || anyNull(name, description)) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnDuplicateProfile> in;
  in.source = *source;
  // Text that is too long answers STATUS_FAILED, not STATUS_INVALID_ARG. It ends here without a
  // call, so nothing is sent, the notifier stays silent and *newProfile is unchanged.
  if (!copyText(in.name, name) || !copyText(in.description, description)) return STATUS_FAILED;
  // A complete reply stores its id even when the status is an error, so callers should read
  // *newProfile only after STATUS_OK.
  return callInto<Op::rpcfnDuplicateProfile>(in, newProfile, [](auto& o) { return o.id; });
}

KY_EXPORT _KYStatus KYSetProfileName(const GUID* profile, const char16_t* name) {
  if (profile == nullptr || name == nullptr) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnSetProfileName> in;
  in.profile = *profile;
  // An empty name passes this check and is sent; only a name without a terminator inside the
  // field's size is refused.
  if (!copyText(in.name, name)) return STATUS_FAILED;
  return callPlain<Op::rpcfnSetProfileName>(in);
}

KY_EXPORT _KYStatus KYSetProfileDescription(const GUID* profile, const char16_t* description) {
  if (profile == nullptr || description == nullptr) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnSetProfileDescription> in;
  in.profile = *profile;
  // The limit comes from the description field's own array size, which copyText deduces, so it
  // follows the wire type if that changes.
  if (!copyText(in.description, description)) return STATUS_FAILED;
  return callPlain<Op::rpcfnSetProfileDescription>(in);
}

KY_EXPORT _KYStatus KYGetProfileClass(const GUID* profile, _KYLocaleInfo* profileClass) {
  if (anyNull(profile, profileClass)) return STATUS_INVALID_ARG;
  // The class is returned in the same record type that the locale calls use.
  return callInto<Op::rpcfnGetProfileClass>({*profile}, profileClass, [](auto& o) { return o.record; });
}

KY_EXPORT _KYStatus KYSetProfileClass(const GUID* profile, const _KYLocaleInfo* profileClass) {
  if (anyNull(profile, profileClass)) return STATUS_INVALID_ARG;
  w::In<Op::rpcfnSetProfileClass> in;
  in.profile = *profile;
  // The input record is stored in the request's text member, the counterpart of the record read by
  // KYGetProfileClass.
  in.text = *profileClass;
  return callPlain<Op::rpcfnSetProfileClass>(in);
}

KY_EXPORT _KYStatus KYDeleteProfile(const GUID* profile) {
  if (profile == nullptr) return STATUS_INVALID_ARG;
  // No test for built-in or active profiles happens on this side; whether the profile may be
  // deleted is the engine's decision, returned as the status.
  return callPlain<Op::rpcfnDeleteProfile>({*profile});
}

KY_EXPORT _KYStatus KYGetActiveProfile(GUID* profile) {
  if (profile == nullptr) return STATUS_INVALID_ARG;
  // On a failed call *profile keeps the caller's earlier value, so it must not be taken for the
  // active profile without checking the status.
  return callInto<Op::rpcfnGetActiveProfile>({}, profile, [](auto& o) { return o.id; });
}

KY_EXPORT _KYStatus KYSetActiveProfile(const GUID* profile) {
  if (profile == nullptr) return STATUS_INVALID_ARG;
  // Sends just the id. Nothing is cached in this process, so a later KYGetActiveProfile asks the
  // engine again.
  return callPlain<Op::rpcfnSetActiveProfile>({*profile});
}
