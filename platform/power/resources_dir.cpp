/*
 * Builds the candidate folder list anew on each lookup and probes it in order, so the first folder
 * that holds the file hides copies in later ones.
 */
#include "platform/power/resources_dir.h"

#include <cstdlib>
#include <system_error>

#include "platform/core/known_folders.h"

namespace plat::res {

std::vector<std::filesystem::path> resourceFolders() {
  std::vector<std::filesystem::path> out;
  // The program's own folder does not move while it runs: read it once.
  static const std::filesystem::path exeDir = selfExeDir();
  if (!exeDir.empty()) out.push_back(exeDir / "resources");
  if (const char* v = std::getenv("TAMREL_RESOURCES_DIR"); v && *v) out.emplace_back(v);
#ifdef TAMREL_SOURCE_RESOURCES_DIR
  out.emplace_back(TAMREL_SOURCE_RESOURCES_DIR);
#endif
  return out;
}

std::filesystem::path findResource(const std::filesystem::path& relative) {
  for (const auto& dir : resourceFolders()) {
    // Passing an error code makes exists() answer false instead of throwing, so an unreadable
    // folder does not end the search.
    std::error_code ec;
    std::filesystem::path p = dir / relative;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return {};
}

}  // namespace plat::res
