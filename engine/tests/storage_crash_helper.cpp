// Started by the storage tests to end a process in the middle of a write.
//   <modules folder> <profiles folder> <profile GUID>: loads a profile,
//     changes it, and ends the moment the new file is written but not yet
//     put in place.
//   duplicate <modules folder> <profiles folder> <step>: starts the profiles
//     manager, gives Balanced's U32 of the good module the value 1234 and
//     duplicates Balanced as "Copy", ending after that step of the duplicate.
//   startup <modules folder> <profiles folder> <n>: starts the profiles
//     manager and ends when its start-up save is about to put the n-th file
//     in place (the temporary files are all written then).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/core/modules_manager.h"
#include "engine/core/profile_storage.h"
#include "engine/core/profiles_manager.h"
#include "engine/tests/modules/test_module_ids.h"
#include "platform/power/power.h"

namespace {

int duplicate(const char* modulesFolder, const char* profilesFolder, int step) {
  engine::ModulesManager modules(modulesFolder, nullptr);
  engine::ProfilesManagerSetup setup;
  setup.modules = &modules;
  setup.profilesFolder = profilesFolder;
  setup.notify = [](const _KYNotificationInfo&) {};
  if (!engine::InitializeProfilesManager(setup)) return 20;
  const GUID balanced = plat::power::kSchemeBalanced;
  const _KYPropertyValue v = makeUInt32Value(1234);
  if (engine::ProfilesManager::SetPropertyValueFn(&balanced, &testmod::kGood, &testmod::kGroupA, &testmod::kPropU32,
                                                  KY_AC, &v, 0) != STATUS_OK)
    return 21;
  engine::ProfilesManager::setDuplicateStepHookForTesting([step](int n) {
    if (n == step) ::_exit(3);
  });
  GUID made{};
  engine::ProfilesManager::DuplicateProfile(&balanced, &made, u"Copy", u"A copy");
  return 22;
}

int startup(const char* modulesFolder, const char* profilesFolder, int n) {
  engine::ModulesManager modules(modulesFolder, nullptr);
  engine::ProfilesManagerSetup setup;
  setup.modules = &modules;
  setup.profilesFolder = profilesFolder;
  setup.notify = [](const _KYNotificationInfo&) {};
  int replaced = 0;
  engine::ProfileStorage::setBeforeReplaceHookForTesting([&replaced, n] {
    if (++replaced == n) ::_exit(3);
  });
  if (!engine::InitializeProfilesManager(setup)) return 20;
  return 22;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "duplicate") return duplicate(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "startup") return startup(argv[2], argv[3], std::atoi(argv[4]));
  if (argc != 4) return 10;
  auto id = parseGuid(std::string_view(argv[3]));
  if (!id) return 11;
  engine::ModulesManager modules(argv[1], nullptr);
  modules.InitializeModulesManager();
  engine::ProfileStorage storage(modules, argv[2]);
  if (!storage.CreateSerialization()) return 12;
  engine::ProfileData profile;
  if (storage.LoadProfile(*id, profile) != STATUS_OK) return 13;
  profile.SetValue(testmod::kAllProfiles, testmod::kGroupA, testmod::kPropU32, KY_AC, makeUInt32Value(1));
  engine::ProfileStorage::setBeforeReplaceHookForTesting([] { ::_exit(3); });
  storage.SaveProfile(*id, profile);
  return 14;
}
