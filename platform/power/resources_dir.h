#pragma once
// Where the programs' data files are: <program folder>/resources (the build
// copies them there), else $TAMREL_RESOURCES_DIR, else the source tree's
// resources folder compiled in.
#include <filesystem>
#include <string_view>
#include <vector>

namespace plat::res {

// The candidate folders, in the order they are searched.
std::vector<std::filesystem::path> resourceFolders();

// The first existing file `relative` under the candidate folders; empty
// when none holds it.
std::filesystem::path findResource(const std::filesystem::path& relative);

}  // namespace plat::res
