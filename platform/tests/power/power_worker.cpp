// Second process for the power tests: makes one change, or subscribes and
// reports what it receives, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/session.h"

using namespace plat;

namespace {
GUID guidArg(const char* s) {
  auto g = parseGuid(std::string_view(s));
  if (!g) {
    std::fprintf(stderr, "bad GUID %s\n", s);
    std::exit(3);
  }
  return *g;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  ErrorCode rc = kErrorInvalidFunction;
  if (cmd == "set-active" && argc == 3) {
    rc = power::setActiveScheme(guidArg(argv[2]));
  } else if (cmd == "source" && argc == 3) {
    std::string s = argv[2];
    rc = power::setSimulatedPowerSource(s == "ac" ? power::PowerSource::Ac
                                        : s == "hot" ? power::PowerSource::Hot
                                                     : power::PowerSource::Dc);
  } else if (cmd == "duplicate" && argc == 3) {
    GUID dest{};
    rc = power::duplicateScheme(guidArg(argv[2]), &dest);
    if (rc == kErrorSuccess) std::printf("%s\n", guidToString(dest).c_str());
  } else if (cmd == "rename" && argc == 4) {
    std::u16string name = toUtf16(argv[3]);
    GUID g = guidArg(argv[2]);
    rc = power::writeFriendlyName(&g, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(name.c_str()),
                                  static_cast<std::uint32_t>((name.size() + 1) * 2));
  } else if (cmd == "describe" && argc == 4) {
    std::u16string text = toUtf16(argv[3]);
    GUID g = guidArg(argv[2]);
    rc = power::writeDescription(&g, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                 static_cast<std::uint32_t>((text.size() + 1) * 2));
  } else if (cmd == "rename-setting" && argc == 5) {
    std::u16string name = toUtf16(argv[4]);
    GUID sub = guidArg(argv[2]), setting = guidArg(argv[3]);
    rc = power::writeFriendlyName(nullptr, &sub, &setting, reinterpret_cast<const std::uint8_t*>(name.c_str()),
                                  static_cast<std::uint32_t>((name.size() + 1) * 2));
  } else if (cmd == "delete" && argc == 3) {
    rc = power::deleteScheme(guidArg(argv[2]));
  } else if (cmd == "name" && argc == 3) {
    auto n = power::schemeName(guidArg(argv[2]));
    if (n) std::printf("%s\n", toUtf8(*n).c_str());
    rc = n ? kErrorSuccess : kErrorFileNotFound;
  } else if (cmd == "lock" && argc == 3) {
    rc = session::lockSession(static_cast<std::uint32_t>(std::stoul(argv[2])));
  } else if (cmd == "subscribe" && argc == 2) {
    // Stays subscribed until killed; prints each event on one line.
    power::PowerSubscriber sub([](std::uint32_t type, const power::PowerBroadcastSetting*) {
      std::printf("event %u\n", type);
      std::fflush(stdout);
    });
    if (sub.start()) return 1;
    std::printf("ready\n");  // the current scheme's event follows
    std::fflush(stdout);
    if (sub.registerSetting(power::kActivePowerScheme)) return 1;
    for (;;) pause();
  }
  if (rc != kErrorSuccess) std::fprintf(stderr, "error %u\n", rc);
  return rc == kErrorSuccess ? 0 : 1;
}
