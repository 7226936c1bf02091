// power: the power schemes, the power source and battery, suspend and resume
// of the simulated machine.
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/text.h"
#include "platform/power/power.h"
#include "tools/platform/commands.h"

namespace tool {
namespace {

namespace pw = plat::power;

// Maps the words after "power" to calls on plat::power and prints the results on stdout. handler
// picks the subcommand from the first word and hands over the rest; argument words are checked
// before the library is asked to change anything, with guidArg and parseUnsigned giving an empty
// optional for bad text. A nonzero error code becomes a message through fail or failed, whose
// result is the exit value. Names travel as UTF-16 bytes, read by textOf and written by writeText.
// watch differs from the others: its callback shares a counter with the waiting command under a
// mutex.
int failed(const std::string& what, plat::ErrorCode e) { return fail(what + " failed: error " + std::to_string(e)); }

std::optional<GUID> guidArg(const std::string& s) { return parseGuid(std::string_view(s)); }

// The digit test refuses signs, blanks and hex before strtoull sees them. Ten characters cannot
// overflow 64 bits, so errno need not be checked; the range test then decides. "4294967295"
// passes, while "4294967296" also has ten digits but is refused by the last test. Leading zeros
// count towards the ten.
std::optional<std::uint32_t> parseUnsigned(const std::string& s) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A scheme without a readable name gives empty text, so callers can print it without a check.
std::string name(const GUID& g) { return plat::toUtf8(pw::schemeName(g).value_or(u"")); }

// Calls the reader twice: with a null buffer to learn the size in bytes, then with a buffer of
// that size. A failure in either call gives empty text, so a listing goes on with a blank name
// instead of stopping.
std::string textOf(plat::ErrorCode (*read)(const GUID*, const GUID*, const GUID*, std::uint8_t*, std::uint32_t*),
                   const GUID* scheme, const GUID* sub, const GUID* setting) {
  std::uint32_t size = 0;
  if (read(scheme, sub, setting, nullptr, &size) != plat::kErrorSuccess) return {};
  // The size is in bytes and a UTF-16 unit takes two: six bytes holding A, B and a NUL make three
  // units, and the loop below trims them to "AB".
  std::u16string s(size / 2, u'\0');
  if (read(scheme, sub, setting, reinterpret_cast<std::uint8_t*>(s.data()), &size) != plat::kErrorSuccess) return {};
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return plat::toUtf8(s);
}

int list(const Args& args) {
  if (!args.empty()) return usageError("usage: power list");
  GUID active{};
  // A nonzero code counts as true, so the branch runs only on failure. Reading the active scheme
  // first means that a failure leaves no half-printed list.
  if (auto e = pw::getActiveScheme(&active)) return failed("reading the active scheme", e);
  for (const GUID& g : pw::listSchemes())
    std::printf("%s  %s%s\n", guidToString(g).c_str(), name(g).c_str(), g == active ? "  (active)" : "");
  return 0;
}

int active(const Args& args) {
  if (!args.empty()) return usageError("usage: power active");
  GUID g{};
  if (auto e = pw::getActiveScheme(&g)) return failed("reading the active scheme", e);
  std::printf("%s  %s\n", guidToString(g).c_str(), name(g).c_str());
  return 0;
}

int setActive(const Args& args) {
  if (args.size() != 1) return usageError("usage: power set-active GUID");
  auto g = guidArg(args[0]);
  if (!g) return usageError("not a GUID in braces: " + args[0]);
  // An unknown GUID gets its own message, quoting the word as typed; other codes are shown as
  // numbers.
  if (auto e = pw::setActiveScheme(*g))
    return e == plat::kErrorFileNotFound ? fail("no such power scheme: " + args[0]) : failed("activating", e);
  std::printf("active: %s  %s\n", guidToString(*g).c_str(), name(*g).c_str());
  return 0;
}

int source(const Args& args) {
  if (args.size() != 1 || (args[0] != "ac" && args[0] != "dc" && args[0] != "hot"))
    return usageError("usage: power source ac|dc|hot");
  // The check above lets just three words through, so the final branch can only mean "hot".
  auto src = args[0] == "ac" ? pw::PowerSource::Ac : args[0] == "dc" ? pw::PowerSource::Dc : pw::PowerSource::Hot;
  if (auto e = pw::setSimulatedPowerSource(src)) return failed("changing the power source", e);
  std::printf("power source: %s\n", args[0].c_str());
  return 0;
}

int battery(const Args& args) {
  // A wrong word count and a bad number both leave p empty, so one check answers both with the
  // usage text. Emptiness must be tested before *p is read. 0 and 100 are both accepted.
  auto p = args.size() == 1 ? parseUnsigned(args[0]) : std::nullopt;
  if (!p || *p > 100) return usageError("usage: power battery PERCENT (0 to 100)");
  if (auto e = pw::setSimulatedBatteryPercent(*p)) return failed("changing the battery", e);
  std::printf("battery: %u%%\n", *p);
  return 0;
}

int status(const Args& args) {
  if (!args.empty()) return usageError("usage: power status");
  pw::SystemPowerStatus st{};
  if (auto e = pw::getSystemPowerStatus(&st)) return failed("reading the power status", e);
  // Indexed by the numeric value of PowerSource, so the entries must keep the order of that
  // enumeration, and a new source needs an entry here.
  const char* src[] = {"ac", "dc", "hot"};
  std::printf("supply: %s\n", pw::usingSimulatedSupply() ? "simulated" : "real");
  std::printf("source: %s\n", src[static_cast<int>(pw::currentPowerSource())]);
  std::printf("ac line: %s\n", st.ACLineStatus == 1 ? "online" : st.ACLineStatus == 0 ? "offline" : "unknown");
  // 128 is the flag value for a machine without a battery, where a percentage would mean nothing.
  if (st.BatteryFlag == 128)
    std::printf("battery: none\n");
  else
    std::printf("battery: %u%%\n", static_cast<unsigned>(st.BatteryLifePercent));
  // All bits set stands for an unknown remaining time, and the line is then left out rather than
  // printed as a huge number.
  if (st.BatteryLifeTime != 0xFFFFFFFFu) std::printf("seconds left: %u\n", st.BatteryLifeTime);
  std::printf("platform role: %s\n", pw::determinePlatformRole() == pw::PlatformRole::Mobile ? "mobile" : "desktop");
  return 0;
}

int supply(const Args& args) {
  if (args.size() != 1 || (args[0] != "auto" && args[0] != "simulated" && args[0] != "real"))
    return usageError("usage: power supply auto|simulated|real");
  // Only "simulated" can reach the last branch, because other words were refused above.
  auto m = args[0] == "auto" ? pw::SupplyMode::Auto
           : args[0] == "real" ? pw::SupplyMode::Real
                               : pw::SupplyMode::Simulated;
  if (auto e = pw::setSupplyMode(m)) return failed("changing the supply", e);
  return 0;
}

int duplicate(const Args& args) {
  if (args.empty() || args.size() > 2) return usageError("usage: power duplicate GUID [NEW-GUID]");
  auto src = guidArg(args[0]);
  // With one word dest starts as a zeroed GUID and is not empty, so the check below fails only on
  // text that did not parse.
  std::optional<GUID> dest = args.size() == 2 ? guidArg(args[1]) : GUID{};
  if (!src || !dest) return usageError("not a GUID in braces");
  // dest is passed by address and printed after the call, so the output shows the GUID that
  // duplicateScheme left there. Both optionals must have been checked before this dereference.
  if (auto e = pw::duplicateScheme(*src, &*dest)) {
    if (e == plat::kErrorAlreadyExists) return fail("the scheme exists already: " + guidToString(*dest));
    if (e == plat::kErrorFileNotFound) return fail("no such power scheme: " + args[0]);
    return failed("duplicating", e);
  }
  std::printf("%s\n", guidToString(*dest).c_str());
  return 0;
}

int remove(const Args& args) {
  if (args.size() != 1) return usageError("usage: power delete GUID");
  auto g = guidArg(args[0]);
  if (!g) return usageError("not a GUID in braces: " + args[0]);
  if (auto e = pw::deleteScheme(*g)) {
    // Access denied is reported as an attempt to delete the active scheme; the user has to
    // activate another one first.
    if (e == plat::kErrorAccessDenied) return fail("the active scheme cannot be deleted");
    if (e == plat::kErrorFileNotFound) return fail("no such power scheme: " + args[0]);
    return failed("deleting", e);
  }
  return 0;
}

// The null subgroup and setting make the text apply to the scheme itself. The writer is a
// parameter so that name and description share the conversion.
plat::ErrorCode writeText(plat::ErrorCode (*write)(const GUID*, const GUID*, const GUID*, const std::uint8_t*,
                                                   std::uint32_t),
                          const GUID& g, const std::string& text) {
  std::u16string t = plat::toUtf16(text);
  // The length is in bytes and counts the terminator, which c_str guarantees: "Eco" has three
  // units, so (3 + 1) * 2 = 8 bytes are passed.
  return write(&g, nullptr, nullptr, reinterpret_cast<const std::uint8_t*>(t.c_str()),
               static_cast<std::uint32_t>((t.size() + 1) * 2));
}

int rename(const Args& args) {
  if (args.size() < 2 || args.size() > 3) return usageError("usage: power rename GUID NAME [DESCRIPTION]");
  auto g = guidArg(args[0]);
  if (!g) return usageError("not a GUID in braces: " + args[0]);
  if (auto e = writeText(pw::writeFriendlyName, *g, args[1]))
    return e == plat::kErrorFileNotFound ? fail("no such power scheme: " + args[0]) : failed("renaming", e);
  // The name is already stored at this point, so a failure here leaves the scheme renamed with its
  // old description. Without a third word the description is not touched.
  if (args.size() == 3)
    if (auto e = writeText(pw::writeDescription, *g, args[2])) return failed("writing the description", e);
  return 0;
}

// Subgroups and settings of a scheme with their AC and DC indexes.
int settings(const Args& args) {
  if (args.size() > 1) return usageError("usage: power settings [GUID]");
  GUID scheme{};
  if (args.empty()) {
    if (auto e = pw::getActiveScheme(&scheme)) return failed("reading the active scheme", e);
  } else if (auto g = guidArg(args[0])) {
    scheme = *g;
  } else {
    return usageError("not a GUID in braces: " + args[0]);
  }
  // The library hands out subgroups by index, and the loop has no bound of its own: it ends on the
  // no-more-items code or on an error.
  for (std::uint32_t i = 0;; ++i) {
    GUID sub{};
    std::uint32_t size = sizeof sub;
    auto e = pw::enumerate(&scheme, nullptr, pw::Access::Subgroup, i, reinterpret_cast<std::uint8_t*>(&sub), &size);
    if (e == plat::kErrorNoMoreItems) break;
    if (e) return e == plat::kErrorFileNotFound ? fail("no such power scheme") : failed("listing", e);
    std::printf("%s  %s\n", guidToString(sub).c_str(), textOf(pw::readFriendlyName, &scheme, &sub, nullptr).c_str());
    for (std::uint32_t j = 0;; ++j) {
      GUID s{};
      // enumerate takes the size through a pointer and may change it, so it is set again before
      // each call.
      size = sizeof s;
      // Any nonzero code ends this inner list, the normal end included, and the outer loop moves
      // on to the next subgroup.
      if (pw::enumerate(&scheme, &sub, pw::Access::Setting, j, reinterpret_cast<std::uint8_t*>(&s), &size)) break;
      std::uint32_t ac = 0, dc = 0;
      pw::readACValueIndex(&scheme, &sub, &s, &ac);
      pw::readDCValueIndex(&scheme, &sub, &s, &dc);
      std::printf("  %s  %s  ac %u  dc %u\n", guidToString(s).c_str(),
                  textOf(pw::readFriendlyName, &scheme, &sub, &s).c_str(), ac, dc);
    }
  }
  return 0;
}

int setIndex(const Args& args) {
  if (args.size() != 5 || (args[3] != "ac" && args[3] != "dc"))
    return usageError("usage: power set-index SCHEME SUBGROUP SETTING ac|dc INDEX");
  auto scheme = guidArg(args[0]), sub = guidArg(args[1]), s = guidArg(args[2]);
  auto v = parseUnsigned(args[4]);
  if (!scheme || !sub || !s) return usageError("not a GUID in braces");
  if (!v) return usageError("not an index: " + args[4]);
  // The three GUIDs and the index were checked above, so the dereferences are valid. Only the
  // index for the named power source is written.
  auto e = args[3] == "ac" ? pw::writeACValueIndex(&*scheme, &*sub, &*s, *v) : pw::writeDCValueIndex(&*scheme, &*sub, &*s, *v);
  if (e == plat::kErrorInvalidParameter) return fail("the setting does not take " + args[4]);
  if (e == plat::kErrorFileNotFound) return fail("no such scheme, subgroup or setting");
  if (e) return failed("writing", e);
  // A change to the active scheme takes effect at once, as in the power panel.
  GUID active{};
  // Activating again is limited to the scheme just edited; doing it for another scheme would
  // switch the machine over to it. If the active scheme cannot be read, the command still
  // succeeds, since the index is already stored.
  if (pw::getActiveScheme(&active) == plat::kErrorSuccess && active == *scheme)
    if (auto a = pw::setActiveScheme(active)) return failed("applying", a);
  return 0;
}

// Prints COUNT notifications (active scheme, source, battery, suspend,
// resume, status) as they come, then ends.
int watch(const Args& args) {
  auto count = args.size() == 1 ? parseUnsigned(args[0]) : std::nullopt;
  // Zero is refused because there would be nothing to wait for.
  if (!count || *count == 0) return usageError("usage: power watch COUNT");
  std::mutex m;
  std::condition_variable cv;
  std::uint32_t seen = 0;
  // The callback captures m, cv, seen and count by reference, so they must outlive the subscriber.
  // Locals are destroyed in reverse order: lk first frees the mutex, then sub goes, and the
  // captured ones go last. Keep the declarations in this order.
  pw::PowerSubscriber sub([&](std::uint32_t type, const pw::PowerBroadcastSetting* s) {
    std::string line;
    if (type == pw::kPbtPowerSettingChange && s) {
      // A GUID is 16 bytes; memcpy copies it out without assuming that Data is aligned for one.
      if (s->PowerSetting == pw::kActivePowerScheme && s->DataLength == 16) {
        GUID g;
        std::memcpy(&g, s->Data, 16);
        line = "active-scheme " + guidToString(g);
      } else {
        std::uint32_t v = 0;
        std::memcpy(&v, s->Data, 4);
        line = (s->PowerSetting == pw::kAcDcPowerSource ? "power-source " : "battery ") + std::to_string(v);
      }
    } else {
      line = type == pw::kPbtApmSuspend             ? "suspend"
             : type == pw::kPbtApmResumeAutomatic   ? "resume-automatic"
             : type == pw::kPbtApmResumeSuspend     ? "resume"
             : type == pw::kPbtApmPowerStatusChange ? "status-change"
                                                    : "event " + std::to_string(type);
    }
    std::lock_guard lk(m);
    // Notifications can still arrive after the last one wanted. With COUNT 2 the third finds seen
    // at 2 and prints nothing, so the output has exactly COUNT lines.
    if (seen >= *count) return;
    std::printf("%s\n", line.c_str());
    // Stdout is block-buffered into a pipe or file; the flush lets a reader see each line as it
    // happens.
    std::fflush(stdout);
    ++seen;
    cv.notify_all();
  });
  if (auto e = sub.start()) return failed("subscribing", e);
  // These are the settings that the callback tells apart by GUID; a further one needs its own
  // label there. The mutex is not held here, so a callback that comes during registration can run.
  for (const GUID& g : {pw::kActivePowerScheme, pw::kAcDcPowerSource, pw::kBatteryPercentageRemaining})
    if (auto e = sub.registerSetting(g)) return failed("subscribing", e);
  std::unique_lock lk(m);
  // The predicate is tested before sleeping, so notifications counted during registration are not
  // lost, and a spurious wakeup does not end the command early.
  cv.wait(lk, [&] { return seen >= *count; });
  return 0;
}

int handler(const Args& args) {
  if (args.empty()) return usageError("power: missing command");
  const std::string& cmd = args[0];
  // Subcommands see only their own arguments, so their args[0] is the word after the command. The
  // empty check above keeps begin() + 1 valid.
  Args rest(args.begin() + 1, args.end());
  if (cmd == "list") return list(rest);
  if (cmd == "active") return active(rest);
  if (cmd == "set-active") return setActive(rest);
  if (cmd == "source") return source(rest);
  if (cmd == "battery") return battery(rest);
  if (cmd == "status") return status(rest);
  if (cmd == "supply") return supply(rest);
  // Both commands take no arguments and differ only in the call, so they share the usage and error
  // text built from cmd.
  if (cmd == "suspend" || cmd == "resume") {
    if (!rest.empty()) return usageError("usage: power " + cmd);
    auto e = cmd == "suspend" ? pw::signalSuspend() : pw::signalResume();
    return e ? failed(cmd, e) : 0;
  }
  if (cmd == "duplicate") return duplicate(rest);
  if (cmd == "delete") return remove(rest);
  if (cmd == "rename") return rename(rest);
  if (cmd == "settings") return settings(rest);
  if (cmd == "set-index") return setIndex(rest);
  if (cmd == "watch") return watch(rest);
  return usageError("power: unknown command: " + cmd);
}

// Constructed during static initialisation, which passes on the group's name, help text and
// handler without a call from the code here. The help is separate from the chain in handler, so a
// new command has to be added to both.
ToolCommandGroup g("power",
                   "  power list | active | set-active GUID | status | source ac|dc|hot | battery PERCENT\n"
                   "  power suspend | resume | supply auto|simulated|real | watch COUNT\n"
                   "  power duplicate GUID [NEW-GUID] | delete GUID | rename GUID NAME [DESCRIPTION]\n"
                   "  power settings [GUID] | set-index SCHEME SUBGROUP SETTING ac|dc INDEX\n",
                   &handler);

}  // namespace
}  // namespace tool
