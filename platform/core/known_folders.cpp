/*
 * Builds the machine-wide and per-user folders under the system root, creating them on request,
 * and finds the file that a piece of loaded code came from. The user name becomes a path
 * component, so names from the password database and the environment must pass usableName first. A
 * module is found by walking the loader's list and comparing the address with each loaded segment.
 */
#include "platform/core/known_folders.h"

#include <link.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/core/root.h"

namespace plat {

namespace fs = std::filesystem;

namespace {
// A user name becomes a folder name: keep it to one harmless path component.
bool usableName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
         n.find('\0') == std::string::npos;
}
}  // namespace

std::string currentUserName() {
  uid_t uid = geteuid();
  long cap = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when there is no fixed limit; 16 KiB are used then.
  std::vector<char> buf(cap > 0 ? static_cast<std::size_t>(cap) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    std::string n = found->pw_name;
    if (usableName(n)) return n;
  }
  if (const char* u = std::getenv("USER")) {
    std::string n = u;
    if (usableName(n)) return n;
  }
  // Digits after a fixed prefix always make a usable folder name.
  return "uid" + std::to_string(uid);
}

fs::path knownFolder(KnownFolder folder) {
  fs::path p = systemRoot();
  switch (folder) {
    case KnownFolder::ProgramData:
      p /= "ProgramData";
      break;
    case KnownFolder::LocalAppData:
      p = p / "Users" / currentUserName() / "AppData" / "Local";
      break;
  }
  std::error_code ec;
  // A folder that is already there is not an error.
  fs::create_directories(p, ec);
  if (ec) return {};
  return p;
}

fs::path selfExePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path selfExeDir() { return selfExePath().parent_path(); }

namespace {
struct ModuleSearch {
  std::uintptr_t address = 0;
  bool found = false;
  bool isMain = false;
  std::string name;
};

int findModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    // p_vaddr is relative to the module's load address. p_memsz also counts zero-filled data that
    // the file does not hold, so the address of such an object matches too.
    if (search->address >= begin && search->address < begin + ph.p_memsz) {
      search->found = true;
      search->name = info->dlpi_name ? info->dlpi_name : "";
      // The loader lists the program itself first, with an empty name.
      search->isMain = search->name.empty();
      // A nonzero answer ends the walk over the modules.
      return 1;
    }
  }
  return 0;
}
}  // namespace

fs::path modulePathOf(const void* address) {
  if (!address) return {};
  ModuleSearch search;
  search.address = reinterpret_cast<std::uintptr_t>(address);
  dl_iterate_phdr(&findModule, &search);
  if (!search.found) return {};
  if (search.isMain) return selfExePath();
  std::error_code ec;
  // Resolves links and relative parts; if that fails, the loader's own spelling is returned.
  fs::path canon = fs::weakly_canonical(search.name, ec);
  return ec ? fs::path(search.name) : canon;
}

}  // namespace plat
