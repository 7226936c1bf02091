/*
 * Calls run both ways between engine and module library, and this header fixes the shape of each
 * direction. The engine resolves the exports by name and passes its function table through
 * KYMInitializeContainer; from then on a module reaches the engine through that table, while the
 * engine asks the module for its modules, groups, properties and values. Most calls identify their
 * target by GUID and write results through pointers, leaving the return value for the status. A
 * change to a value travels as a _KYMSetRequest through the pre-set hooks, whose verdict decides
 * whether it goes on. Field offsets, table slots and export order are part of the binary
 * interface, so the static_asserts stop the build when the offsets and slots they check move.
 */
#pragma once
// The contract between the engine and a module library: the 33 exported KYM
// functions, the records only modules and the engine see, and the table of
// engine functions (KYEngineCallbacks) every library gets at initialisation.
// Everything here crosses a shared-library boundary with C linkage; nothing
// may throw across it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ky_export.h"
#include "ky_types.h"

// ---------------------------------------------------------------------------
// Records.

#pragma pack(push, 4)

// What a library says about itself before it is initialised; every library of
// the system writes 0, 0, 1. The engine hands over a larger area and reads
// nothing of it.
struct _KYContainerInfo {
  // Three 32-bit words make 12 bytes. A library writes no more than this, although the area it is
  // handed is larger.
  std::uint32_t words[3];
};

// One power-setting change as a module's subscription handler receives it:
// the setting, the length of its data, then the data bytes.
struct KYPowerSettingChange {
  // One handler can be subscribed to several settings in a single call, so it has to compare this
  // GUID before it interprets the data bytes.
  GUID powerSetting;
  // Counts the data bytes only, without the 20 bytes in front of them. With dataLength 4 the
  // record takes 20 + 4 = 24 bytes.
  std::uint32_t dataLength;
  // The declared bound of 1 only marks where the data starts. Because of tail padding sizeof gives
  // 24, so work out a record's size as offsetof(data) + dataLength: for one data byte that is 21,
  // and for 16 bytes it is 36.
  std::uint8_t data[1];  // dataLength bytes follow from here
};

#pragma pack(pop)

// Both sides are built separately, so a fourth word or a wider type has to fail here instead of
// changing what a library writes into the engine's area.
static_assert(sizeof(_KYContainerInfo) == 12);
// The area the engine provides for _KYContainerInfo.
inline constexpr std::size_t KY_CONTAINER_INFO_AREA_BYTES = 20;
// The area must hold at least what a library writes. At present 12 of the 20 bytes are used, which
// leaves room for two more 32-bit words before this fails.
static_assert(sizeof(_KYContainerInfo) <= KY_CONTAINER_INFO_AREA_BYTES);
// A GUID fills bytes 0 to 15, so the length follows it without a gap.
static_assert(offsetof(KYPowerSettingChange, dataLength) == 16);
// The data follows the four length bytes directly, at 16 + 4. Code that builds or reads these
// records by byte offset depends on this.
static_assert(offsetof(KYPowerSettingChange, data) == 20);

// The data bytes of a power-setting change.
inline const std::uint8_t* powerSettingData(const KYPowerSettingChange* change) {
  // The address is computed from the start of the record, not taken from the one-element array,
  // because the bytes run past that array's declared bound. The pointer must not be null and the
  // result lives no longer than the record. Read at most dataLength bytes, and copy them out if
  // wider types need alignment.
  return reinterpret_cast<const std::uint8_t*>(change) + offsetof(KYPowerSettingChange, data);
}

// Operation of a pre-set request.
enum _KYMSetOperation : std::uint32_t {
  // Corresponds to table entry EngineSetPropertyValue. The request's arrayIndex is 0 here and
  // carries no meaning.
  KYM_SET_VALUE = 0,
  // Index 0 is also used for single values, so arrayIndex alone cannot tell the two cases apart; a
  // hook has to look at the operation.
  KYM_SET_ARRAY_VALUE = 1,
  // The only operation without a value, so a hook must test for it before it dereferences
  // request->value.
  KYM_DELETE_ARRAY_VALUE = 2,
};

// Verdict a pre-set hook leaves in the request.
enum _KYMSetVerdict : std::uint32_t {
  // Being zero, this is also the state a request starts in: a hook that leaves the verdict
  // untouched lets the change go on.
  KYM_VERDICT_CONTINUE = 0,
  // Turns the change down, unlike a take-over, where the hook deals with the change itself.
  KYM_VERDICT_REFUSE = 1,
  KYM_VERDICT_TAKE_OVER = 2,  // neither the module is called nor the value stored
};

// Built by the engine for pre-set hooks; lives only for the walk over the
// hooks, in the engine's process, so it keeps natural alignment.
struct _KYMSetRequest {
  // Read this first, since it decides whether arrayIndex and value mean anything.
  std::uint32_t operation;  // a _KYMSetOperation
  // These four pointers identify the property being changed. They are good only during the walk
  // over the hooks, so a hook that remembers the target has to copy the GUIDs and not the
  // pointers.
  const GUID* profile;
  const GUID* module;
  const GUID* group;
  const GUID* property;
  std::uint32_t arrayIndex;  // 0 for a single value
  // Held as a plain 32-bit integer, so it needs a cast before it is passed to a table entry that
  // takes a _KYPowerType.
  std::uint32_t powerType;   // a _KYPowerType
  // Const, so a hook inspects the proposed value but does not edit it in place; its influence on
  // the change goes through the verdict.
  const _KYPropertyValue* value;  // null for a delete
  // The field a hook writes its answer to, and the reason the handler receives a non-const
  // request. The same request object serves the whole walk over the hooks.
  std::uint32_t verdict;          // a _KYMSetVerdict, 0 before the first hook
};

// Registry roots a module is told to use; the numbers follow plat::reg::Hive.
enum KYRegistryRoot : std::uint32_t {
  // A small selector, not a Windows HKEY handle, so it has to be translated before a registry
  // call. Renumbering it means changing plat::reg::Hive as well.
  KY_HKEY_LOCAL_MACHINE = 0,
  KY_HKEY_CURRENT_USER = 1,
};

extern "C" {

// ---------------------------------------------------------------------------
// Handler types.

// The application's notification callback; the record is valid only during the call.
typedef void (*KYNotificationHandler)(void* context, const _KYNotificationInfo* info);

// Post-set hook: told after a change was accepted.
typedef void (*KYMValueChangedHandler)(void* context, const _KYNotificationInfo* info);

// Pre-set hook: may refuse the change or take it over through request->verdict.
typedef void (*KYMValueSetHandler)(void* context, _KYMSetRequest* request);

// Power-setting subscription; the change record is valid only during the call.
typedef void (*KYMPowerSettingHandler)(const KYPowerSettingChange* change, void* context);

// Session-event subscription.
typedef void (*KYMSessionEventHandler)(std::uint32_t eventType, std::uint32_t sessionId, void* context);

}  // extern "C"

// ---------------------------------------------------------------------------
// The engine callback table: 41 entries, entry N is the N-th pointer. Entries
// 0 to 36 answer a _KYStatus; 37 to 40 answer 1 for success and 0 for failure.
// Text is UTF-16; buffer sizes count char16_t units.
struct KYEngineCallbacks {
  // Modules, groups, properties (no profiles lock).
  _KYStatus (*EngineGetModuleCount)(std::uint32_t* count);                                         // 0
  // Modules come back as _KYModuleInfo here, while the library's own exports fill a
  // _KYMModuleInfo. Groups and properties use the _KYM records in both directions, so only the
  // module record differs between the two sides.
  _KYStatus (*EngineGetModuleInfoByIndex)(std::uint32_t index, _KYModuleInfo* info);               // 1
  _KYStatus (*EngineGetModuleInfo)(const GUID* module, _KYModuleInfo* info);                       // 2
  _KYStatus (*EngineGetModuleConfiguration)(const GUID* module, std::uint32_t itemId, void* buffer,
                                            std::uint32_t size);                                   // 3
  // The buffer is untyped and described only by size, so caller and module must agree on the
  // layout behind each itemId. The parameters match those of KYMSetModuleConfiguration.
  _KYStatus (*EngineSetModuleConfiguration)(const GUID* module, std::uint32_t itemId, const void* buffer,
                                            std::uint32_t size);                                   // 4
  _KYStatus (*EngineGetGroupCount)(const GUID* module, std::uint32_t* count);                      // 5
  _KYStatus (*EngineGetGroupInfoByIndex)(const GUID* module, std::uint32_t index, _KYMGroupInfo* info);  // 6
  _KYStatus (*EngineGetGroupInfo)(const GUID* module, const GUID* group, _KYMGroupInfo* info);     // 7
  _KYStatus (*EngineGetPropertiesCount)(const GUID* module, const GUID* group, std::uint32_t* count);  // 8
  _KYStatus (*EngineGetPropertyInfoByIndex)(const GUID* module, const GUID* group, std::uint32_t index,
                                            _KYMPropertyInfo* info);                               // 9
  _KYStatus (*EngineGetPropertyInfo)(const GUID* module, const GUID* group, const GUID* property,
                                     _KYMPropertyInfo* info);                                      // 10
  // Neither the table nor the exports offer a call that counts possible values, so the bound for
  // index has to come from somewhere other than a count function.
  _KYStatus (*EngineGetPropertyPossibleValue)(const GUID* module, const GUID* group, const GUID* property,
                                              std::uint32_t index, _KYPossibleValue* value);       // 11

  // Profile-level values, exactly as a client reaches them (profiles lock).
  _KYStatus (*EngineGetPropertyDefaultValue)(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType,
                                             _KYPropertyValue* value);                             // 12
  // Asks for the number of elements, so it takes no index; the element calls put the index between
  // the power type and the value.
  _KYStatus (*EngineGetPropertyDefaultArraySize)(const GUID* profile, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType,
                                                 std::uint32_t* size);                             // 13
  _KYStatus (*EngineGetPropertyDefaultArrayValue)(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType,
                                                  std::uint32_t index, _KYPropertyValue* value);   // 14
  _KYStatus (*EngineGetPropertyValue)(const GUID* profile, const GUID* module, const GUID* group,
                                      const GUID* property, _KYPowerType powerType,
                                      _KYPropertyValue* value);                                    // 15
  // This entry and the two array entries that set and delete correspond one to one to the three
  // values of _KYMSetOperation.
  _KYStatus (*EngineSetPropertyValue)(const GUID* profile, const GUID* module, const GUID* group,
                                      const GUID* property, _KYPowerType powerType,
                                      const _KYPropertyValue* value);                              // 16
  _KYStatus (*EngineGetPropertyArraySize)(const GUID* profile, const GUID* module, const GUID* group,
                                          const GUID* property, _KYPowerType powerType,
                                          std::uint32_t* size);                                    // 17
  _KYStatus (*EngineGetPropertyArrayValue)(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                           _KYPropertyValue* value);                               // 18
  _KYStatus (*EngineSetPropertyArrayValue)(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                           const _KYPropertyValue* value);                         // 19
  // Has no value argument, which matches the null value in a delete request.
  _KYStatus (*EngineDeletePropertyArrayValue)(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType,
                                              std::uint32_t index);                                // 20

  // Profiles, the active profile and the power state.
  _KYStatus (*EngineGetProfileCount)(std::uint32_t* count);                                        // 21
  _KYStatus (*EngineGetProfileInfoByIndex)(std::uint32_t index, _KYProfileInfo* info);             // 22
  _KYStatus (*EngineGetProfileInfo)(const GUID* profile, _KYProfileInfo* info);                    // 23
  _KYStatus (*EngineGetActiveProfile)(GUID* profile);                                              // 24
  _KYStatus (*EngineSetActiveProfile)(const GUID* profile);                                        // 25
  _KYStatus (*EngineGetCurrentPowerState)(_KYPowerType* powerType);                                // 26

  // Value-change hooks.
  _KYStatus (*EngineAddPostSetHook)(KYMValueChangedHandler handler, void* context,
                                    std::uint32_t allProfiles);                                    // 27
  // Only handler and context identify the registration; allProfiles is not repeated. Keep the
  // context pointer that was used for adding, because another pointer names a different
  // registration.
  _KYStatus (*EngineRemovePostSetHook)(KYMValueChangedHandler handler, void* context);             // 28
  _KYStatus (*EngineAddPreSetHook)(KYMValueSetHandler handler, void* context, std::uint32_t allProfiles);  // 29
  // Takes the same handler and context pair that was given to EngineAddPreSetHook, for example
  // when the object behind the context is about to be destroyed.
  _KYStatus (*EngineRemovePreSetHook)(KYMValueSetHandler handler, void* context);                  // 30

  // Texts, notifications, subscriptions, logging.
  _KYStatus (*EngineGetLocalizedString)(std::uint32_t stringId, const char16_t* locale, char16_t* buffer,
                                        std::uint32_t bufferChars);                                // 31
  _KYStatus (*EngineGetConstantPair)(std::uint32_t* first, std::uint32_t* second);                 // 32
  _KYStatus (*EngineNotify)(const _KYNotificationInfo* info);                                      // 33
  // Settings points to an array of count GUIDs. The table has no entry that cancels a
  // subscription, so handler and context must stay usable for as long as the engine may deliver
  // events.
  _KYStatus (*EngineSubscribePowerSettings)(const GUID* settings, std::uint32_t count,
                                            KYMPowerSettingHandler handler, void* context);        // 34
  // There is no matching entry to unsubscribe here either, so the context must outlive the
  // possible calls.
  _KYStatus (*EngineSubscribeSessionEvents)(KYMSessionEventHandler handler, void* context);        // 35
  _KYStatus (*EngineAddLogEntry)(std::uint32_t group, std::uint32_t level, const char16_t* text);  // 36

  // Folders and the registry key (1 success, 0 failure).
  std::int32_t (*EngineGetDefaultDataPath)(char16_t* buffer, std::uint32_t chars);                 // 37
  // Answers 1 for success, so the result must not be run through the checks used for the _KYStatus
  // entries.
  std::int32_t (*EngineGetDefaultInitDataPath)(char16_t* buffer, std::uint32_t chars);             // 38
  // The key is returned in two parts, a root selector and a path below it; chars limits only the
  // path buffer, in char16_t units.
  std::int32_t (*EngineGetRegistryRoot)(KYRegistryRoot* root, char16_t* subKey, std::uint32_t chars);  // 39
  // The same function in a second slot.
  std::int32_t (*EngineGetRegistryRoot2)(KYRegistryRoot* root, char16_t* subKey, std::uint32_t chars);  // 40
};

// Counted by hand and tied to the struct by the next assertion. Adding an entry means raising this
// number too; with 8-byte pointers the table is 41 * 8 = 328 bytes.
inline constexpr std::size_t KY_ENGINE_CALLBACK_COUNT = 41;
// Holds only while the struct consists of nothing but pointers, without padding. A data field or a
// missing entry changes the size and stops the build.
static_assert(sizeof(KYEngineCallbacks) == KY_ENGINE_CALLBACK_COUNT * sizeof(void*));
// Pins the first entry after the module, group and property block: slots 0 to 11 come before it,
// so its offset is 12 * 8 = 96 bytes with 8-byte pointers. These checks catch an entry inserted
// into or dropped from an earlier block. Two entries swapped inside a block leave the pinned
// offsets unchanged, so order within a block has to be kept by hand.
static_assert(offsetof(KYEngineCallbacks, EngineGetPropertyDefaultValue) == 12 * sizeof(void*));
// The nine value entries occupy slots 12 to 20, which puts the profile block at 21.
static_assert(offsetof(KYEngineCallbacks, EngineGetProfileCount) == 21 * sizeof(void*));
static_assert(offsetof(KYEngineCallbacks, EngineAddPostSetHook) == 27 * sizeof(void*));
static_assert(offsetof(KYEngineCallbacks, EngineGetLocalizedString) == 31 * sizeof(void*));
static_assert(offsetof(KYEngineCallbacks, EngineNotify) == 33 * sizeof(void*));
static_assert(offsetof(KYEngineCallbacks, EngineAddLogEntry) == 36 * sizeof(void*));
// Marks the switch of return convention: slot 36 is the last that answers a _KYStatus.
static_assert(offsetof(KYEngineCallbacks, EngineGetDefaultDataPath) == 37 * sizeof(void*));
// Slot 40 is the last one. Both registry slots must be filled, since a module may call through
// either.
static_assert(offsetof(KYEngineCallbacks, EngineGetRegistryRoot2) == 40 * sizeof(void*));

// ---------------------------------------------------------------------------
// The module library exports, in the order the engine resolves them. GUID
// arguments point to 16-byte GUIDs; value calls carry the profile concerned.

KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks);
// Closes what KYMInitializeContainer opened. That call is the only export that receives the engine
// table, so a library has to keep what it needs from it for all later calls into the engine.
KY_EXPORT _KYStatus KYMUninitializeContainer();
// Asked before initialisation, so an implementation cannot rely on the engine table here.
KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info);
// One library may hold several modules, which is why most later exports take a module GUID.
KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count);
// Index is unsigned here but a signed 32-bit integer in the RPC requests. A request index of -1
// converts to 4294967295, so a single check against the count rejects negative and too large
// values alike.
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info);
KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info);
// Works on one module and carries no table; the library already received that at container level.
KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module);
KY_EXPORT _KYStatus KYMUninitializeModule(const GUID* module);
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t itemId, void* buffer,
                                              std::uint32_t size);
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t itemId, const void* buffer,
                                              std::uint32_t size);
KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count);
KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info);
KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info);
KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count);
KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info);
KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info);
KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value);
// From here to the delete call, the exports that have an engine table counterpart share its
// parameter list, but the direction is opposite: these are the engine asking the module, the table
// entries are a module asking the engine.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID* profile, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType,
                                               _KYPropertyValue* value);
KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType,
                                                   std::uint32_t* size);
KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType powerType,
                                                    std::uint32_t index, _KYPropertyValue* value);
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, _KYPropertyValue* value);
// Has the same parameters as KYMGetPropertyValue but no counterpart in the engine table or among
// the RPC operations, so neither modules nor clients can request it directly by those routes. The
// same goes for KYMGetPropertyCopyArrayValue.
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value);
// Not called for a change that a pre-set hook has taken over, so a module cannot count on seeing
// every attempted change here.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType,
                                        const _KYPropertyValue* value);
KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::uint32_t* size);
KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             _KYPropertyValue* value);
KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                 _KYPropertyValue* value);
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             const _KYPropertyValue* value);
KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType powerType, std::uint32_t index);
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID* module, std::uint32_t* count);
// Index selects one entry of the module's list, whereas KYMGetLocale takes no index and answers a
// single locale for the module.
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID* module, std::uint32_t index, _KYLocaleInfo* locale);
KY_EXPORT _KYStatus KYMGetLocale(const GUID* module, _KYLocaleInfo* locale);
KY_EXPORT _KYStatus KYMSetLocale(const GUID* module, const _KYLocaleInfo* locale);
// Addresses the library as a whole, without a module GUID. The flag is a 32-bit integer instead of
// a bool, which keeps its size fixed across the library boundary.
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t allInactive);

// Pointer types for resolving the exports by name.
using KYMInitializeContainerFn = decltype(&KYMInitializeContainer);
using KYMUninitializeContainerFn = decltype(&KYMUninitializeContainer);
using KYMGetContainerInfoFn = decltype(&KYMGetContainerInfo);
using KYMGetModuleCountFn = decltype(&KYMGetModuleCount);
using KYMGetModuleInfoByIndexFn = decltype(&KYMGetModuleInfoByIndex);
using KYMGetModuleInfoFn = decltype(&KYMGetModuleInfo);
using KYMInitializeModuleFn = decltype(&KYMInitializeModule);
using KYMUninitializeModuleFn = decltype(&KYMUninitializeModule);
using KYMGetModuleConfigurationFn = decltype(&KYMGetModuleConfiguration);
using KYMSetModuleConfigurationFn = decltype(&KYMSetModuleConfiguration);
using KYMGetGroupCountFn = decltype(&KYMGetGroupCount);
using KYMGetGroupInfoByIndexFn = decltype(&KYMGetGroupInfoByIndex);
using KYMGetGroupInfoFn = decltype(&KYMGetGroupInfo);
using KYMGetPropertiesCountFn = decltype(&KYMGetPropertiesCount);
using KYMGetPropertyInfoByIndexFn = decltype(&KYMGetPropertyInfoByIndex);
using KYMGetPropertyInfoFn = decltype(&KYMGetPropertyInfo);
using KYMGetPropertyPossibleValueFn = decltype(&KYMGetPropertyPossibleValue);
using KYMGetPropertyDefaultValueFn = decltype(&KYMGetPropertyDefaultValue);
using KYMGetPropertyDefaultArraySizeFn = decltype(&KYMGetPropertyDefaultArraySize);
using KYMGetPropertyDefaultArrayValueFn = decltype(&KYMGetPropertyDefaultArrayValue);
using KYMGetPropertyValueFn = decltype(&KYMGetPropertyValue);
using KYMGetPropertyCopyValueFn = decltype(&KYMGetPropertyCopyValue);
using KYMSetPropertyValueFn = decltype(&KYMSetPropertyValue);
using KYMGetPropertyArraySizeFn = decltype(&KYMGetPropertyArraySize);
using KYMGetPropertyArrayValueFn = decltype(&KYMGetPropertyArrayValue);
using KYMGetPropertyCopyArrayValueFn = decltype(&KYMGetPropertyCopyArrayValue);
using KYMSetPropertyArrayValueFn = decltype(&KYMSetPropertyArrayValue);
using KYMDeletePropertyArrayValueFn = decltype(&KYMDeletePropertyArrayValue);
using KYMGetLocalesCountFn = decltype(&KYMGetLocalesCount);
using KYMGetLocaleInfoFn = decltype(&KYMGetLocaleInfo);
using KYMGetLocaleFn = decltype(&KYMGetLocale);
using KYMSetLocaleFn = decltype(&KYMSetLocale);
using KYMAllClientsInactiveFn = decltype(&KYMAllClientsInactive);

// An export is listed in three places: its declaration, its Fn pointer type and the name array.
// Change them and this count together. Too many names fail to compile, but too few leave empty
// string_views at the end of the array. The last name, KYMAllClientsInactive, sits at index 32.
inline constexpr std::size_t KYM_EXPORT_COUNT = 33;

// Export names in resolution order; a library lacking any of them is not a module library.
inline constexpr std::string_view KYM_EXPORT_NAMES[KYM_EXPORT_COUNT] = {
    "KYMInitializeContainer",
    "KYMUninitializeContainer",
    "KYMGetContainerInfo",
    "KYMGetModuleCount",
    "KYMGetModuleInfoByIndex",
    "KYMGetModuleInfo",
    "KYMInitializeModule",
    "KYMUninitializeModule",
    "KYMGetModuleConfiguration",
    "KYMSetModuleConfiguration",
    "KYMGetGroupCount",
    "KYMGetGroupInfoByIndex",
    "KYMGetGroupInfo",
    "KYMGetPropertiesCount",
    "KYMGetPropertyInfoByIndex",
    "KYMGetPropertyInfo",
    "KYMGetPropertyPossibleValue",
    "KYMGetPropertyDefaultValue",
    "KYMGetPropertyDefaultArraySize",
    "KYMGetPropertyDefaultArrayValue",
    "KYMGetPropertyValue",
    "KYMGetPropertyCopyValue",
    "KYMSetPropertyValue",
    "KYMGetPropertyArraySize",
    "KYMGetPropertyArrayValue",
    "KYMGetPropertyCopyArrayValue",
    "KYMSetPropertyArrayValue",
    "KYMDeletePropertyArrayValue",
    "KYMGetLocalesCount",
    "KYMGetLocaleInfo",
    "KYMGetLocale",
    "KYMSetLocale",
    "KYMAllClientsInactive",
};
