// A second process for the registry tests. It blocks on standard input
// until the test closes it, so that several workers start at the same moment.
//   registry_worker write TAG COUNT   write, read back and enumerate values
//   registry_worker open              be one of several first openers of a store
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/registry.h"
#include "platform/core/text.h"

using namespace plat::reg;

namespace {
void waitForGate() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int failWith(const std::string& what, plat::ErrorCode e = 0) {
  std::fprintf(stderr, "registry_worker: %s (error %u)\n", what.c_str(), e);
  return 1;
}

int writeMany(const std::string& tag, int count) {
  std::u16string own = u"SOFTWARE\\Stress\\" + plat::toUtf16(tag);
  for (int i = 0; i < count; ++i) {
    std::u16string name = u"v" + plat::toUtf16(std::to_string(i));
    if (auto e = writeDword(Hive::Machine, own, name, static_cast<uint32_t>(i)); e != 0)
      return failWith("write " + tag + " " + std::to_string(i), e);
    // Both workers also write into one shared key, interleaved.
    std::u16string shared = plat::toUtf16(tag + "-" + std::to_string(i));
    if (auto e = writeString(Hive::Machine, u"SOFTWARE\\Stress\\Shared", shared, shared); e != 0)
      return failWith("shared write " + tag + " " + std::to_string(i), e);
    auto back = readDword(Hive::Machine, own, name);
    if (!back || *back != static_cast<uint32_t>(i)) return failWith("read back " + tag + " " + std::to_string(i));
    if (i % 16 == 0) {
      std::vector<std::u16string> names;
      if (auto e = enumValues(Hive::Machine, u"SOFTWARE\\Stress\\Shared", names); e != 0)
        return failWith("enumerate shared", e);
    }
  }
  return 0;
}

int openFirst() {
  std::u16string name = u"pid" + plat::toUtf16(std::to_string(getpid()));
  if (auto e = writeDword(Hive::Machine, u"SOFTWARE\\First", name, 7); e != 0) return failWith("first write", e);
  auto v = readDword(Hive::Machine, u"SOFTWARE\\First", name);
  if (!v || *v != 7) return failWith("first read back");
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return failWith("usage: registry_worker write TAG COUNT | open");
  std::string mode = argv[1];
  waitForGate();
  if (mode == "write" && argc == 4) return writeMany(argv[2], std::atoi(argv[3]));
  if (mode == "open") return openFirst();
  return failWith("bad arguments");
}
