// Stands in for the outside device-switch program in tests: appends its
// argument vector to root/device-switch-calls (one line, arguments joined
// by '|') and enables or disables the named simulated device.
#include <fstream>
#include <string>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/hw/devices.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
  {
    std::ofstream out(plat::systemRoot() / "device-switch-calls", std::ios::app);
    out << line << '\n';
  }
  if (argc == 3) {
    const std::string verb = argv[2];
    if (verb == "ON" || verb == "OFF")
      plat::hw::setSimulatedConfigFlagsByPdo(plat::toUtf16(argv[1]), verb == "ON" ? 0 : plat::hw::kConfigFlagDisabled);
  }
  return 0;
}
