/*
 * Loads module libraries from one folder and routes calls to the library that owns a module.
 * Initialization first checks, loads and starts each library as a container, then asks every
 * container for its modules and records those that start. Later calls find a module's record by
 * its GUID and go through the function table of its container. Module records point into the
 * container list, so shutdown ends the modules first and unloads the libraries afterwards. Nothing
 * here takes a lock, so callers must keep initialization and shutdown apart from other calls.
 */
#include "engine/core/modules_manager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "engine/core/engine_log.h"
#include "platform/core/file_version.h"
#include "platform/core/text.h"

namespace engine {


// The table is filled by position; every member is one function pointer.
static_assert(sizeof(ModuleExports) == KYM_EXPORT_COUNT * sizeof(void*));

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string formatSeconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", s);
  return buf;
}

// The name must be longer than the suffix: "a.so" matches, while ".so" alone and "a.so.1" do not.
bool endsWith(const std::string& s, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Resolves the exports in order into the table; false at the first one missing.
bool resolveExports(void* library, ModuleExports& table) {
  // The addresses are gathered aside and copied only when all are found, so a library lacking one
  // export leaves the table untouched. Slot i receives the name at position i, so KYM_EXPORT_NAMES
  // and the members of ModuleExports must keep the same order.
  void* slots[KYM_EXPORT_COUNT];
  for (std::size_t i = 0; i < KYM_EXPORT_COUNT; ++i) {
    slots[i] = dlsym(library, std::string(KYM_EXPORT_NAMES[i]).c_str());
    if (!slots[i]) return false;
  }
  std::memcpy(&table, slots, sizeof table);
  return true;
}

}  // namespace

ModulesManager::ModulesManager(std::filesystem::path folder, const KYEngineCallbacks* callbacks)
    : folder_(std::move(folder)), callbacks_(callbacks) {}

// After an explicit shutdown both lists are empty, so this second call does nothing.
ModulesManager::~ModulesManager() { UninitializeModulesManager(); }

namespace {

// Why a file or folder of this owner and mode must not provide code to the
// engine; empty when it may.
std::string untrustedReason(const struct stat& st, bool folder) {
  // The first rule that fails gives the reason. The stat data must come from an open descriptor,
  // as it does in both callers, so that the answer concerns the object that was opened.
  if (folder && !S_ISDIR(st.st_mode)) return "it is not a folder";
  if (!folder && !S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "it is owned by user " + std::to_string(st.st_uid) + ", neither root nor the engine's user";
  // Mode 0644 passes here, while 0664 is refused because its group may write.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users may write to it";
  return {};
}

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

bool ModulesManager::isTrustedLibraryFile(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO with that name from
  // blocking the call before its type is checked.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The answer describes the file at this moment only. loadContainers does not rely on it and
  // checks the descriptor it loads from.
  const bool trusted = ::fstat(fd, &st) == 0 && untrustedReason(st, false).empty();
  ::close(fd);
  return trusted;
}

// The order matters, since createModules walks the containers that loadContainers leaves. The
// result is true even when the folder was refused or no library could be started.
bool ModulesManager::InitializeModulesManager() {
  loadContainers();
  createModules();
  return true;
}

void ModulesManager::loadContainers() {
  const auto passStart = Clock::now();
  std::string block;
  std::vector<std::string> names;
  // The folder is opened once and every library is opened in it, so neither
  // can be swapped for another between the checks and the load.
  const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat dirStat {};
  std::string refused;
  if (dirFd < 0) refused = errnoText(errno);
  else if (::fstat(dirFd, &dirStat) != 0) refused = errnoText(errno);
  else refused = untrustedReason(dirStat, true);
  // A refused folder leaves names empty, so the loading loop does not run and the two closing
  // trace entries are still written.
  if (!refused.empty()) {
    if (dirFd >= 0)
      engineLog(kGroupHost, kError,
                "Modules folder " + folder_.string() + " refused: " + refused + "; no module is loaded");
  } else if (DIR* dir = ::fdopendir(::dup(dirFd))) {
    // Directory order is the load order.
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (endsWith(name, ".so")) names.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  // The directory stream was given a duplicate of dirFd, so closing the stream has left dirFd open
  // for the openat calls below.
  for (const auto& name : names) {
    const auto start = Clock::now();
    std::filesystem::path path = folder_ / name;
    // The name is resolved relative to the checked folder, so renaming or replacing the folder's
    // path does not change which file is opened.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    std::string why;
    // With O_NOFOLLOW a symbolic link fails with ELOOP, which gets a clearer reason than the
    // system's text.
    if (fd < 0) why = errno == ELOOP ? "it is a symbolic link" : errnoText(errno);
    else if (::fstat(fd, &st) != 0) why = errnoText(errno);
    else why = untrustedReason(st, false);
    if (!why.empty()) {
      engineLog(kGroupHost, kWarn, "Module library " + path.string() + " refused as untrusted: " + why);
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The very file checked is loaded, by its descriptor. A name that the
    // loader already knows would answer the library loaded under it before:
    // the descriptor gets another number then.
    int loadFd = fd;
    // Descriptor 7 gives "/proc/self/fd/7", which the loader treats as the library's name.
    std::string loadPath = "/proc/self/fd/" + std::to_string(loadFd);
    // RTLD_NOLOAD loads nothing and gives a handle only if the name is already in use; that handle
    // holds a reference and has to be closed again. If 7 is in use, the duplicate gets the lowest
    // free number from 8 up and is tried next, for 16 rounds at most.
    for (int tries = 0; tries < 16; ++tries) {
      void* known = ::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
      if (!known) break;
      ::dlclose(known);
      const int other = ::fcntl(loadFd, F_DUPFD_CLOEXEC, loadFd + 1);
      if (other < 0) break;
      // Going from 7 to 8 to 9 closes 8 here, while the original 7 stays open until the loop is
      // over. Exactly one descriptor is left for the load.
      if (loadFd != fd) ::close(loadFd);
      loadFd = other;
      loadPath = "/proc/self/fd/" + std::to_string(loadFd);
    }
    if (loadFd != fd) ::close(fd);
    // The descriptor stays open while the library is loaded: its name is the
    // library's name, and no other file may take that number meanwhile.
    void* library = ::dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    // One library that cannot be loaded is skipped, and the remaining names are still tried.
    if (!library) {
      ::close(loadFd);
      continue;
    }
    // Reading through the same descriptor path takes the version from the file that was loaded,
    // even if its name in the folder now leads elsewhere.
    const std::optional<plat::FileVersion> version = plat::readFileVersion(loadPath);
    auto record = std::make_unique<ContainerRecord>();
    record->path = path;
    record->library = library;
    record->fd = loadFd;
    // The order of the tests counts: no function is called before the whole table is resolved, and
    // the library receives the callbacks only after it has described itself. A failure at any of
    // the three unloads it without calling UninitializeContainer, as its initialization did not
    // succeed.
    if (!resolveExports(library, record->fn) ||
        record->fn.GetContainerInfo(reinterpret_cast<_KYContainerInfo*>(record->containerInfo)) != STATUS_OK ||
        record->fn.InitializeContainer(callbacks_) != STATUS_OK) {
      ::dlclose(library);
      ::close(loadFd);
      continue;
    }
    if (version) {
      // Each part keeps only its low 16 bits.
      record->productVersion[0] = static_cast<std::uint16_t>(version->major);
      record->productVersion[1] = static_cast<std::uint16_t>(version->minor);
      record->productVersion[2] = static_cast<std::uint16_t>(version->build);
      record->productVersion[3] = static_cast<std::uint16_t>(version->revision);
    }
    block += "Initialize Container< " + path.string() + " >\n\t" + formatSeconds(secondsSince(start)) + "s\n";
    // Records are held by pointer, so their addresses stay fixed while the list grows.
    // ModuleRecord::container depends on that.
    containers_.push_back(std::move(record));
  }
  if (dirFd >= 0) ::close(dirFd);
  engineLog(kGroupHost, kTrace, block);
  engineLog(kGroupHost, kTrace,
            "Total time to initialize containers:\nSeconds: " + formatSeconds(secondsSince(passStart)) + "s");
}

void ModulesManager::createModules() {
  const auto passStart = Clock::now();
  for (auto& c : containers_) {
    std::uint32_t count = 0;
    // A container that cannot give its count contributes no modules but stays loaded, and is still
    // uninitialized at shutdown.
    if (c->fn.GetModuleCount(&count) != STATUS_OK) continue;
    std::u16string block;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      _KYMModuleInfo m;
      std::memset(&m, 0, sizeof m);
      // A module that fails to describe itself or to start is left out, and the next index is
      // tried. Positions in modules_ can therefore differ from the library's own, which
      // indexInLibrary keeps: if index 1 of 0 to 2 fails, index 2 lands in the second place.
      if (c->fn.GetModuleInfoByIndex(i, &m) != STATUS_OK) continue;
      GUID id = m.info.moduleId;
      if (c->fn.InitializeModule(&id) != STATUS_OK) continue;
      ModuleRecord r;
      r.indexInLibrary = i;
      r.moduleId = id;
      r.container = c.get();
      std::memcpy(&r.info, &m.info, sizeof r.info);
      r.hidden = m.moduleHidden != 0;
      r.allProfiles = m.allProfilesAware != 0;
      // The library's flag says that the engine keeps the values, so the record holds its
      // opposite.
      r.holdsValues = m.engineKeepsValues == 0;
      // Each recorded module is counted once, so the two counts add up to the size of modules_.
      if (r.hidden) {
        ++hiddenCount_;
      } else {
        ++visibleCount_;
      }
      modules_.push_back(r);
      block += u"Initialize Module< " + std::u16string(plat::fixedView(m.info.moduleName)) + u" >: " +
               plat::toUtf16(formatSeconds(secondsSince(start))) + u"s\n";
    }
    engineLog(kGroupModules, kTrace, block);
  }
  engineLog(kGroupModules, kTrace,
            "Total time to initialize modules:\nSeconds: " + formatSeconds(secondsSince(passStart)) + "s");
}

// Modules end in the reverse of their start order while their libraries are still loaded, then the
// containers end from last to first. Clearing modules_ before that leaves no record pointing at a
// container that is gone. A repeated call finds both lists empty and is harmless.
bool ModulesManager::UninitializeModulesManager() {
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
    GUID id = it->moduleId;
    it->container->fn.UninitializeModule(&id);
  }
  modules_.clear();
  while (!containers_.empty()) {
    auto& c = containers_.back();
    c->fn.UninitializeContainer();
    ::dlclose(c->library);
    // The descriptor is closed only after the library is unloaded, so its number is not reused
    // while the loader still knows the library by it.
    if (c->fd >= 0) ::close(c->fd);
    containers_.pop_back();
  }
  visibleCount_ = hiddenCount_ = 0;
  return true;
}

// GUIDs are compared byte by byte, and the first match wins if two libraries report the same one.
// The pointer leads into modules_ and is valid only until that list changes.
const ModuleRecord* ModulesManager::findRecord(const GUID* module) const {
  if (!module) return nullptr;
  for (const auto& r : modules_) {
    if (std::memcmp(&r.moduleId, module, sizeof(GUID)) == 0) return &r;
  }
  return nullptr;
}

ContainerRecord* ModulesManager::FindContainerByModule(const GUID* module) const {
  const ModuleRecord* r = findRecord(module);
  return r ? r->container : nullptr;
}

void ModulesManager::fillVersion(const ContainerRecord& c, _KYModuleInfo& info) const {
  if (info.versionMajor == 0 && info.versionMinor == 0 && info.versionRevisionNo == 0 && info.versionBuildNo == 0) {
    info.versionMajor = c.productVersion[0];
    info.versionMinor = c.productVersion[1];
    info.versionRevisionNo = c.productVersion[2];
    info.versionBuildNo = c.productVersion[3];
  }
}

// The index counts only the modules the caller may see. With visible A, hidden H and visible B,
// index 1 gives B without hidden modules and H with them. An index past the end answers
// STATUS_FAILED.
_KYStatus ModulesManager::GetModuleInfoByIndexFn(std::uint32_t index, _KYModuleInfo* out,
                                                 std::uint8_t includeHidden) const {
  if (!out) return STATUS_INVALID_ARG;
  std::uint32_t seen = 0;
  for (const auto& r : modules_) {
    if (r.hidden && !includeHidden) continue;
    if (seen++ != index) continue;
    // The details are asked from the library afresh into a local record, so out is written only on
    // success.
    _KYMModuleInfo m;
    std::memset(&m, 0, sizeof m);
    GUID id = r.moduleId;
    _KYStatus s = r.container->fn.GetModuleInfo(&id, &m);
    if (s != STATUS_OK) return s;
    fillVersion(*r.container, m.info);
    std::memcpy(out, &m.info, sizeof *out);
    return STATUS_OK;
  }
  return STATUS_FAILED;
}

// This form always counts hidden modules, so the index is the position in modules_. The library
// writes straight into out, which may therefore be changed even when the call fails.
_KYStatus ModulesManager::GetModuleInfoByIndexFn(std::uint32_t index, _KYMModuleInfo* out) const {
  if (!out) return STATUS_INVALID_ARG;
  if (index >= modules_.size()) return STATUS_FAILED;
  const ModuleRecord& r = modules_[index];
  GUID id = r.moduleId;
  _KYStatus s = r.container->fn.GetModuleInfo(&id, out);
  if (s != STATUS_OK) return s;
  fillVersion(*r.container, out->info);
  return STATUS_OK;
}

// The module is looked up before out is checked, so an unknown or null module answers
// STATUS_FAILED even with a null out.
_KYStatus ModulesManager::GetModuleInfoFn(const GUID* module, _KYModuleInfo* out) const {
  const ModuleRecord* r = findRecord(module);
  if (!r) return STATUS_FAILED;
  if (!out) return STATUS_INVALID_ARG;
  _KYMModuleInfo m;
  std::memset(&m, 0, sizeof m);
  GUID id = r->moduleId;
  _KYStatus s = r->container->fn.GetModuleInfo(&id, &m);
  if (s != STATUS_OK) return s;
  fillVersion(*r->container, m.info);
  std::memcpy(out, &m.info, sizeof *out);
  return STATUS_OK;
}

// Checks in the same order as the form above, but hands out directly to the library instead of
// going through a local record.
_KYStatus ModulesManager::GetModuleInfoFn(const GUID* module, _KYMModuleInfo* out) const {
  const ModuleRecord* r = findRecord(module);
  if (!r) return STATUS_FAILED;
  if (!out) return STATUS_INVALID_ARG;
  GUID id = r->moduleId;
  _KYStatus s = r->container->fn.GetModuleInfo(&id, out);
  if (s != STATUS_OK) return s;
  fillVersion(*r->container, out->info);
  return STATUS_OK;
}

// An unknown or null module answers false, which a caller cannot tell from a known module without
// the flag.
bool ModulesManager::IsAllProfilesAware(const GUID* module) const {
  const ModuleRecord* r = findRecord(module);
  return r && r->allProfiles;
}

bool ModulesManager::ModuleHoldsValues(const GUID* module) const {
  const ModuleRecord* r = findRecord(module);
  return r && r->holdsValues;
}

// Needs a parameter named module in the method that uses it, and returns from that method on every
// path. A null or unknown module answers STATUS_INVALID_ARG; the other arguments reach the library
// unchecked, and its status is passed back as it is.
#define KY_FORWARD(member, ...)                                 \
  do {                                                          \
    const ContainerRecord* c = FindContainerByModule(module);   \
    if (!c) return STATUS_INVALID_ARG;                          \
    return static_cast<_KYStatus>(c->fn.member(__VA_ARGS__));   \
  } while (0)

_KYStatus ModulesManager::GetGroupCountFn(const GUID* module, std::uint32_t* count) const {
  KY_FORWARD(GetGroupCount, module, count);
}

_KYStatus ModulesManager::GetGroupInfoByIndexFn(const GUID* module, std::uint32_t index, _KYMGroupInfo* out) const {
  KY_FORWARD(GetGroupInfoByIndex, module, index, out);
}

_KYStatus ModulesManager::GetPropertiesCountFn(const GUID* module, const GUID* group, std::uint32_t* count) const {
  KY_FORWARD(GetPropertiesCount, module, group, count);
}

_KYStatus ModulesManager::GetPropertyInfoByIndexFn(const GUID* module, const GUID* group, std::uint32_t index,
                                                   _KYMPropertyInfo* out) const {
  KY_FORWARD(GetPropertyInfoByIndex, module, group, index, out);
}

_KYStatus ModulesManager::GetPropertyInfoFn(const GUID* module, const GUID* group, const GUID* property,
                                            _KYMPropertyInfo* out) const {
  KY_FORWARD(GetPropertyInfo, module, group, property, out);
}

// The profile takes no part in finding the library; only the module does. This holds for all the
// value forwarders below.
_KYStatus ModulesManager::GetPropertyDefaultValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType powerType,
                                                    _KYPropertyValue* out) const {
  KY_FORWARD(GetPropertyDefaultValue, profile, module, group, property, powerType, out);
}

_KYStatus ModulesManager::GetPropertyDefaultArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                        const GUID* property, _KYPowerType powerType,
                                                        std::uint32_t* size) const {
  KY_FORWARD(GetPropertyDefaultArraySize, profile, module, group, property, powerType, size);
}

_KYStatus ModulesManager::GetPropertyDefaultArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                         const GUID* property, _KYPowerType powerType,
                                                         std::uint32_t index, _KYPropertyValue* out) const {
  KY_FORWARD(GetPropertyDefaultArrayValue, profile, module, group, property, powerType, index, out);
}

_KYStatus ModulesManager::GetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType,
                                             _KYPropertyValue* out) const {
  KY_FORWARD(GetPropertyValue, profile, module, group, property, powerType, out);
}

_KYStatus ModulesManager::SetPropertyValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType,
                                             const _KYPropertyValue* value) const {
  KY_FORWARD(SetPropertyValue, profile, module, group, property, powerType, value);
}

_KYStatus ModulesManager::GetPropertyArraySizeFn(const GUID* profile, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType,
                                                 std::uint32_t* size) const {
  KY_FORWARD(GetPropertyArraySize, profile, module, group, property, powerType, size);
}

_KYStatus ModulesManager::GetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                  _KYPropertyValue* out) const {
  KY_FORWARD(GetPropertyArrayValue, profile, module, group, property, powerType, index, out);
}

// The index is not compared with the array's size here; the library decides what an index out of
// range means.
_KYStatus ModulesManager::SetPropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                  const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                  const _KYPropertyValue* value) const {
  KY_FORWARD(SetPropertyArrayValue, profile, module, group, property, powerType, index, value);
}

_KYStatus ModulesManager::DeletePropertyArrayValueFn(const GUID* profile, const GUID* module, const GUID* group,
                                                     const GUID* property, _KYPowerType powerType,
                                                     std::uint32_t index) const {
  KY_FORWARD(DeletePropertyArrayValue, profile, module, group, property, powerType, index);
}

#undef KY_FORWARD

// Each container is told once, however many modules it has. The libraries' answers are ignored, so
// the result is always STATUS_OK.
_KYStatus ModulesManager::AllClientsInactiveFn(std::uint32_t allInactive) const {
  engineLog(kGroupClients, kInfo,
            allInactive ? "ModulesManager::AllClientsInactiveFn( TRUE )" : "ModulesManager::AllClientsInactiveFn( FALSE )");
  for (const auto& c : containers_) c->fn.AllClientsInactive(allInactive);
  return STATUS_OK;
}

// With a module, only that one is set and its library's status is returned. A null module means
// all of them: each recorded module gets its own call, hidden ones included, failures are ignored
// and the answer is STATUS_OK even when there are no modules.
_KYStatus ModulesManager::SetLocaleFn(const GUID* module, const _KYLocaleInfo* locale) const {
  if (module) {
    const ContainerRecord* c = FindContainerByModule(module);
    if (!c) return STATUS_INVALID_ARG;
    return static_cast<_KYStatus>(c->fn.SetLocale(module, locale));
  }
  for (const auto& r : modules_) {
    GUID id = r.moduleId;
    r.container->fn.SetLocale(&id, locale);
  }
  return STATUS_OK;
}

}  // namespace engine
