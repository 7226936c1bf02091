// Second process for the hardware tests: reads or writes the hardware of the
// system root it inherits and prints what it found.
//   hw_worker read-msr <processor> <msr hex>      prints the value in hex or "refused"
//   hw_worker write-msr <processor> <msr hex> <value hex>
//   hw_worker read-pci <bus> <device> <function> <offset>   prints the dword in hex
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/hw/msr.h"
#include "platform/hw/pci_config.h"

namespace {
std::uint64_t hex(const char* text) { return std::strtoull(text, nullptr, 16); }
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "read-msr") == 0) {
    std::uint64_t value = 0;
    if (plat::hw::readMsr(static_cast<std::uint32_t>(hex(argv[2])), static_cast<std::uint32_t>(hex(argv[3])),
                          &value) != plat::kErrorSuccess) {
      std::puts("refused");
      return 0;
    }
    std::printf("%llx\n", static_cast<unsigned long long>(value));
    return 0;
  }
  if (argc >= 5 && std::strcmp(argv[1], "write-msr") == 0) {
    return plat::hw::writeMsr(static_cast<std::uint32_t>(hex(argv[2])), static_cast<std::uint32_t>(hex(argv[3])),
                              hex(argv[4])) == plat::kErrorSuccess
               ? 0
               : 1;
  }
  if (argc >= 6 && std::strcmp(argv[1], "read-pci") == 0) {
    std::uint32_t value = 0;
    auto bytes = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), 4);
    if (plat::hw::readPciConfig(static_cast<std::uint32_t>(hex(argv[2])), static_cast<std::uint32_t>(hex(argv[3])),
                                static_cast<std::uint32_t>(hex(argv[4])), static_cast<std::uint32_t>(hex(argv[5])),
                                bytes) != plat::kErrorSuccess) {
      std::puts("refused");
      return 0;
    }
    std::printf("%x\n", value);
    return 0;
  }
  std::fputs("usage: hw_worker read-msr|write-msr|read-pci ...\n", stderr);
  return 2;
}
