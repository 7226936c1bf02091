#pragma once
// Profile files on disk and the storage thread that does all XML work.
// Callers hand it one request at a time (the storage lock) and wait for the
// answer without a time-out. A save writes a temporary file and renames it
// into place, and writes nothing when the file already holds its bytes; a
// file that cannot be read is renamed aside, never replaced by defaults.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"
#include "engine/core/profile_sync.h"
#include "platform/core/critical_section.h"

namespace engine {

// The profiles folder, computed once per process: registry ProfilesPath,
// else DefaultDataPath (REG_SZ) + "Profiles", else ProgramData +
// "ORV/TamrelUtility2/Profiles". Empty when none can be found.
std::filesystem::path GetProfilesPath();

// "{GUID}.xml" in `folder`.
std::filesystem::path ProfileFilePath(const std::filesystem::path& folder, const GUID& profile);

class ProfileStorage {
 public:
  // The power scheme's name (description = false) or description for a
  // profile that has no readable file; nullopt when it cannot be read. The
  // platform's power schemes unless a test sets another.
  using SchemeTextReader = std::function<std::optional<std::u16string>(const GUID& scheme, bool description)>;

  ProfileStorage(const ModulesManager& modules, std::filesystem::path folder = GetProfilesPath());
  // The engine keeps its storage for the life of the process; a test's ends here.
  ~ProfileStorage();
  ProfileStorage(const ProfileStorage&) = delete;
  ProfileStorage& operator=(const ProfileStorage&) = delete;

  void setSchemeTextReader(SchemeTextReader reader) { schemeText_ = std::move(reader); }
  // The lock that requesters hold while they wait (the profiles lock): the
  // storage thread works with the requester's ownership of it, so that a
  // module called there may call the engine back.
  void setRequesterLock(plat::CriticalSection* lock) { requesterLock_ = lock; }

  // Starts the storage thread; true on success (and when already started).
  bool CreateSerialization();

  // 0 read, STATUS_OK_FALSE no readable file (texts from the power scheme),
  // positive: failed, and the profile then holds no module.
  _KYStatus LoadProfile(const GUID& profileId, ProfileData& profile);

  struct LoadItem {
    GUID profileId{};
    ProfileData* profile = nullptr;
    _KYStatus status = STATUS_OK;  // as LoadProfile gives it
  };
  // Loads many profiles in one request, in their order, as LoadProfile would
  // one by one: `after` runs for each right after its load, with the
  // requester's hold on its lock (on the storage thread), and a false from
  // it ends the batch there. What `after` throws is thrown here. The reads
  // ask the modules' lists through `listing`.
  using AfterLoad = std::function<bool(LoadItem&)>;
  void LoadProfiles(std::vector<LoadItem>& items, const AfterLoad& after, ModuleListing& listing);
  // 0 written, positive: not written (the file on disk is unchanged).
  _KYStatus SaveProfile(const GUID& profileId, ProfileData& profile);

  struct SaveItem {
    GUID profileId{};
    ProfileData* profile = nullptr;
    _KYStatus status = STATUS_OK;  // as SaveProfile gives it
  };
  // Saves many profiles with one flush to the disk for all of them: every
  // temporary file is written and made durable before the first one is
  // renamed into place, so a crash leaves each file old or new.
  void SaveProfiles(std::vector<SaveItem>& items);
  void DeleteProfileFile(const GUID& profileId);
  // Renames the profile file to "<file>.<kind>-<UTC time>" with a WARN that
  // gives the reason; false when there is no file or it cannot be renamed.
  bool KeepProfileFileAside(const GUID& profileId, std::string_view kind, std::u16string_view reason);

  // A copy that is not yet a profile: its file is written as "<file>.new"
  // and becomes the profile file only with CommitPendingProfile.
  _KYStatus SavePendingProfile(const GUID& profileId, ProfileData& profile);
  bool CommitPendingProfile(const GUID& profileId);
  void DeletePendingProfile(const GUID& profileId);

  const std::filesystem::path& folder() const { return folder_; }

  // Runs on the storage thread after the temporary file is complete and
  // before it replaces the profile file; lets a test stop the process there.
  static void setBeforeReplaceHookForTesting(std::function<void()> hook);

 private:
  enum class Request { None, Load, LoadBatch, Save, SavePending, SaveBatch, Stop };

  struct LoadBatch {
    std::vector<LoadItem>* items = nullptr;
    const AfterLoad* after = nullptr;
    ModuleListing* listing = nullptr;
    std::exception_ptr error;  // what `after` threw
  };

  // nullopt when there is no storage thread to serve the request.
  std::optional<_KYStatus> request(Request kind, const GUID& profileId, ProfileData* profile,
                                   std::vector<SaveItem>* batch = nullptr, LoadBatch* loads = nullptr);
  void threadMain();
  _KYStatus serve(Request kind, const GUID& profileId, ProfileData* profile, std::vector<SaveItem>* batch,
                  LoadBatch* loads);
  // A Load request's work: the file read into the profile, or kept aside.
  _KYStatus loadOne(const GUID& profileId, ProfileData& profile, ModuleListing* listing = nullptr);
  // `parsed`: the file was read as XML (a failure then keeps it aside).
  _KYStatus LoadProfileFromStorage(const GUID& profileId, ProfileData& profile, bool& parsed,
                                   ModuleListing* listing);
  _KYStatus SaveProfileToStorage(const GUID& profileId, ProfileData& profile, bool pending);
  void SaveProfilesToStorage(std::vector<SaveItem>& items);
  bool keepAside(const std::filesystem::path& file, std::string_view kind, std::u16string_view reason,
                 bool copy = false);

  const ModulesManager& modules_;
  const std::filesystem::path folder_;
  SchemeTextReader schemeText_;

  std::mutex storageLock_;  // one request at a time; taken before slotMutex_
  std::mutex slotMutex_;    // guards the request slot below
  std::condition_variable slotChanged_;
  Request pending_ = Request::None;
  bool done_ = false;
  GUID profileId_{};
  ProfileData* profile_ = nullptr;
  std::vector<SaveItem>* batch_ = nullptr;
  LoadBatch* loads_ = nullptr;
  _KYStatus result_ = STATUS_OK;
  std::uint32_t lender_ = 0;  // thread id of a requester that holds requesterLock_

  plat::CriticalSection* requesterLock_ = nullptr;
  std::thread thread_;
  std::atomic<std::uint32_t> threadId_{0};
};

}  // namespace engine
