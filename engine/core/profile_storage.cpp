/*
 * Loads and saves profile XML files, with the requested work done on one storage thread. A request
 * fills a shared slot under slotMutex_, wakes the thread and waits until the thread has set done_,
 * while storageLock_ keeps other requesters out of the slot. A request made on the storage thread
 * itself is served in place. Loads read the whole file, parse it and hand the tree to
 * ProfileXmlFile; saves build the bytes first and then replace the file by rename.
 * CreateSerialization must have succeeded before a request from another thread can be served.
 */
#include "engine/core/profile_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // The size goes in as 520 bytes and comes back as the bytes stored. It is halved to give the
  // units that may be read, so 10 stored bytes allow at most 5 units.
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

// The first source that yields a text wins: ProfilesPath is taken as it stands, DefaultDataPath
// gets "Profiles" added and must be of type Sz, and the ProgramData folder comes last. An empty
// result means there is no folder, which the storage methods test before they touch a file.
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

// One write may take only part of the bytes, so the loop goes on from `done` until all are
// written. A signal that interrupts the call is retried, and any other error ends it.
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

// A rename is an entry in the folder, so the folder needs its own fsync before the new name is
// sure to survive a power loss. Failure is ignored, because the file is already in place by then.
void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The suffix is added to the full name, so X.xml gives X.xml.tmp in the same folder. rename()
// needs both names on one file system.
std::filesystem::path tempPath(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

// Writes the temporary file; `flush` makes its bytes durable before it is closed.
bool writeTemp(const std::filesystem::path& tmp, const std::string& bytes, bool flush) {
  // O_TRUNC empties a temporary file that a crash left behind, and O_NOFOLLOW makes the open fail
  // when the name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && (!flush || ::fsync(fd) == 0);
  // close() stands first in the expression so that it runs even when the write failed. Its own
  // error counts too, since some file systems report a failed write only there.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// fsync works on the file, not on the descriptor that wrote it, so reopening a temporary file
// still flushes what writeTemp wrote earlier.
bool flushFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// Puts a complete, durable temporary file in place of `target`.
bool renameIntoPlace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  // The hook is copied under its mutex and called without it, so a hook may install or clear a
  // hook itself without blocking on gHookMutex.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gBeforeReplace;
  }
  if (hook) hook();
  // rename() swaps the name in one step, so a reader finds either the old file or the new one. The
  // caller must have flushed `tmp` before.
  if (::rename(tmp.c_str(), target.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Writes the bytes to a temporary file beside `target`, flushes them and
// renames the file into place, so a crash leaves either the old file or the
// new one, never half of one.
bool replaceFile(const std::filesystem::path& target, const std::string& bytes) {
  const std::filesystem::path tmp = tempPath(target);
  if (!writeTemp(tmp, bytes, true) || !renameIntoPlace(tmp, target)) return false;
  syncFolder(target.parent_path());
  return true;
}

// Whether `file` is a regular file holding exactly `bytes`.
bool holdsBytes(const std::filesystem::path& file, const std::string& bytes) {
  // A symbolic link fails to open here and so counts as different, which makes the save write a
  // real file in its place. O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  // Comparing sizes first spares reading a file that cannot match.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size();
  char buffer[65536];
  std::size_t done = 0;
  while (same) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) same = false;
    if (n <= 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The file may have grown since fstat, so the bytes left are checked before memcmp to keep it
    // inside `bytes`. With 70,000 bytes and full reads, the first compares 65,536, the second
    // 4,464, and the third returns 0 and ends the loop.
    same = got <= bytes.size() - done && std::memcmp(buffer, bytes.data() + done, got) == 0;
    done += got;
  }
  ::close(fd);
  // A file that shrank after fstat ends early with `done` below the expected size and is not taken
  // as equal.
  return same && done == bytes.size();
}

// Makes everything written to the file system of `folder` durable.
bool flushFileSystem(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

void logSaveFailure(const std::filesystem::path& folder) {
  std::fputs("Failed to save the XML profile document to folder \n", stdout);
  engineLog(kGroupStorage, kError, "Failed to save the XML profile document to folder " + folder.string());
}

std::u16string cut(std::u16string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

std::filesystem::path GetProfilesPath() {
  // Computed on the first call and kept for the life of the process, so a later change in the
  // registry has no effect until a restart. Initialisation of a local static is thread-safe.
  static const std::filesystem::path path = computeProfilesPath();
  return path;
}

std::filesystem::path ProfileFilePath(const std::filesystem::path& folder, const GUID& profile) {
  return folder / (guidToString(profile) + ".xml");
}

// An empty function removes the hook.
void ProfileStorage::setBeforeReplaceHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gBeforeReplace = std::move(hook);
}

ProfileStorage::ProfileStorage(const ModulesManager& modules, std::filesystem::path folder)
    : modules_(modules), folder_(std::move(folder)), schemeText_([](const GUID& scheme, bool description) {
        return description ? plat::power::schemeDescription(scheme) : plat::power::schemeName(scheme);
      }) {}

ProfileStorage::~ProfileStorage() {
  // Without a started thread there is nobody to read the slot and nothing to join.
  if (!thread_.joinable()) return;
  {
    // Taking storageLock_ first waits for a request in progress, so Stop cannot overwrite its
    // entry in the slot. Both locks are released before the join, because the thread needs
    // slotMutex_ to wake up and see Stop.
    std::lock_guard<std::mutex> requestLock(storageLock_);
    std::lock_guard<std::mutex> lock(slotMutex_);
    pending_ = Request::Stop;
  }
  slotChanged_.notify_all();
  thread_.join();
}

// May be called again: a thread that already runs counts as success. storageLock_ keeps two
// callers from starting two threads.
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

std::optional<_KYStatus> ProfileStorage::request(Request kind, const GUID& profileId, ProfileData* profile,
                                                 std::vector<SaveItem>* batch, LoadBatch* loads) {
  // A module called on the storage thread may call the engine, which may
  // need the storage again: that request is served where it is made.
  if (threadId_.load() == plat::currentThreadId()) return serve(kind, profileId, profile, batch, loads);
  // Held until the result has been read, so the slot carries one request at a time and result_
  // belongs to this caller. No value is returned when the thread was never started, which callers
  // turn into their own failure status.
  std::lock_guard<std::mutex> requestLock(storageLock_);
  if (!thread_.joinable()) return std::nullopt;
  std::unique_lock<std::mutex> lock(slotMutex_);
  profileId_ = profileId;
  profile_ = profile;
  batch_ = batch;
  loads_ = loads;
  // When the caller holds the profiles lock, its thread id goes along, so the storage thread can
  // borrow that hold while the caller is blocked here. Without this, a module that calls back into
  // the engine from the storage thread would wait for a lock whose holder waits for it. 0 means
  // nothing is lent.
  lender_ = requesterLock_ && requesterLock_->heldByCurrentThread() ? plat::currentThreadId() : 0;
  done_ = false;
  pending_ = kind;
  // Woken after the slot is free, the storage thread does not block on it again.
  lock.unlock();
  slotChanged_.notify_all();
  lock.lock();
  // Both sides share one condition variable, so each waits on its own predicate and goes back to
  // sleep after a wake-up meant for the other.
  slotChanged_.wait(lock, [this] { return done_; });
  // The pointers refer to the caller's objects, which may be gone once this returns.
  profile_ = nullptr;
  batch_ = nullptr;
  loads_ = nullptr;
  lender_ = 0;
  return result_;
}

_KYStatus ProfileStorage::LoadProfile(const GUID& profileId, ProfileData& profile) {
  auto s = request(Request::Load, profileId, &profile);
  if (!s) {
    engineLog(kGroupStorage, kError, "LoadProfile<  > failed");
    return STATUS_FAILED;
  }
  return *s;
}

// `after` runs on the storage thread after each item's load, or on the calling thread when there
// is no storage thread. When it answers false, the remaining items are not loaded and their status
// is left as it was.
void ProfileStorage::LoadProfiles(std::vector<LoadItem>& items, const AfterLoad& after, ModuleListing& listing) {
  if (items.empty()) return;
  LoadBatch loads{&items, &after, &listing, nullptr};
  if (!request(Request::LoadBatch, items.front().profileId, items.front().profile, nullptr, &loads)) {
    // No storage thread: each load fails as LoadProfile's would.
    for (auto& item : items) {
      engineLog(kGroupStorage, kError, "LoadProfile<  > failed");
      item.status = STATUS_FAILED;
      if (!after(item)) return;
    }
    return;
  }
  // An exception from `after` is carried over from the storage thread and thrown again here. Left
  // to escape the thread's function, it would end the process.
  if (loads.error) std::rethrow_exception(loads.error);
}

_KYStatus ProfileStorage::SaveProfile(const GUID& profileId, ProfileData& profile) {
  return request(Request::Save, profileId, &profile).value_or(STATUS_FAILED);
}

void ProfileStorage::SaveProfiles(std::vector<SaveItem>& items) {
  if (items.empty()) return;
  // The first item only fills the slot's single-profile fields; serve() works from the batch, and
  // each item gets its own status.
  if (!request(Request::SaveBatch, items.front().profileId, items.front().profile, &items)) {
    for (auto& item : items) item.status = STATUS_FAILED;
  }
}

// Writes the profile to the .xml.new name and leaves the current file alone. CommitPendingProfile
// then puts it in place, or DeletePendingProfile drops it.
_KYStatus ProfileStorage::SavePendingProfile(const GUID& profileId, ProfileData& profile) {
  return request(Request::SavePending, profileId, &profile).value_or(STATUS_FAILED);
}

// Works on the calling thread without the slot. The pending file was flushed when it was saved, so
// the rename exposes complete contents; false means the previous file still stands.
bool ProfileStorage::CommitPendingProfile(const GUID& profileId) {
  if (folder_.empty()) return false;
  const std::filesystem::path file = ProfileFilePath(folder_, profileId);
  std::filesystem::path pending = file;
  pending += ".new";
  if (::rename(pending.c_str(), file.c_str()) != 0) return false;
  syncFolder(folder_);
  return true;
}

void ProfileStorage::DeletePendingProfile(const GUID& profileId) {
  if (folder_.empty()) return;
  std::filesystem::path pending = ProfileFilePath(folder_, profileId);
  pending += ".new";
  ::unlink(pending.c_str());
}

void ProfileStorage::DeleteProfileFile(const GUID& profileId) {
  if (folder_.empty()) return;
  // The error code is taken only to keep remove() from throwing; a file that does not exist is no
  // failure.
  std::error_code ec;
  std::filesystem::remove(ProfileFilePath(folder_, profileId), ec);
}

bool ProfileStorage::KeepProfileFileAside(const GUID& profileId, std::string_view kind, std::u16string_view reason) {
  if (folder_.empty()) return false;
  return keepAside(ProfileFilePath(folder_, profileId), kind, reason);
}

void ProfileStorage::threadMain() {
  // Set before the first request is served, so request() can recognise a call that comes back on
  // this thread. Such a call would otherwise wait for a thread that is busy with its caller.
  threadId_ = plat::currentThreadId();
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // The thread goes on without the folder: requests must still be answered, and a save that
    // cannot write reports its own failure.
    if (ec || !std::filesystem::is_directory(folder_, ec)) {
      engineLog(kGroupStorage, kError, "Could not create Profiles directory");
    }
  }
  std::unique_lock<std::mutex> lock(slotMutex_);
  for (;;) {
    slotChanged_.wait(lock, [this] { return pending_ != Request::None; });
    const Request kind = pending_;
    // Cleared while the lock is still held, so one request is not served twice.
    pending_ = Request::None;
    if (kind == Request::Stop) return;
    const std::uint32_t lender = lender_;
    // The requester waits, holding the profiles lock; the slot is ours now,
    // and so is the requester's hold on that lock.
    lock.unlock();
    const bool borrowed = lender != 0 && requesterLock_ && requesterLock_->borrow(lender);
    const _KYStatus result = serve(kind, profileId_, profile_, batch_, loads_);
    // The borrow ends before done_ is set, while the requester is still blocked. Set the other way
    // round, the requester could run on with the profiles lock while this thread still used its
    // hold.
    if (borrowed) requesterLock_->endBorrow();
    lock.lock();
    result_ = result;
    done_ = true;
    lock.unlock();
    slotChanged_.notify_all();
    lock.lock();
  }
}

_KYStatus ProfileStorage::loadOne(const GUID& profileId, ProfileData& profile, ModuleListing* listing) {
  bool parsed = false;
  _KYStatus result;
  try {
    result = LoadProfileFromStorage(profileId, profile, parsed, listing);
  } catch (const std::bad_alloc&) {
    result = STATUS_OUT_OF_MEMORY;
  }
  // A failed load may have filled some modules already; they are dropped so that the caller does
  // not get half a profile. `parsed` is false when the file was missing or was not XML, and in the
  // latter case LoadProfileFromStorage has already moved it aside.
  if (result > 0) {
    profile.ClearModules();
    // The file holds what the user had; it must survive the save of
    // defaults that follows.
    if (parsed) keepAside(ProfileFilePath(folder_, profileId), "unreadable", u"its contents could not be loaded");
  }
  return result;
}

_KYStatus ProfileStorage::serve(Request kind, const GUID& profileId, ProfileData* profilePtr,
                                std::vector<SaveItem>* batch, LoadBatch* loads) {
  // Batches are handled before profilePtr is dereferenced. Their outcome is in the items, so the
  // STATUS_OK returned here says only that the batch was served.
  if (kind == Request::SaveBatch) {
    SaveProfilesToStorage(*batch);
    return STATUS_OK;
  }
  if (kind == Request::LoadBatch) {
    // One hand-off for all of them: the requester waits for the whole batch.
    for (auto& item : *loads->items) {
      item.status = loadOne(item.profileId, *item.profile, loads->listing);
      try {
        if (!(*loads->after)(item)) break;
      } catch (...) {
        loads->error = std::current_exception();
        break;
      }
    }
    return STATUS_OK;
  }
  ProfileData& profile = *profilePtr;
  if (kind == Request::Load) return loadOne(profileId, profile);
  return SaveProfileToStorage(profileId, profile, kind == Request::SavePending);
}

// For X.xml and the kind "unreadable" the name is X.xml.unreadable- followed by the UTC time. A
// second file within the same second gets -1 added, the next -2.
bool ProfileStorage::keepAside(const std::filesystem::path& file, std::string_view kind, std::u16string_view reason,
                               bool copy) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::error_code ec;
  for (int n = 0; n < 1000; ++n) {
    std::filesystem::path aside = file;
    aside += "." + std::string(kind) + "-" + stamp + (n ? "-" + std::to_string(n) : "");
    // rename() would silently replace an existing file, so taken names are passed over.
    // symlink_status does not follow links, so even a dangling link counts as taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    const bool done = copy ? std::filesystem::copy_file(file, aside, std::filesystem::copy_options::none, ec)
                           : ::rename(file.c_str(), aside.c_str()) == 0;
    if (done) {
      syncFolder(file.parent_path());
      engineLog(kGroupStorage, kWarn,
                u"Profile file " + plat::toUtf16(file.string()) + (copy ? u" copied aside as " : u" kept aside as ") +
                    plat::toUtf16(aside.string()) + u": " + std::u16string(reason));
    } else {
      engineLog(kGroupStorage, kError,
                u"Profile file " + plat::toUtf16(file.string()) + u" could not be kept aside: " +
                    std::u16string(reason));
    }
    // Only the first free name is tried, and a failure there is final. The loop runs out only when
    // all 1,000 names are taken.
    return done;
  }
  return false;
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      // Runs of ASCII, eight bytes at a time.
      std::uint64_t word;
      while (i + sizeof word <= s.size()) {
        std::memcpy(&word, s.data() + i, sizeof word);
        // The mask picks the top bit of each of the eight bytes, which is clear in ASCII. A word
        // with any such bit set is left to the byte-wise path, which finds the exact position.
        if (word & 0x8080808080808080ull) break;
        i += sizeof word;
      }
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n and must lie inside the text. A three-byte form at
    // i = 0 has n = 2, so a text of size 2 is rejected and one of size 3 passes.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Two-byte forms need no check for overlong values, because lead bytes C0 and C1 were refused
    // above.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Reads a whole regular file; nullopt with `regular` false for anything
// else (a folder, a FIFO, a device), nullopt with errno for a failure.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, bool& regular) {
  // Set first, so that a failed open leaves it true and the caller knows to look at errno.
  regular = true;
  // Non-blocking, so a FIFO cannot hold the start-up in open().
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    regular = false;
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, and the caller reports the cause of the failed read from it.
      const int e = errno;
      ::close(fd);
      errno = e;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

_KYStatus ProfileStorage::LoadProfileFromStorage(const GUID& profileId, ProfileData& profile, bool& wasParsed,
                                                 ModuleListing* listing) {
  const std::filesystem::path file = folder_.empty() ? std::filesystem::path() : ProfileFilePath(folder_, profileId);

  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  bool exists = false;
  bool regular = true;
  std::optional<std::string> bytes;
  std::string reason = "the file does not exist";
  if (!file.empty()) {
    bytes = readRegularFile(file, regular);
    if (bytes) {
      exists = true;
      // load_buffer parses a copy, so `bytes` keeps the original text for the checks and the
      // source view below. The extra flag keeps white space that is an element's only content, so
      // a value of a single blank is not lost.
      parsed = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
      if (!parsed) reason = parsed.description();
    } else if (!regular) {
      reason = "it is not a regular file; skipped";
    } else if (errno != ENOENT) {
      reason = std::string("it cannot be read: ") + std::strerror(errno);
    }
  }
  // A default parse result counts as failed, so a missing, unreadable or malformed file ends here.
  // The profile then gets its name and description from the power scheme and no modules, and
  // STATUS_OK_FALSE tells the caller so.
  if (!exists || !parsed) {
    std::u16string name, description;
    if (schemeText_) {
      // One unit is left free for the terminator in the fixed field.
      if (auto t = schemeText_(profileId, false)) name = cut(*t, KY_NAME_CHARS - 1);
      if (auto t = schemeText_(profileId, true)) description = cut(*t, KY_DESCRIPTION_CHARS - 1);
    }
    engineLog(kGroupStorage, kWarn,
              u"Load Profile (" + name + u"): " + plat::toUtf16(file.string()) + u"\n" + plat::toUtf16(reason));
    // Moved away under another name, so the next save under this id does not overwrite what the
    // user had.
    if (exists) keepAside(file, "unreadable", plat::toUtf16(reason));
    profile.info.profileId = profileId;
    plat::copyToFixed(profile.info.profileName, name);
    plat::copyToFixed(profile.info.profileDescription, description);
    profile.info.readOnly = 0;
    profile.info.PMVisible = 1;
    if (isBuiltInSchemeGuid(profileId)) plat::copyToFixed(profile.profileClass, u"Windows");
    return STATUS_OK_FALSE;
  }
  // Set before Read, so that loadOne keeps the file aside when its XML is well formed but its
  // contents fail to load.
  wasParsed = true;
  std::string_view source = *bytes;
  if (!isUtf8(source)) {
    // The next save writes the text as UTF-8 (what does not decode becomes
    // U+FFFD): the bytes the user had stay beside it.
    keepAside(file, "not-utf8", u"it is not UTF-8 text; the next save rewrites it", true);
  }
  if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
  // Offsets into the text hold only when the parser did not convert it.
  if (parsed.encoding != pugi::encoding_utf8) source = {};
  return ProfileXmlFile(modules_).Read(doc, profileId, profile, source, listing);
}

_KYStatus ProfileStorage::SaveProfileToStorage(const GUID& profileId, ProfileData& profile, bool pending) {
  std::string bytes;
  _KYStatus s;
  // The whole document is built in memory before the disk is touched, so a failure here leaves the
  // existing file as it was.
  try {
    s = ProfileXmlFile(modules_).Build(profile, profileId, bytes);
  } catch (const std::bad_alloc&) {
    s = STATUS_FAILED;
  }
  if (s != STATUS_OK) return s;
  std::filesystem::path target = folder_.empty() ? std::filesystem::path() : ProfileFilePath(folder_, profileId);
  // A pending save writes X.xml.new, by way of X.xml.new.tmp, and so never shares a temporary file
  // with a normal save.
  if (pending) target += ".new";
  // The file holds these bytes already: it stays as it is (a temporary file a
  // crash left beside it goes).
  if (!folder_.empty() && !pending && holdsBytes(target, bytes)) {
    ::unlink(tempPath(target).c_str());
    return STATUS_OK;
  }
  if (folder_.empty() || !replaceFile(target, bytes)) {
    logSaveFailure(folder_);
    return STATUS_FAILED;
  }
  return STATUS_OK;
}

// Works in two passes: first every changed profile is written to its temporary file without a
// flush, then after one common flush each is renamed into place. One item's failure is noted in
// its status and the others go on.
void ProfileStorage::SaveProfilesToStorage(std::vector<SaveItem>& items) {
  struct Staged {
    SaveItem* item;
    std::filesystem::path target, tmp;
  };
  std::vector<Staged> staged;
  try {
    // Room for all items is taken before any file is written, so the push_back below never has to
    // grow the list.
    staged.reserve(items.size());
  } catch (const std::bad_alloc&) {
    for (auto& item : items) item.status = STATUS_OUT_OF_MEMORY;
    return;
  }
  // The modules describe themselves once for the whole batch.
  DescriptionCache descriptions;
  for (auto& item : items) {
    std::string bytes;
    try {
      item.status = ProfileXmlFile(modules_).Build(*item.profile, item.profileId, bytes, &descriptions);
    } catch (const std::bad_alloc&) {
      item.status = STATUS_FAILED;
    }
    if (item.status != STATUS_OK) continue;
    if (folder_.empty()) {
      logSaveFailure(folder_);
      item.status = STATUS_FAILED;
      continue;
    }
    std::filesystem::path target = ProfileFilePath(folder_, item.profileId);
    std::filesystem::path tmp = tempPath(target);
    if (holdsBytes(target, bytes)) {
      ::unlink(tmp.c_str());
      // The status is already STATUS_OK from Build, and an unchanged file takes no part in the
      // flush.
      continue;
    }
    if (!writeTemp(tmp, bytes, false)) {
      logSaveFailure(folder_);
      item.status = STATUS_FAILED;
      continue;
    }
    // Keeps a pointer into `items`, which holds because that vector is not resized here.
    staged.push_back({&item, std::move(target), std::move(tmp)});
  }
  if (staged.empty()) return;
  // One flush for all the temporary files, before any of them replaces a
  // profile file; one file at a time when the file system cannot do that.
  const bool flushed = flushFileSystem(folder_);
  for (auto& f : staged) {
    // When the common flush failed, each file is flushed on its own first. A file that cannot be
    // flushed is not renamed, so the old profile file stays.
    const bool ok = (flushed || flushFile(f.tmp)) && renameIntoPlace(f.tmp, f.target);
    if (!ok) {
      ::unlink(f.tmp.c_str());
      logSaveFailure(folder_);
      f.item->status = STATUS_FAILED;
    }
  }
  // One fsync of the folder covers all the renames of the batch.
  syncFolder(folder_);
}

}  // namespace engine
