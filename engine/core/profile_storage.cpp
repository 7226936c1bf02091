#include "engine/core/profile_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <pugixml.hpp>

#include "engine/core/engine_log.h"
#include "engine/core/profile_xml_file.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "platform/power/power.h"

namespace engine {
namespace {

constexpr std::u16string_view kEngineKey = u"SOFTWARE\\ORV\\TamrelUtility2";

std::mutex gHookMutex;  // guards gBeforeReplace
std::function<void()> gBeforeReplace;

// A registry text of at most 260 units, whatever its type; it may lack its
// terminator, so it is read no further than its size.
std::optional<std::u16string> readBoundedText(std::u16string_view name, bool requireSz) {
  char16_t buffer[260];
  std::uint32_t size = sizeof buffer;
  plat::reg::Type type = plat::reg::Type::None;
  if (plat::reg::queryValue(plat::reg::Hive::Machine, kEngineKey, name, &type, buffer, &size) != plat::kErrorSuccess)
    return std::nullopt;
  if (requireSz && type != plat::reg::Type::Sz) return std::nullopt;
  std::u16string text(buffer, plat::boundedLength(buffer, size / sizeof(char16_t)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::filesystem::path computeProfilesPath() {
  if (auto p = readBoundedText(u"ProfilesPath", false)) return std::filesystem::path(plat::toUtf8(*p));
  if (auto d = readBoundedText(u"DefaultDataPath", true))
    return std::filesystem::path(plat::toUtf8(*d)) / "Profiles";
  std::filesystem::path programData = plat::knownFolder(plat::KnownFolder::ProgramData);
  if (programData.empty()) {
    engineLog(kGroupStorage, kError, "Could not retrieve the Program Data directory for Profiles");
    return {};
  }
  return programData / "ORV" / "TamrelUtility2" / "Profiles";
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes the bytes to a temporary file beside `target`, flushes them and
// renames the file into place, so a crash leaves either the old file or the
// new one, never half of one.
bool replaceFile(const std::filesystem::path& target, const std::string& bytes) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(gHookMutex);
      hook = gBeforeReplace;
    }
    if (hook) hook();
    ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  syncFolder(target.parent_path());
  return true;
}

std::u16string cut(std::u16string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

std::filesystem::path GetProfilesPath() {
  static const std::filesystem::path path = computeProfilesPath();
  return path;
}

std::filesystem::path ProfileFilePath(const std::filesystem::path& folder, const GUID& profile) {
  return folder / (guidToString(profile) + ".xml");
}

void ProfileStorage::setBeforeReplaceHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gBeforeReplace = std::move(hook);
}

ProfileStorage::ProfileStorage(const ModulesManager& modules, std::filesystem::path folder)
    : modules_(modules), folder_(std::move(folder)), schemeText_([](const GUID& scheme, bool description) {
        return description ? plat::power::schemeDescription(scheme) : plat::power::schemeName(scheme);
      }) {}

ProfileStorage::~ProfileStorage() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> requestLock(storageLock_);
    std::lock_guard<std::mutex> lock(slotMutex_);
    pending_ = Request::Stop;
  }
  slotChanged_.notify_all();
  thread_.join();
}

bool ProfileStorage::CreateSerialization() {
  std::lock_guard<std::mutex> requestLock(storageLock_);
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread(&ProfileStorage::threadMain, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::optional<_KYStatus> ProfileStorage::request(Request kind, const GUID& profileId, ProfileData& profile) {
  std::lock_guard<std::mutex> requestLock(storageLock_);
  if (!thread_.joinable()) return std::nullopt;
  std::unique_lock<std::mutex> lock(slotMutex_);
  profileId_ = profileId;
  profile_ = &profile;
  done_ = false;
  pending_ = kind;
  slotChanged_.notify_all();
  slotChanged_.wait(lock, [this] { return done_; });
  profile_ = nullptr;
  return result_;
}

_KYStatus ProfileStorage::LoadProfile(const GUID& profileId, ProfileData& profile) {
  auto s = request(Request::Load, profileId, profile);
  if (!s) {
    engineLog(kGroupStorage, kError, "LoadProfile<  > failed");
    return STATUS_FAILED;
  }
  return *s;
}

_KYStatus ProfileStorage::SaveProfile(const GUID& profileId, ProfileData& profile) {
  return request(Request::Save, profileId, profile).value_or(STATUS_FAILED);
}

void ProfileStorage::DeleteProfileFile(const GUID& profileId) {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(ProfileFilePath(folder_, profileId), ec);
}

void ProfileStorage::threadMain() {
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec || !std::filesystem::is_directory(folder_, ec)) {
      engineLog(kGroupStorage, kError, "Could not create Profiles directory");
    }
  }
  std::unique_lock<std::mutex> lock(slotMutex_);
  for (;;) {
    slotChanged_.wait(lock, [this] { return pending_ != Request::None; });
    const Request kind = pending_;
    pending_ = Request::None;
    if (kind == Request::Stop) return;
    // The requester waits, holding the profiles lock; the slot is ours now.
    lock.unlock();
    _KYStatus result;
    if (kind == Request::Load) {
      fileWasParsed_ = false;
      result = LoadProfileFromStorage();
      if (result > 0) {
        profile_->ClearModules();
        // The file holds what the user had; it must survive the save of
        // defaults that follows.
        if (fileWasParsed_) keepAside(ProfileFilePath(folder_, profileId_), u"its contents could not be loaded");
      }
    } else {
      result = SaveProfileToStorage();
    }
    lock.lock();
    result_ = result;
    done_ = true;
    slotChanged_.notify_all();
  }
}

void ProfileStorage::keepAside(const std::filesystem::path& file, const std::u16string& reason) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::error_code ec;
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path aside = file;
    aside += std::string(".unreadable-") + stamp + (n ? "-" + std::to_string(n) : "");
    if (std::filesystem::exists(aside, ec)) continue;
    if (::rename(file.c_str(), aside.c_str()) == 0) {
      engineLog(kGroupStorage, kWarn,
                u"Load Profile: " + plat::toUtf16(file.string()) + u" kept aside as " +
                    plat::toUtf16(aside.string()) + u": " + reason);
    } else {
      engineLog(kGroupStorage, kError,
                u"Load Profile: could not keep " + plat::toUtf16(file.string()) + u" aside: " + reason);
    }
    return;
  }
}

_KYStatus ProfileStorage::LoadProfileFromStorage() {
  ProfileData& profile = *profile_;
  const GUID profileId = profileId_;
  const std::filesystem::path file = folder_.empty() ? std::filesystem::path() : ProfileFilePath(folder_, profileId);

  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  std::error_code ec;
  const bool exists = !file.empty() && std::filesystem::exists(file, ec);
  if (exists) {
    parsed = doc.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  }
  if (!exists || !parsed) {
    std::u16string name, description;
    if (schemeText_) {
      if (auto t = schemeText_(profileId, false)) name = cut(*t, KY_NAME_CHARS - 1);
      if (auto t = schemeText_(profileId, true)) description = cut(*t, KY_DESCRIPTION_CHARS - 1);
    }
    const char* reason = exists ? parsed.description() : "the file does not exist";
    engineLog(kGroupStorage, kWarn,
              u"Load Profile (" + name + u"): " + plat::toUtf16(file.string()) + u"\n" + plat::toUtf16(reason));
    if (exists) keepAside(file, plat::toUtf16(reason));
    profile.info.profileId = profileId;
    plat::copyToFixed(profile.info.profileName, name);
    plat::copyToFixed(profile.info.profileDescription, description);
    profile.info.readOnly = 0;
    profile.info.PMVisible = 1;
    if (isBuiltInSchemeGuid(profileId)) plat::copyToFixed(profile.profileClass, u"Windows");
    return STATUS_OK_FALSE;
  }
  fileWasParsed_ = true;
  return ProfileXmlFile(modules_).Read(doc, profileId, profile);
}

_KYStatus ProfileStorage::SaveProfileToStorage() {
  std::string bytes;
  _KYStatus s;
  try {
    s = ProfileXmlFile(modules_).Build(*profile_, profileId_, bytes);
  } catch (const std::bad_alloc&) {
    s = STATUS_FAILED;
  }
  if (s != STATUS_OK) return s;
  if (folder_.empty() || !replaceFile(ProfileFilePath(folder_, profileId_), bytes)) {
    std::fputs("Failed to save the XML profile document to folder \n", stdout);
    engineLog(kGroupStorage, kError,
              "Failed to save the XML profile document to folder " + folder_.string());
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

}  // namespace engine
