#pragma once
// What the fuzz targets share: a finding check, the engine's test modules
// copied into a fresh root, and the writing of seed files.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

// A finding: libFuzzer keeps the input that got here.
#define FUZZ_CHECK(cond)           \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace tamrel::fuzz {

// Copies the named test modules ("good", "hidden", ...) of this build into
// `folder`, with the modes the engine accepts.
inline void copyTestModules(const std::filesystem::path& folder, std::initializer_list<const char*> kinds) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  for (const char* kind : kinds) {
    const fs::path to = folder / (std::string(kind) + ".so");
    fs::copy_file(fs::path(TAMREL_FUZZ_TEST_MODULES) / kind / (std::string(kind) + ".so"), to,
                  fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }
}

// With TAMREL_FUZZ_WRITE_SEEDS=<folder> a target writes its seeds there
// and ends (the corpora in fuzz/corpus/ were made so); otherwise `start`
// sets the target up.
template <typename WriteSeeds, typename Start>
void initialize(WriteSeeds writeSeeds, Start start) {
  if (const char* seeds = std::getenv("TAMREL_FUZZ_WRITE_SEEDS")) {
    writeSeeds(std::filesystem::path(seeds));
    std::exit(0);
  }
  start();
}

inline void removeRoot(const std::filesystem::path& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

inline void writeFile(const std::filesystem::path& path, const void* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

// The target's engine set-up, made at the first use and kept for the whole
// run; only its root is removed at the end (a run that finds something keeps
// it for a look). Core has a TempRoot member `root`.
template <class Core>
Core& lastingCore() {
  static Core* c = [] {
    Core* made = new Core();
    std::atexit([] { removeRoot(lastingCore<Core>().root.path()); });
    return made;
  }();
  return *c;
}

}  // namespace tamrel::fuzz
