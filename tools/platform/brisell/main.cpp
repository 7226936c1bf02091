// Brisell: the simulated machine's device-switch program. The device-control
// module starts it beside the engine, without waiting for it, as
//   Brisell <physical device object name> ON|OFF
// and it enables or disables that device node of the simulated device tree
// (its disabled configuration flag), which is what the module then reads.
// Exit codes: 0 switched, 2 no device of that name, 87 any other command
// line; a failure is also said on standard error.
#include <cstdio>
#include <string>

#include "platform/core/errors.h"
#include "platform/core/text.h"
#include "platform/hw/devices.h"

int main(int argc, char** argv) {
  const std::string verb = argc == 3 ? argv[2] : "";
  if (argc != 3 || argv[1][0] == '\0' || (verb != "ON" && verb != "OFF")) {
    std::fprintf(stderr, "usage: Brisell DEVICE ON|OFF\n");
    return static_cast<int>(plat::kErrorInvalidParameter);
  }
  const plat::ErrorCode e = plat::hw::setSimulatedDeviceEnabledByPdo(plat::toUtf16(argv[1]), verb == "ON");
  if (e == plat::kErrorFileNotFound) {
    std::fprintf(stderr, "Brisell: no device %s\n", argv[1]);
    return static_cast<int>(plat::kErrorFileNotFound);
  }
  if (e != plat::kErrorSuccess) {
    std::fprintf(stderr, "Brisell: switching %s failed (%u)\n", argv[1], static_cast<unsigned>(e));
    return 1;
  }
  return 0;
}
