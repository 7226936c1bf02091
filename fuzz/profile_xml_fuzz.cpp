// A profile file as the engine loads it (the same parser options), read
// into a profile over the engine's test modules, saved, loaded and saved
// again: the second save must equal the first, so nothing a load keeps is
// lost or changed by a save.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "engine/core/engine_callbacks.h"
#include "engine/core/modules_manager.h"
#include "engine/core/profile_data.h"
#include "engine/core/profile_xml_file.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The profile the files describe; the file name gives it in the engine.
constexpr GUID kProfile = guidLiteral("{11111111-2222-4333-8444-555555555555}");

struct Core {
  tamrel::test::TempRoot root;
  std::unique_ptr<engine::ModulesManager> modules;

  Core() {
    const fs::path folder = root.path() / "engine";
    tamrel::fuzz::copyTestModules(folder, {"good", "hidden", "all_profiles", "own_values"});
    modules = std::make_unique<engine::ModulesManager>(folder, engine::GetEngineCallbacks());
    engine::EngineCallbackContext cc;
    cc.modules = modules.get();
    engine::SetEngineCallbackContext(cc);
    FUZZ_CHECK(modules->InitializeModulesManager());
  }
};

Core& core() { return tamrel::fuzz::lastingCore<Core>(); }

// Loads as the profile storage does; false when the engine would not take
// the file (it then starts the profile afresh).
bool load(const char* data, std::size_t size, engine::ProfileData& profile) {
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size, pugi::parse_default | pugi::parse_ws_pcdata_single)) return false;
  return engine::ProfileXmlFile(*core().modules).Read(doc, kProfile, profile, std::string_view(data, size)) ==
         STATUS_OK;
}

bool save(const engine::ProfileData& profile, std::string& out) {
  return engine::ProfileXmlFile(*core().modules).Build(profile, kProfile, out) == STATUS_OK;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  core();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  engine::ProfileData first;
  if (!load(reinterpret_cast<const char*>(data), size, first)) return 0;
  std::string saved;
  if (!save(first, saved)) return 0;

  engine::ProfileData second;
  FUZZ_CHECK(load(saved.data(), saved.size(), second));
  std::string again;
  FUZZ_CHECK(save(second, again));
  FUZZ_CHECK(again == saved);
  return 0;
}
