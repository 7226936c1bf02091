#pragma once
// The engine-side registry of module libraries: loads every library in the
// engine's folder that exports the whole module contract, keeps one record
// per module, answers lookups and forwards per-module requests to the
// library that owns the module.
//
// The lists are built once by InitializeModulesManager (before any other
// thread uses the manager) and only read until UninitializeModulesManager,
// so lookups take no lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ky_module.h"
#include "ky_types.h"

namespace engine {

// One entry point per export of the module contract, in resolution order.
struct ModuleExports {
  decltype(&KYMInitializeContainer) InitializeContainer;
  decltype(&KYMUninitializeContainer) UninitializeContainer;
  decltype(&KYMGetContainerInfo) GetContainerInfo;
  decltype(&KYMGetModuleCount) GetModuleCount;
  decltype(&KYMGetModuleInfoByIndex) GetModuleInfoByIndex;
  decltype(&KYMGetModuleInfo) GetModuleInfo;
  decltype(&KYMInitializeModule) InitializeModule;
  decltype(&KYMUninitializeModule) UninitializeModule;
  decltype(&KYMGetModuleConfiguration) GetModuleConfiguration;
  decltype(&KYMSetModuleConfiguration) SetModuleConfiguration;
  decltype(&KYMGetGroupCount) GetGroupCount;
  decltype(&KYMGetGroupInfoByIndex) GetGroupInfoByIndex;
  decltype(&KYMGetGroupInfo) GetGroupInfo;
  decltype(&KYMGetPropertiesCount) GetPropertiesCount;
  decltype(&KYMGetPropertyInfoByIndex) GetPropertyInfoByIndex;
  decltype(&KYMGetPropertyInfo) GetPropertyInfo;
  decltype(&KYMGetPropertyPossibleValue) GetPropertyPossibleValue;
  decltype(&KYMGetPropertyDefaultValue) GetPropertyDefaultValue;
  decltype(&KYMGetPropertyDefaultArraySize) GetPropertyDefaultArraySize;
  decltype(&KYMGetPropertyDefaultArrayValue) GetPropertyDefaultArrayValue;
  decltype(&KYMGetPropertyValue) GetPropertyValue;
  decltype(&KYMGetPropertyCopyValue) GetPropertyCopyValue;
  decltype(&KYMSetPropertyValue) SetPropertyValue;
  decltype(&KYMGetPropertyArraySize) GetPropertyArraySize;
  decltype(&KYMGetPropertyArrayValue) GetPropertyArrayValue;
  decltype(&KYMGetPropertyCopyArrayValue) GetPropertyCopyArrayValue;
  decltype(&KYMSetPropertyArrayValue) SetPropertyArrayValue;
  decltype(&KYMDeletePropertyArrayValue) DeletePropertyArrayValue;
  decltype(&KYMGetLocalesCount) GetLocalesCount;
  decltype(&KYMGetLocaleInfo) GetLocaleInfo;
  decltype(&KYMGetLocale) GetLocale;
  decltype(&KYMSetLocale) SetLocale;
  decltype(&KYMAllClientsInactive) AllClientsInactive;
};

struct ContainerRecord {
  std::filesystem::path path;  // full path of the library file
  void* library = nullptr;     // the loaded library's handle
  int fd = -1;                 // the file it was loaded from (/proc/self/fd/N), open while it is loaded
  unsigned char containerInfo[KY_CONTAINER_INFO_AREA_BYTES] = {};
  std::uint16_t productVersion[4] = {};
  ModuleExports fn{};
};

struct ModuleRecord {
  std::uint32_t indexInLibrary = 0;
  GUID moduleId{};
  ContainerRecord* container = nullptr;
  _KYModuleInfo info{};
  std::uint8_t hidden = 0;
  std::uint8_t allProfiles = 0;
  std::uint8_t holdsValues = 0;  // the module keeps its own values
};

class ModulesManager {
 public:
  // `folder` is where the libraries are looked for (the engine program's own
  // folder in the engine); `callbacks` is handed to every library.
  ModulesManager(std::filesystem::path folder, const KYEngineCallbacks* callbacks);
  ~ModulesManager();
  ModulesManager(const ModulesManager&) = delete;
  ModulesManager& operator=(const ModulesManager&) = delete;

  bool InitializeModulesManager();
  bool UninitializeModulesManager();

  // The library of the first module record with that GUID; null when unknown.
  ContainerRecord* FindContainerByModule(const GUID* module) const;

  _KYStatus GetModuleInfoByIndexFn(std::uint32_t index, _KYModuleInfo* out, std::uint8_t includeHidden) const;
  _KYStatus GetModuleInfoByIndexFn(std::uint32_t index, _KYMModuleInfo* out) const;
  _KYStatus GetModuleInfoFn(const GUID* module, _KYModuleInfo* out) const;
  _KYStatus GetModuleInfoFn(const GUID* module, _KYMModuleInfo* out) const;
  bool IsAllProfilesAware(const GUID* module) const;
  bool ModuleHoldsValues(const GUID* module) const;

  _KYStatus GetGroupCountFn(const GUID* module, std::uint32_t* count) const;
  _KYStatus GetGroupInfoByIndexFn(const GUID* module, std::uint32_t index, _KYMGroupInfo* out) const;
  _KYStatus GetPropertiesCountFn(const GUID* module, const GUID* group, std::uint32_t* count) const;
  _KYStatus GetPropertyInfoByIndexFn(const GUID* module, const GUID* group, std::uint32_t index,
                                     _KYMPropertyInfo* out) const;
  _KYStatus GetPropertyInfoFn(const GUID* module, const GUID* group, const GUID* property,
                              _KYMPropertyInfo* out) const;
  _KYStatus GetPropertyDefaultValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                      const GUID* property, _KYPowerType powerType, _KYPropertyValue* out) const;
  _KYStatus GetPropertyDefaultArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                          const GUID* property, _KYPowerType powerType, std::uint32_t* size) const;
  _KYStatus GetPropertyDefaultArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                           const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                           _KYPropertyValue* out) const;
  _KYStatus GetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                               _KYPowerType powerType, _KYPropertyValue* out) const;
  _KYStatus SetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                               _KYPowerType powerType, const _KYPropertyValue* value) const;
  _KYStatus GetPropertyArraySizeFn(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                                   _KYPowerType powerType, std::uint32_t* size) const;
  _KYStatus GetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                    const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                    _KYPropertyValue* out) const;
  _KYStatus SetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                    const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                    const _KYPropertyValue* value) const;
  _KYStatus DeletePropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                       const GUID* property, _KYPowerType powerType, std::uint32_t index) const;

  _KYStatus AllClientsInactiveFn(std::uint32_t allInactive) const;
  _KYStatus SetLocaleFn(const GUID* module, const _KYLocaleInfo* locale) const;

  std::uint32_t visibleModuleCount() const { return visibleCount_; }
  std::uint32_t moduleCount() const { return visibleCount_ + hiddenCount_; }

  const std::vector<std::unique_ptr<ContainerRecord>>& containers() const { return containers_; }
  const std::vector<ModuleRecord>& modules() const { return modules_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Whether a library file may be loaded at all: a regular file owned by root
  // or by the engine's user that neither group nor others may write.
  static bool isTrustedLibraryFile(const std::filesystem::path& file);

 private:
  void loadContainers();
  void createModules();
  const ModuleRecord* findRecord(const GUID* module) const;
  void fillVersion(const ContainerRecord& c, _KYModuleInfo& info) const;

  std::filesystem::path folder_;
  const KYEngineCallbacks* callbacks_;
  std::vector<std::unique_ptr<ContainerRecord>> containers_;
  std::vector<ModuleRecord> modules_;
  std::uint32_t visibleCount_ = 0;
  std::uint32_t hiddenCount_ = 0;
};

}  // namespace engine
