// Second process for the power tests: makes one change, or subscribes and
// reports what it receives, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/power_internal.h"
#include "platform/power/store_cache.h"
#include "platform/power/session.h"

using namespace plat;

namespace {
// Stops the process with code 3 on a malformed GUID, so the command branches never handle a failed
// parse. That code stays apart from 2 for a missing command and 1 for a failed operation.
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
  // An unknown command, or a known one with the wrong number of arguments, matches no branch and
  // leaves this value in place, so the process ends with 1. The counts in the tests include the
  // program name: "set-active GUID" is 3.
  ErrorCode rc = kErrorInvalidFunction;
  if (cmd == "set-active" && argc == 3) {
    rc = power::setActiveScheme(guidArg(argv[2]));
  } else if (cmd == "source" && argc == 3) {
    std::string s = argv[2];
    // Only the exact words ac and hot are compared; any other word selects Dc.
    rc = power::setSimulatedPowerSource(s == "ac" ? power::PowerSource::Ac
                                        : s == "hot" ? power::PowerSource::Hot
                                                     : power::PowerSource::Dc);
  } else if (cmd == "duplicate" && argc == 3) {
    GUID dest{};
    rc = power::duplicateScheme(guidArg(argv[2]), &dest);
    // The new GUID goes to stdout and error codes go to stderr, so a parent can read the output
    // without sorting the two apart.
    if (rc == kErrorSuccess) std::printf("%s\n", guidToString(dest).c_str());
  } else if (cmd == "rename" && argc == 4) {
    std::u16string name = toUtf16(argv[3]);
    GUID g = guidArg(argv[2]);
    // The size is in bytes and includes the terminator: a name of three UTF-16 units passes (3 +
    // 1) * 2 = 8. The null subgroup and setting make the scheme itself the target.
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
    // Here the scheme is null instead, so the name belongs to the setting and not to one scheme's
    // copy of it.
    rc = power::writeFriendlyName(nullptr, &sub, &setting, reinterpret_cast<const std::uint8_t*>(name.c_str()),
                                  static_cast<std::uint32_t>((name.size() + 1) * 2));
  } else if (cmd == "set-index" && argc == 7) {
    // SCHEME SUBGROUP SETTING ac|dc|ac-default|dc-default INDEX
    GUID scheme = guidArg(argv[2]), sub = guidArg(argv[3]), setting = guidArg(argv[4]);
    const std::string which = argv[5];
    const auto index = static_cast<std::uint32_t>(std::stoul(argv[6]));
    // The four writers share one signature, so the choice is kept as a function pointer and called
    // once below.
    auto write = which == "ac"           ? power::writeACValueIndex
                 : which == "dc"         ? power::writeDCValueIndex
                 : which == "ac-default" ? power::writeACDefaultIndex
                                         : power::writeDCDefaultIndex;
    rc = write(&scheme, &sub, &setting, index);
  } else if (cmd == "die-in-write" && argc == 2) {
    // A writer killed after it published its count, before its commit.
    using namespace plat::power_detail;
    if (ensureStore()) return 1;
    StoreLock lock(powerDir());
    Db& db = threadConnection(powerDbPath());
    plat::power_detail::StoreCache cache(powerDir());
    cache.adopt(db);
    if (!db.begin() || !countChange(db, cache)) return 1;
    // _Exit runs no destructors, so the transaction begun above is neither committed nor rolled
    // back by this process, and the lock object never gets to release itself. Code 0 tells the
    // parent that this point was reached.
    std::_Exit(0);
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
      // Output to a pipe is block buffered, so without the flush a reader would wait, and the kill
      // that ends this process would lose the line.
      std::fflush(stdout);
    });
    if (sub.start()) return 1;
    std::printf("ready\n");  // the current scheme's event follows
    std::fflush(stdout);
    if (sub.registerSetting(power::kActivePowerScheme)) return 1;
    // pause returns after a handled signal, hence the loop. It also keeps sub in scope, and with
    // it the subscription.
    for (;;) pause();
  }
  if (rc != kErrorSuccess) std::fprintf(stderr, "error %u\n", rc);
  // An exit status keeps only eight bits, so the full code is printed above and the status says
  // just success or failure.
  return rc == kErrorSuccess ? 0 : 1;
}
