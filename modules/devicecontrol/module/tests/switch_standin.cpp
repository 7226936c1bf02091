// Stands in for the outside device-switch program in tests: enables or
// disables the named simulated device, then appends its argument vector to
// root/device-switch-calls (one line, arguments joined by '|'), so a test
// that sees the line sees the device switched.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/hw/devices.h"

int main(int argc, char** argv) {
  // Started without waiting: the test's root may be gone already, and must not come back.
  const char* root = std::getenv("TAMREL_ROOT");
  if (root && !std::filesystem::exists(root)) return 0;
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
  if (argc == 3) {
    const std::string verb = argv[2];
    if (verb == "ON" || verb == "OFF")
      plat::hw::setSimulatedConfigFlagsByPdo(plat::toUtf16(argv[1]), verb == "ON" ? 0 : plat::hw::kConfigFlagDisabled);
  }
  {
    std::ofstream out(plat::systemRoot() / "device-switch-calls", std::ios::app);
    out << line << '\n';
  }
  return 0;
}
