// Saffel, the applications-shutdown module: when the active profile turns
// one of its shutdown settings on for the current power type, it hands the
// outside program Dorsel a shared block naming what to close and what to
// spare, and closes the applications' windows itself when Dorsel is not
// there or fails.
//
// Locks, taken in this order: gModuleLock (one shutdown at a time) then
// gListLock (the default and current exception lists).
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/template/module_template.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/ipc/shared_memory.h"
#include "platform/power/session.h"
#include "platform/service/process.h"
#include "platform/service/windows.h"

namespace {

using kymod::ModulePossibleValueRecord;
using kymod::ModulePropertyRecord;

constexpr GUID kSaffelModule = guidLiteral("{BD8E01F9-A159-4AE9-8FB3-E7A4A5FBA08D}");
constexpr GUID kExceptionList = guidLiteral("{0DEE293E-0143-47BB-B6B3-AFFD4259ECE9}");
constexpr GUID kShutdownUser = guidLiteral("{97DAA01C-FCB2-44BC-B6E6-96A9424DD7DE}");
constexpr GUID kShutdownBackground = guidLiteral("{45B8BCC4-BA31-4F3D-B95D-1D5304F0E17D}");
constexpr char16_t kBlockName[] = u"Global\\TamrelUtility2ShutdownInfoBuffer";
constexpr char kDorselName[] = "Dorsel";
// Ten seconds for Dorsel to finish. gModuleLock is held throughout, so a second shutdown may wait
// that long before it starts.
constexpr std::uint32_t kDorselWaitMs = 10000;
// Counted in bytes of the file, with the line feed included.
constexpr std::size_t kLineChars = 259;
constexpr std::uint32_t kErrorNoToken = 1008;

// Block layout: size, mode, spare text, count, then the entries.
constexpr std::size_t kOffsetMode = 4, kOffsetSpare = 8, kOffsetCount = 1032, kOffsetEntries = 1036;
// An entry is 512 UTF-16 units, and entry i starts at 1036 + 1024 * i. The spare text has the same
// width: it starts at 8 and ends at 1032, where the count begins.
constexpr std::size_t kEntryBytes = 1024;

// Holds the engine's table between KYMInitializeContainer and KYMUninitializeContainer. Outside
// that span get() gives null, so code that calls the engine tests it first.
kymod::EngineLink gLink;

const ModulePropertyRecord gProperties[] = {
    kymod::makeProperty({u"Exception List", u"List of applications exempted from shutdown", kExceptionList,
                         KY_STRING, true, false, 0, 0, 0, 0, 0, 10042, 10043}),
    kymod::makeProperty({u"Shutdown User Applications", u"To shutdown user's applications", kShutdownUser, KY_UINT32,
                         false, false, 0, 2, 0, 1, 1, 10044, 10045}),
    kymod::makeProperty({u"Shutdown Background Applications", u"Shutdown Background Applications",
                         kShutdownBackground, KY_UINT32, false, false, 0, 2, 0, 1, 1, 10046, 10047}),
};
// Positions in gProperties. They are compared with the result of findPropertyIndex, so reordering
// the table without changing these would swap the meaning of the properties.
constexpr std::size_t kExceptionListIndex = 0, kUserIndex = 1, kBackgroundIndex = 2;

const ModulePossibleValueRecord gOnOffValues[] = {
    kymod::makePossibleValue(1, u"Shutdown", u"Set to close apps except those named in white list", 10048, 10050),
    kymod::makePossibleValue(0, u"Do Nothing", u"Do not close apps", 10049, 10051),
};

// The exception list holds free text and so offers no fixed choices. The span points into a static
// array and stays valid after the return.
std::span<const ModulePossibleValueRecord> possibleValues(std::size_t index) {
  if (index == kUserIndex || index == kBackgroundIndex) return gOnOffValues;
  return {};
}

// Built from gLink, gProperties and possibleValues, so it has to stay below them: globals in one
// source file are initialized in the order they are defined.
const kymod::ModuleDescriptor gModule(gLink,
                                      kymod::makeModuleRecord(u"Applications Shutdown Module",
                                                              u"Module to shutdown running applications",
                                                              kSaffelModule, 3, 2, 0),
                                      10040, 10041, gProperties, &possibleValues);

// Covers building the block and waiting for Dorsel. CloseAppWindows runs after it has been
// released.
std::mutex gModuleLock;
std::mutex gListLock;
// Filled from the exception-list file and used only to answer the default-value queries. A
// shutdown does not look at it.
std::vector<std::u16string> gDefaultList;
// Set entry by entry through KYMSetPropertyArrayValue. This is the list a shutdown spares, and
// nothing here copies the defaults into it.
std::vector<std::u16string> gCurrentList;
// The two switches are atomic because they are read and written without either lock.
std::atomic<bool> gUserFlag{true};
std::atomic<bool> gBackgroundFlag{true};

std::string format(const char* fmt, long long v) {
  char buffer[1000];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// An unknown property id gives an empty optional, which never equals an index, so the answer is
// false with no separate test.
bool isExceptionList(const GUID* property) { return gModule.findPropertyIndex(property) == kExceptionListIndex; }

// ---- Exception-list file ----

// The configured file, else ProcessList.txt in the engine's init-data folder
// (or in resources/ there, where our data files are laid out).
std::filesystem::path whiteListPath() {
  const KYEngineCallbacks* t = gLink.get();
  if (!t) return {};
  KYRegistryRoot root = KY_HKEY_LOCAL_MACHINE;
  char16_t key[260] = {};
  if (t->EngineGetRegistryRoot2 && t->EngineGetRegistryRoot2(&root, key, 260)) {
    // Any root other than the current user's is read as the machine hive, which is also the value
    // root starts with.
    const auto hive = root == KY_HKEY_CURRENT_USER ? plat::reg::Hive::User : plat::reg::Hive::Machine;
    const auto value = plat::reg::readString(hive, plat::fixedView(key), u"SaffelDefaultWhiteListPath");
    // 520 bytes hold 259 characters and the terminator.
    if (value && !value->empty() && value->size() < 260) return plat::toUtf8(*value);
  }
  char16_t folder[260] = {};
  if (!t->EngineGetDefaultInitDataPath || !t->EngineGetDefaultInitDataPath(folder, 260)) return {};
  const std::filesystem::path dir = plat::toUtf8(plat::fixedView(folder));
  // The name is appended with no separator, so the engine's folder has to end in one: "/data/"
  // gives "/data/ProcessList.txt", while "/data" would give "/dataProcessList.txt".
  std::filesystem::path file = plat::toUtf8(std::u16string(plat::fixedView(folder)) + u"ProcessList.txt");
  std::error_code ec;
  // The error_code overloads keep a failed lookup from throwing. If neither file exists the first
  // path is returned, and readWhiteList turns it into an empty list.
  if (!std::filesystem::exists(file, ec) && std::filesystem::exists(dir / "resources" / "ProcessList.txt", ec))
    file = dir / "resources" / "ProcessList.txt";
  return file;
}

// Lines of at most 259 characters; the line end goes, with a carriage return
// or form feed before it, so a file written with CR LF gives bare names.
std::vector<std::u16string> readWhiteList(const std::filesystem::path& file) {
  std::vector<std::u16string> out;
  // Binary mode keeps carriage returns in the text on every platform, so the stripping below sees
  // the same bytes everywhere.
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The end is set just past the line feed, or at the end of the text for a last line without
    // one. It is therefore always beyond pos, and the loop cannot stall.
    end = end == std::string::npos ? text.size() : end + 1;
    // A longer line is split, not cut off. With 300 characters and a line feed, 301 bytes, the
    // first piece takes 259 and the second 42, giving names of 259 and 41 characters.
    if (end - pos > kLineChars) end = pos + kLineChars;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // At most one such character goes. A blank line is kept as an empty name and counts in the
    // array size the engine sees.
    if (!line.empty() && (line.back() == '\r' || line.back() == '\f')) line.pop_back();
    out.push_back(plat::toUtf16(line));
  }
  return out;
}

// The path lookup and the file reading finish before the lock is taken, so list queries do not
// wait on the engine or the disk. The old list is replaced whole, and a missing file leaves it
// empty.
void LoadWhiteList() {
  const std::filesystem::path file = whiteListPath();
  auto list = file.empty() ? std::vector<std::u16string>{} : readWhiteList(file);
  std::lock_guard<std::mutex> lock(gListLock);
  gDefaultList = std::move(list);
}

void ClearExceptionLists() {
  std::lock_guard<std::mutex> lock(gListLock);
  gDefaultList.clear();
  gCurrentList.clear();
}

// ---- Shutdown ----

struct UserToken {
  uid_t uid;
  gid_t gid;
};

// Takes the first active session, looks its user up in the account database and returns the ids
// Dorsel is to run under. An empty result makes InvokeShutdownApplications fail, which leads to
// the fallback in CloseAppWindows.
std::optional<UserToken> GetActiveSessionUserToken() {
  std::vector<plat::session::SessionInfo> sessions;
  if (plat::session::enumerateSessions(sessions) != plat::kErrorSuccess) return std::nullopt;
  const plat::session::SessionInfo* active = nullptr;
  for (const auto& s : sessions)
    if (s.state == plat::session::State::Active) {
      // Points into the vector above, which must not be changed while this is in use.
      active = &s;
      break;
    }
  if (!active) {
    gLink.log("No active console session detected!");
    return std::nullopt;
  }
  const std::string user = plat::toUtf8(active->user);
  passwd pw{}, *found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result when there is no such user, so both are tested. The
  // strings in pw live in the buffer, but only the numeric ids are returned, so the buffer may go.
  if (user.empty() || ::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    gLink.log(format("WTSQueryUserToken failed with error %d!", kErrorNoToken));
    return std::nullopt;
  }
  return UserToken{found->pw_uid, found->pw_gid};
}

// Created exclusively: a block someone else made first would let them decide
// what Dorsel reads.
std::optional<plat::SharedMemory> AllocateSharedMemory(std::uint32_t size) {
  plat::ErrorCode result = 0;
  auto block = plat::SharedMemory::create(kBlockName, size, plat::ObjectAccess::LocalUsers, result);
  // create can hand back a usable block together with this result, so a non-empty return alone
  // does not prove that the block is new.
  if (block && result == plat::kErrorAlreadyExists) {
    gLink.log("memory file already exists!");
    return std::nullopt;
  }
  if (!block || !block->valid()) {
    gLink.log(format("CreateFileMapping failed with error %d", result));
    return std::nullopt;
  }
  // The memset below writes size bytes, so a shorter mapping would be overrun.
  if (block->size() < size) {
    gLink.log(format("MapViewOfFile failed with error %d", plat::kErrorAccessDenied));
    return std::nullopt;
  }
  // Clearing comes first, because the size goes into the first four bytes and would be wiped
  // otherwise.
  std::memset(block->data(), 0, size);
  std::memcpy(block->data(), &size, sizeof size);
  return block;
}

// True only when the program started, ended within kDorselWaitMs and returned 0. Any other outcome
// is logged and reported as false.
bool LaunchAsUser(const UserToken& token, const std::filesystem::path& program, const std::string& argument) {
  plat::SpawnOptions options;
  // The ids are set only for a user other than the one this process already runs as; otherwise the
  // options keep their defaults.
  if (token.uid != ::geteuid()) {
    options.uid = token.uid;
    options.gid = token.gid;
  }
  pid_t pid = 0;
  const plat::ErrorCode e = plat::spawnProcess(program, {argument}, options, &pid);
  if (e != plat::kErrorSuccess) {
    gLink.log(format("CreateProcessAsUser failed with error %d!", e));
    return false;
  }
  int code = 0;
  const plat::ErrorCode w = plat::waitProcess(pid, kDorselWaitMs, &code);
  if (w != plat::kErrorSuccess) {
    // Left running, as a program past its time is not ours to end.
    gLink.log(format("WaitForSingleObject failed with error %d!", w));
    return false;
  }
  if (code != 0) {
    gLink.log(format("process failed with exit code %d!", code));
    return false;
  }
  return true;
}

bool InvokeDorsel(const UserToken& token, std::uint32_t size) {
  const std::filesystem::path program = plat::selfExeDir() / kDorselName;
  if (!LaunchAsUser(token, program, std::to_string(size))) {
    gLink.log("InvokeDorsel failed to invoke process!!!");
    return false;
  }
  return true;
}

// Snapshots the exception list, fills the shared block and runs Dorsel on it, all under
// gModuleLock because the block has one fixed name. False covers every failure, from no session
// user to a non-zero exit code, and tells ShutdownApplications to close the windows itself.
bool InvokeShutdownApplications(std::uint32_t mode, const std::u16string& spare) {
  std::lock_guard<std::mutex> lock(gModuleLock);
  gLink.log("InvokeShutdownApplications starting");
  bool ok = false;
  if (const auto token = GetActiveSessionUserToken(); !token) {
    gLink.log("Unable to acquire a session user token!");
  } else {
    std::vector<std::u16string> list;
    {
      // The lock is held for the copy alone, so the engine can go on editing the list while Dorsel
      // runs. The size, count and entries below then all come from the same snapshot.
      std::lock_guard<std::mutex> listLock(gListLock);
      list = gCurrentList;
    }
    // Two entries need 1036 + 2 * 1024 = 3084 bytes. The sum is done in 64 bits because the block
    // stores its size in 32, and a list too long for that is refused, not wrapped.
    const std::uint64_t wanted = kOffsetEntries + kEntryBytes * static_cast<std::uint64_t>(list.size());
    // Declared outside the filling steps so that it lives until InvokeDorsel returns; Dorsel opens
    // it by name during that call.
    std::optional<plat::SharedMemory> block;
    if (wanted <= 0xFFFFFFFFu) block = AllocateSharedMemory(static_cast<std::uint32_t>(wanted));
    if (!block) {
      gLink.log("AllocateSharedMemory failed!");
    } else {
      auto* base = static_cast<unsigned char*>(block->data());
      const auto putText = [&](std::size_t offset, std::u16string_view text) {
        // The text goes through a zeroed field that is copied in full, so each one takes exactly
        // 1024 bytes with zeros after the text.
        char16_t field[kEntryBytes / 2] = {};
        plat::copyToFixed(field, text);
        std::memcpy(base + offset, field, sizeof field);
      };
      putText(kOffsetSpare, spare);
      const auto n = static_cast<std::uint32_t>(list.size());
      std::memcpy(base + kOffsetCount, &n, sizeof n);
      for (std::size_t i = 0; i < list.size(); ++i) putText(kOffsetEntries + kEntryBytes * i, list[i]);
      std::memcpy(base + kOffsetMode, &mode, sizeof mode);
      // Dorsel starts only after every field is written, so it needs no signal that the block is
      // ready. It gets the size as its argument.
      ok = InvokeDorsel(*token, static_cast<std::uint32_t>(wanted));
      if (!ok) gLink.log("InvokeShutdownApplications failed to invoke proxy process!!!");
    }
  }
  gLink.log("InvokeShutdownApplications completed");
  return ok;
}

// The file name of the program a process runs, empty when unknown; the
// smart-profiles module's process snapshot names processes by the same rule.
std::u16string imageFileName(pid_t pid) { return plat::toUtf16(plat::processImageName(pid)); }

// The fallback without Dorsel. It walks all windows, drops those that fail a filter and posts a
// close message to the rest; it does not end any process itself. Visible windows stand for user
// applications and hidden ones for background applications.
void CloseAppWindows(bool visibleOnes, const std::u16string& spare) {
  std::vector<std::u16string> list;
  {
    std::lock_guard<std::mutex> lock(gListLock);
    list = gCurrentList;
  }
  const pid_t self = ::getpid();
  for (const plat::win::Window& w : plat::win::enumWindows()) {
    if (w.parent != 0) continue;
    if (w.visible != visibleOnes) continue;
    // Either mark is enough: a window with neither is not taken for an application's window.
    if (!w.appWindow && !w.sysMenu) continue;
    const std::u16string_view cls = std::u16string_view(w.className).substr(0, 512);
    // Windows of these two classes stay open whichever program owns them.
    if (plat::equalsIgnoreCase(cls, u"ORVTAMREL2DLG") || plat::equalsIgnoreCase(cls, u"ConsoleWindowClass")) continue;
    // The process this module runs in must not close its own windows.
    if (w.instance == 0 || w.pid == self) continue;
    const std::u16string name = imageFileName(w.pid);
    // A program without a known name cannot be checked against the exceptions, so it is left
    // alone.
    if (name.empty()) continue;
    if (!spare.empty() && plat::equalsIgnoreCase(name, spare)) continue;
    bool listed = false;
    // The whole file name has to match, ignoring case: "NOTES.EXE" spares "notes.exe", but "notes"
    // does not. An entry with a folder in it matches nothing, as only file names are compared.
    for (const auto& e : list) listed = listed || plat::equalsIgnoreCase(name, e);
    if (listed) continue;
    (void)plat::win::postCloseMessage(w.id);
  }
}

// Asks the engine for the trigger process set under the active profile for the present power type.
// If any step fails the result is empty, and then no program is spared beyond the exception list.
std::u16string ReadTriggerProcess() {
  const KYEngineCallbacks* t = gLink.get();
  if (!t) return {};
  GUID profile{};
  _KYPowerType power = KY_AC;
  if (t->EngineGetActiveProfile(&profile) != STATUS_OK || t->EngineGetCurrentPowerState(&power) != STATUS_OK)
    return {};
  _KYPropertyValue v{};
  const GUID module = GUID_TRALVO_MODULE, group = GUID_DEFAULT_GROUP, property = GUID_TRIGGER_PROCESS;
  if (t->EngineGetPropertyValue(&profile, &module, &group, &property, power, &v) != STATUS_OK) return {};
  // The type is checked before stringOf reads the value as text.
  if (v.type != KY_STRING) return {};
  return kymod::stringOf(v);
}

// Mode 0 closes user applications and mode 1 background ones. The spared program is read once, so
// Dorsel and the fallback work with the same name.
void ShutdownApplications(std::uint32_t mode) {
  const std::u16string spare = ReadTriggerProcess();
  if (!InvokeShutdownApplications(mode, spare)) CloseAppWindows(mode == 0, spare);
}

}  // namespace

// Has to run before KYMInitializeModule: without the table whiteListPath returns an empty path and
// the default list stays empty.
KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  if (!callbacks) return STATUS_INVALID_ARG;
  gLink.set(callbacks);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeContainer() {
  // The exception lists survive this call; KYMUninitializeModule is what clears them.
  gLink.set(nullptr);
  return STATUS_OK;
}

// The descriptor queries, answered from the fixed module description.
KYMOD_DESCRIPTOR_EXPORTS(gModule)

KY_EXPORT _KYStatus KYMInitializeModule(const GUID*) {
  // A failed load is not reported, and no exception leaves the export. The list is replaced only
  // after the file has been read, so a throw while reading keeps the previous one.
  try {
    LoadWhiteList();
  } catch (...) {
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeModule(const GUID*) {
  ClearExceptionLists();
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID*, std::uint32_t, void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID*, std::uint32_t, const void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType, _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !value) return STATUS_INVALID_ARG;
  const auto index = gModule.findPropertyIndex(property);
  // Only the two switches have a single default, and it is 0, do nothing. The exception list
  // answers through the two array exports below. An empty index differs from both constants, so
  // unknown ids are refused here too.
  if (index != kUserIndex && index != kBackgroundIndex) return STATUS_INVALID_ARG;
  *value = kymod::uint32Value(0);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType, std::uint32_t* size) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !size || !isExceptionList(property))
    return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gListLock);
  *size = static_cast<std::uint32_t>(gDefaultList.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType, std::uint32_t index,
                                                    _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !isExceptionList(property) || !value)
    return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gListLock);
  // The size is fetched in a separate call and the list may have changed since, so the index is
  // checked again under the lock.
  if (index >= gDefaultList.size()) return STATUS_INVALID_ARG;
  *value = kymod::stringValue(gDefaultList[index]);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType, _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !value) return STATUS_INVALID_ARG;
  const auto index = gModule.findPropertyIndex(property);
  // The power type is ignored: each switch has one flag, and it holds the last value set for any
  // power type.
  if (index == kUserIndex) {
    *value = kymod::uint32Value(gUserFlag.load() ? 1 : 0);
  } else if (index == kBackgroundIndex) {
    *value = kymod::uint32Value(gBackgroundFlag.load() ? 1 : 0);
  } else {
    return STATUS_INVALID_ARG;
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                            _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}

// Stores the switch and, when it is turned on for the power type now in use, runs the shutdown
// before returning. The caller may therefore wait for Dorsel, and gets STATUS_OK even if the
// shutdown fails.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType powerType, const _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !value) return STATUS_INVALID_ARG;
  const auto index = gModule.findPropertyIndex(property);
  // The empty index is ruled out first, since the type comparison dereferences it.
  if (!index || value->type != gModule.property(*index).info.info.propertyType) return STATUS_INVALID_ARG;
  const KYEngineCallbacks* t = gLink.get();
  _KYPowerType current = KY_AC;
  // Asked before anything is stored, so a failure here leaves the flag as it was.
  if (!t || t->EngineGetCurrentPowerState(&current) != STATUS_OK) return STATUS_FAILED;
  // The list has the right type for a string value but is changed only through the array exports.
  if (index == kExceptionListIndex) return STATUS_INVALID_ARG;
  // Only 1 means on; any other number counts as off.
  const bool on = value->uint32Value == 1;
  (index == kUserIndex ? gUserFlag : gBackgroundFlag).store(on);
  // Turning a switch on for another power type just stores the flag. Setting 1 again for the
  // current type starts another shutdown, as the old value is not compared.
  if (powerType == current && on) {
    try {
      ShutdownApplications(index == kUserIndex ? 0 : 1);
    } catch (...) {
      gLink.log("InvokeShutdownApplications failed");
    }
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                            _KYPowerType, std::uint32_t* size) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !size || !isExceptionList(property))
    return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gListLock);
  *size = static_cast<std::uint32_t>(gCurrentList.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType, std::uint32_t index,
                                             _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !isExceptionList(property) || !value)
    return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gListLock);
  if (index >= gCurrentList.size()) return STATUS_INVALID_ARG;
  *value = kymod::stringValue(gCurrentList[index]);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID*, const GUID*, const GUID*, _KYPowerType,
                                                 std::uint32_t, _KYPropertyValue*) {
  return STATUS_UNSUPPORTED;
}

KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType, std::uint32_t index,
                                             const _KYPropertyValue* value) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !isExceptionList(property)) return STATUS_INVALID_ARG;
  if (!value || value->type != KY_STRING) return STATUS_INVALID_ARG;
  // Converted before the lock is taken, to keep the locked part short.
  const std::u16string text = kymod::stringOf(*value);
  std::lock_guard<std::mutex> lock(gListLock);
  // The list grows by one entry at a time and has no gaps. With two entries, index 0 or 1
  // replaces, 2 appends and 3 is refused, so a new list has to be sent in ascending order.
  if (index < gCurrentList.size()) {
    gCurrentList[index] = text;
  } else if (index == gCurrentList.size()) {
    gCurrentList.push_back(text);
  } else {
    return STATUS_INVALID_ARG;
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType, std::uint32_t index) {
  if (!kymod::moduleAndGroup(gModule, module, group) || !isExceptionList(property)) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gListLock);
  if (index >= gCurrentList.size()) return STATUS_INVALID_ARG;
  // Later entries move down by one, so after deleting index 0 the former entry 1 is at 0. A caller
  // removing several should work from the highest index down.
  gCurrentList.erase(gCurrentList.begin() + index);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMSetLocale(const GUID*, const _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }

KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t) { return STATUS_OK; }
