#include "platform/core/root.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace plat {

namespace fs = std::filesystem;

fs::path resolveSystemRoot(unsigned uid, const char* tamrelRoot, const char* xdgStateHome, const char* home) {
  if (tamrelRoot && *tamrelRoot) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(tamrelRoot), ec);
    return (ec ? fs::path(tamrelRoot) : abs).lexically_normal();
  }
  if (uid == 0) return "/var/lib/tamrel";
  // A relative XDG_STATE_HOME is invalid and ignored.
  if (xdgStateHome && xdgStateHome[0] == '/') return fs::path(xdgStateHome) / "tamrel";
  if (home && *home) return fs::path(home) / ".local/state/tamrel";
  // No home: keep the state beside other per-user temporary state.
  return fs::temp_directory_path() / ("tamrel-" + std::to_string(uid));
}

fs::path systemRoot() {
  fs::path root = resolveSystemRoot(geteuid(), std::getenv("TAMREL_ROOT"), std::getenv("XDG_STATE_HOME"),
                                    std::getenv("HOME"));
  std::error_code ec;
  // Cheap when present; the callers' own file operations report a failure.
  fs::create_directories(root / "run", ec);
  return root;
}

fs::path runDir() { return systemRoot() / "run"; }

std::string rootTag() {
  fs::path root = systemRoot();
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(root, ec);
  if (ec) canon = root;
  // FNV-1a, 64 bits: stable across processes and builds.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : canon.string()) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace plat
