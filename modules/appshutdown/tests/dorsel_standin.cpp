// Stands in for the outside shutdown program in tests: reads the shared
// block it is pointed at, writes what it found to "dorsel-report.txt" in the
// system root and ends as "dorsel-behaviour" there says ("exit N", or "hang":
// keep the block open for 60 s; default: exit 0).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/ipc/shared_memory.h"

int main(int argc, char** argv) {
  const auto root = plat::systemRoot();
  std::ofstream report(root / "dorsel-report.txt", std::ios::trunc);
  std::ifstream behaviour(root / "dorsel-behaviour");
  std::string what;
  behaviour >> what;
  if (what == "hang") report << "pid=" << ::getpid() << "\n";
  report << "argc=" << argc << "\n";
  if (argc > 1) report << "arg=" << argv[1] << "\n";
  plat::ErrorCode e = 0;
  auto block = plat::SharedMemory::open(u"Global\\TamrelUtility2ShutdownInfoBuffer", e);
  if (!block) {
    report << "open=" << e << "\n";
    return 2;
  }
  const auto* base = static_cast<const unsigned char*>(block->data());
  const auto word = [&](std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, base + offset, 4);
    return v;
  };
  const auto text = [&](std::size_t offset) {
    char16_t field[512];
    std::memcpy(field, base + offset, sizeof field);
    field[511] = u'\0';
    return plat::toUtf8(plat::fixedView(field));
  };
  const std::uint32_t size = word(0), n = word(1032);
  report << "size=" << size << "\nmode=" << word(4) << "\nspare=" << text(8) << "\nn=" << n << "\n";
  for (std::uint32_t i = 0; i < n && 1036 + 1024 * (i + 1) <= block->size(); ++i)
    report << "entry=" << text(1036 + 1024 * i) << "\n";
  report.close();

  if (what == "hang") std::this_thread::sleep_for(std::chrono::seconds(60));
  int code = 0;
  if (what == "exit") behaviour >> code;
  return code;
}
