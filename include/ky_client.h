#pragma once
// The client API of the engine, exported by libTamrelInterface.so with C
// linkage. Connect first (KYInitializeTamrelEngine), then call; every export
// answers a _KYStatus (STATUS_INVALID_ARG for a null pointer it needs,
// STATUS_FAILED when the call could not reach the engine, else the engine's
// answer). Records are the shared ones of ky_types.h.
#include <cstdint>

#include "ky_export.h"
#include "ky_guid.h"
#include "ky_types.h"

extern "C" {

// Called on the library's receiver thread for each record the engine
// broadcasts; the record is valid only during the call.
typedef void (*KYNotificationHandler)(void* context, const _KYNotificationInfo* info);

// Shows a message that the library raises (a failed call, an unexpected
// receiver state). `caption` and `text` are terminated UTF-16. The default
// writes one line to standard error and to the client log; a GUI installs a
// dialog. The notifier may be called on any thread.
typedef void (*KYClientNotifier)(void* context, const char16_t* caption, const char16_t* text);
}

// Installs `notifier` (null restores the default). Takes effect for
// messages raised after the call.
KY_EXPORT void KYSetClientNotifier(KYClientNotifier notifier, void* context);

// ---- Connection -------------------------------------------------------------
KY_EXPORT _KYStatus KYInitializeTamrelEngine();
KY_EXPORT _KYStatus KYUninitializeTamrelEngine();
KY_EXPORT _KYStatus KYGetTamrelEngineVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* build,
                                             std::int32_t* revision);
KY_EXPORT _KYStatus KYGetTamrelInterfaceVersion(std::int32_t* major, std::int32_t* minor, std::int32_t* build,
                                                std::int32_t* revision);
KY_EXPORT void StopLocalTamrelService();
KY_EXPORT _KYStatus KYClientInactive();
KY_EXPORT _KYStatus KYClientActive();
KY_EXPORT _KYStatus KYResumeAfterCrash();
// 1 for the three built-in power schemes, 0 otherwise and for null.
KY_EXPORT std::int32_t IsWindowsBuiltInProfile(const GUID* profile);

// ---- Notifications ------------------------------------------------------------
KY_EXPORT _KYStatus KYRegisterNotificationHandler(KYNotificationHandler handler, void* context);
KY_EXPORT _KYStatus KYUnregisterNotificationHandler(KYNotificationHandler handler, void* context);
KY_EXPORT _KYStatus KYTestNotifications(const _KYNotificationInfo* info);

// ---- Modules, groups, properties ------------------------------------------------
KY_EXPORT _KYStatus KYGetModulesCount(std::int32_t* count);
KY_EXPORT _KYStatus KYGetModuleInfoByIndex(std::int32_t index, _KYModuleInfo* info);
KY_EXPORT _KYStatus KYGetModuleInfo(const GUID* module, _KYModuleInfo* info);
// `bufferSize` in bytes (at most 65536).
KY_EXPORT _KYStatus KYGetModuleConfiguration(const GUID* module, std::int32_t itemId, void* buffer,
                                             std::int32_t bufferSize);
KY_EXPORT _KYStatus KYSetModuleConfiguration(const GUID* module, std::int32_t itemId, const void* buffer,
                                             std::int32_t bufferSize);
KY_EXPORT _KYStatus KYGetGroupsCount(const GUID* module, std::int32_t* count);
KY_EXPORT _KYStatus KYGetGroupInfoByIndex(const GUID* module, std::int32_t index, _KYGroupInfo* info);
KY_EXPORT _KYStatus KYGetGroupInfo(const GUID* module, const GUID* group, _KYGroupInfo* info);
KY_EXPORT _KYStatus KYGetPropertiesCount(const GUID* module, const GUID* group, std::int32_t* count);
KY_EXPORT _KYStatus KYGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::int32_t index,
                                             _KYPropertyInfo* info);
KY_EXPORT _KYStatus KYGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                      _KYPropertyInfo* info);
KY_EXPORT _KYStatus KYGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                               std::int32_t index, _KYPossibleValue* value);

// ---- Values (ids: profile, module, group, property) ------------------------------
KY_EXPORT _KYStatus KYGetPropertyDefaultValue(const GUID* profile, const GUID* module, const GUID* group,
                                              const GUID* property, _KYPowerType powerType,
                                              _KYPropertyValue* value);
KY_EXPORT _KYStatus KYGetPropertyDefaultArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType,
                                                  std::int32_t* size);
KY_EXPORT _KYStatus KYGetPropertyDefaultArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType,
                                                   std::int32_t index, _KYPropertyValue* value);
KY_EXPORT _KYStatus KYGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                       const GUID* property, _KYPowerType powerType, _KYPropertyValue* value);
KY_EXPORT _KYStatus KYSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                       const GUID* property, _KYPowerType powerType,
                                       const _KYPropertyValue* value);
KY_EXPORT _KYStatus KYGetPropertyArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::int32_t* size);
KY_EXPORT _KYStatus KYGetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::int32_t index,
                                            _KYPropertyValue* value);
KY_EXPORT _KYStatus KYSetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::int32_t index,
                                            const _KYPropertyValue* value);
KY_EXPORT _KYStatus KYDeletePropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType, std::int32_t index);
KY_EXPORT _KYStatus KYGetCurrentPowerState(_KYPowerType* powerType);

// ---- Locales -------------------------------------------------------------------
KY_EXPORT _KYStatus KYGetLocalesCount(const GUID* module, std::int32_t* count);
KY_EXPORT _KYStatus KYGetLocaleInfo(const GUID* module, std::int32_t index, _KYLocaleInfo* locale);
KY_EXPORT _KYStatus KYGetLocale(const GUID* module, _KYLocaleInfo* locale);
KY_EXPORT _KYStatus KYSetLocale(const GUID* module, const _KYLocaleInfo* locale);

// ---- Profiles --------------------------------------------------------------------
KY_EXPORT _KYStatus KYGetProfileCount(std::int32_t* count);
KY_EXPORT _KYStatus KYGetProfileInfoByIndex(std::int32_t index, _KYProfileInfo* info);
KY_EXPORT _KYStatus KYGetProfileInfo(const GUID* profile, _KYProfileInfo* info);
// `name` at most 127 characters, `description` at most 1023 (terminated).
KY_EXPORT _KYStatus KYDuplicateProfile(const GUID* source, GUID* newProfile, const char16_t* name,
                                       const char16_t* description);
KY_EXPORT _KYStatus KYSetProfileName(const GUID* profile, const char16_t* name);
KY_EXPORT _KYStatus KYSetProfileDescription(const GUID* profile, const char16_t* description);
KY_EXPORT _KYStatus KYGetProfileClass(const GUID* profile, _KYLocaleInfo* profileClass);
KY_EXPORT _KYStatus KYSetProfileClass(const GUID* profile, const _KYLocaleInfo* profileClass);
KY_EXPORT _KYStatus KYDeleteProfile(const GUID* profile);
KY_EXPORT _KYStatus KYGetActiveProfile(GUID* profile);
KY_EXPORT _KYStatus KYSetActiveProfile(const GUID* profile);
