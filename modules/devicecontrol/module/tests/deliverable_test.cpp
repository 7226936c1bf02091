// The built device-control library itself, loaded as the engine loads it:
// the power-state library's family factories register while it loads, and
// the library stays mapped after it is closed (it is linked nodelete), with
// its registries intact. The registries are not exported, so they are found
// through the library file's own symbol table.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/cpuid.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;

// The layout of every factory registry: family to factory.
using Registry = std::map<CPUFeatures::Family, void*>;

// The offsets of the library's registry pointers, one per product.
std::vector<ElfW(Addr)> registryOffsets(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ElfW(Addr)> out;
  if (bytes.size() < sizeof(ElfW(Ehdr))) return out;
  ElfW(Ehdr) header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const auto section = [&](std::size_t i) {
    ElfW(Shdr) s;
    std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const ElfW(Shdr) symtab = section(i);
    if (symtab.sh_type != SHT_SYMTAB) continue;
    const ElfW(Shdr) strtab = section(symtab.sh_link);
    for (std::size_t k = 0; k < symtab.sh_size / sizeof(ElfW(Sym)); ++k) {
      ElfW(Sym) sym;
      std::memcpy(&sym, bytes.data() + symtab.sh_offset + k * sizeof sym, sizeof sym);
      const char* mangled = bytes.data() + strtab.sh_offset + sym.st_name;
      int status = 0;
      char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
      if (status != 0 || name == nullptr) continue;
      const std::string demangled = name;
      std::free(name);
      if (demangled.rfind("Factory<CPUFeatures::Family,", 0) == 0 && demangled.ends_with(">::Registry"))
        out.push_back(sym.st_value);
    }
  }
  return out;
}

std::vector<int> keysAt(void* handle, ElfW(Addr) offset) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  const Registry* registry = *reinterpret_cast<Registry* const*>(map->l_addr + offset);
  if (registry == nullptr) return {};
  std::vector<int> keys;
  for (const auto& [family, factory] : *registry) {
    keys.push_back(family);
    EXPECT_NE(factory, nullptr);
  }
  return keys;
}

TEST(VeldraDeliverable, FactoriesRegisterAtLoadAndTheLibraryStaysLoaded) {
  tamrel::test::TempRoot root;
  const fs::path path = tamrel::test::binDir() / "VeldraModule.so";
  const auto offsets = registryOffsets(path);
  ASSERT_EQ(offsets.size(), 3u) << "the three products' registries are in the library";
  ASSERT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "not loaded before the test";

  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (ElfW(Addr) offset : offsets) EXPECT_EQ(keysAt(handle, offset), (std::vector<int>{15, 16, 17}));
  ASSERT_EQ(dlclose(handle), 0);

  // Closed but kept: the same mapping comes back, the registries as they were.
  void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(again, nullptr) << "the library was unloaded";
  for (ElfW(Addr) offset : offsets) EXPECT_EQ(keysAt(again, offset), (std::vector<int>{15, 16, 17}));
  ASSERT_EQ(dlclose(again), 0);
}

}  // namespace
