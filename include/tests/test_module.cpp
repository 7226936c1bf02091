// A minimal module library built against the contract header alone: every
// export answers 13 except the few the contract test drives.
#include "ky_module.h"

namespace {
const KYEngineCallbacks* g_engine = nullptr;
// The one module id this library knows: index 0 reports it, and the property value query refuses
// every other id.
const GUID kModule = guidLiteral("{0D5A3C11-7E2B-4C44-9A10-5B6E2F7A8C01}");
}  // namespace

// Not exported: hidden visibility must keep it out of the dynamic symbol table.
extern "C" int include_test_module_hidden_helper() { return 1; }

// Stores the table and then calls three of its entries, so STATUS_OK means the host's functions
// were reached and gave the expected answers. The pointer is stored before the checks and stays
// set after a failed one, until KYMUninitializeContainer clears it.
KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  if (!callbacks) return STATUS_INVALID_ARG;
  g_engine = callbacks;
  // Reach the engine through both ends of the table.
  std::uint32_t count = 0;
  // The host has to report exactly 7 modules. A call that succeeds with another number still fails
  // here, and since count starts at 0, a host that leaves it unwritten fails too.
  if (g_engine->EngineGetModuleCount(&count) != STATUS_OK || count != 7) return STATUS_FAILED;
  KYRegistryRoot root{};
  char16_t key[64];
  // This entry is tested against 1 for success, not against STATUS_OK like the call above, so the
  // two checks cannot share one form.
  if (g_engine->EngineGetRegistryRoot2(&root, key, 64) != 1) return STATUS_FAILED;
  // The key text just received goes back to the host as the log message, which lets the host
  // compare what it handed out with what returned. The log call's status becomes the result of the
  // whole initialization.
  return g_engine->EngineAddLogEntry(24, 2, key);
}
KY_EXPORT _KYStatus KYMUninitializeContainer() {
  // The pointer is all that initialization keeps, so clearing it is the whole teardown and a
  // second call changes nothing.
  g_engine = nullptr;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  if (!info) return STATUS_INVALID_ARG;
  // The three words are fixed at 0, 0 and 1 so that a test can compare them. The struct is not
  // cleared first, so anything else in it stays as the caller left it.
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  // The count written below must agree with KYMGetModuleInfoByIndex, which accepts index 0 and
  // nothing higher.
  if (!count) return STATUS_INVALID_ARG;
  *count = 1;
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  // With one module, index 0 succeeds and index 1 is already out of range. A null output and a bad
  // index give the same status, and neither writes anything.
  if (!info || index != 0) return STATUS_INVALID_ARG;
  *info = _KYMModuleInfo{};
  info->info.moduleId = kModule;
  // The record was reset as a whole above, so only the id and these two flags differ from a
  // value-initialized one. Setting them before that reset would lose them.
  info->engineKeepsValues = 1;
  info->applyAfterResume = 1;
  return STATUS_OK;
}
// Looking a module up by id is unsupported even for the id that index 0 reports. The parameters
// are unnamed and unread, so null pointers are accepted and the output is left untouched.
KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID*, _KYMModuleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMInitializeModule(const GUID*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID*, std::uint32_t, void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID*, std::uint32_t, const void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetGroupCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID*, std::uint32_t, _KYMGroupInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID*, const GUID*, _KYMGroupInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID*, const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID*, const GUID*, std::uint32_t, _KYMPropertyInfo*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID*, const GUID*, const GUID*, _KYMPropertyInfo*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID*, const GUID*, const GUID*, std::uint32_t,
                                                _KYPossibleValue*) {
  return STATUS_UNSUPPORTED;
}
// The default is unsupported although the current value of a property can be read, so a caller
// cannot take one answer as a sign of the other.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                               _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                   std::uint32_t*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID*, const GUID*, const GUID*,
                                                    _KYPowerType, std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
// Answers the power type it was asked for, to show the argument arrives intact.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID*, const GUID*,
                                        _KYPowerType powerType, _KYPropertyValue* value) {
  // Only the pointers named here are checked. The group and property ids are ignored, so every
  // property of the module gives the same kind of answer.
  if (!profile || !module || !value) return STATUS_INVALID_ARG;
  // This dereferences the module pointer and so has to follow the null check. An unknown id gets
  // its own status, which lets a caller tell it from a missing argument.
  if (!(*module == kModule)) return STATUS_INVALID_MODULE_ID;
  *value = makeUInt32Value(powerType);
  return STATUS_OK;
}
KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                        const _KYPropertyValue*) {
  // Nothing is stored, so KYMGetPropertyValue goes on answering the power type it is given.
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            std::uint32_t*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                 std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                             std::uint32_t, const _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMSetLocale(const GUID*, const _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
// Succeeds whatever the argument is, unlike the unsupported exports around it.
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
