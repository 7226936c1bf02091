#include "platform/core/root.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace plat {

namespace {
namespace fs = std::filesystem;

fs::path chooseRoot() {
  if (const char* v = std::getenv("TAMREL_ROOT"); v && *v) return fs::absolute(fs::path(v)).lexically_normal();
  if (geteuid() == 0) return "/var/lib/tamrel";
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x && x[0] == '/') return fs::path(x) / "tamrel";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local/state/tamrel";
  // No home: keep the state beside other per-user temporary state.
  return fs::temp_directory_path() / ("tamrel-" + std::to_string(geteuid()));
}
}  // namespace

fs::path systemRoot() {
  fs::path root = chooseRoot();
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
