// Changes power and session state as another process would (the power panel,
// the power supply, the session layer), for the engine's event tests.
//   scheme <GUID> | source ac|dc|hot | percent <n> | resume | lock <id> | unlock <id>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/power/power.h"
#include "platform/power/session.h"

namespace power = plat::power;
namespace session = plat::session;

int main(int argc, char** argv) {
  int rc = 0;
  for (int i = 1; i + 1 <= argc; ++i) {
    const std::string cmd = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (cmd == "scheme") {
      auto g = parseGuid(arg);
      rc = g ? static_cast<int>(power::setActiveScheme(*g)) : 87;
      ++i;
    } else if (cmd == "source") {
      const std::string s = arg;
      power::PowerSource src = s == "dc" ? power::PowerSource::Dc : s == "hot" ? power::PowerSource::Hot : power::PowerSource::Ac;
      rc = static_cast<int>(power::setSimulatedPowerSource(src));
      ++i;
    } else if (cmd == "percent") {
      rc = static_cast<int>(power::setSimulatedBatteryPercent(static_cast<std::uint32_t>(std::atoi(arg))));
      ++i;
    } else if (cmd == "resume") {
      rc = static_cast<int>(power::signalResume());
    } else if (cmd == "lock") {
      rc = static_cast<int>(session::lockSession(static_cast<std::uint32_t>(std::atoi(arg))));
      ++i;
    } else if (cmd == "unlock") {
      rc = static_cast<int>(session::unlockSession(static_cast<std::uint32_t>(std::atoi(arg))));
      ++i;
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
    if (rc != 0) {
      std::fprintf(stderr, "%s failed with %d\n", cmd.c_str(), rc);
      return 1;
    }
  }
  return 0;
}
