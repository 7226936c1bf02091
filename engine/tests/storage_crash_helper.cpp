// Started by the storage tests: loads a profile, changes it, and ends the
// process the moment the new file is written but not yet put in place.
// Arguments: <modules folder> <profiles folder> <profile GUID>.
#include <unistd.h>

#include "engine/core/modules_manager.h"
#include "engine/core/profile_storage.h"
#include "engine/tests/modules/test_module_ids.h"

int main(int argc, char** argv) {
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
