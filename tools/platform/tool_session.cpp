// session: the sessions of the simulated machine.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/core/text.h"
#include "platform/power/session.h"
#include "tools/platform/commands.h"

namespace tool {
namespace {

namespace ss = plat::session;

// At most nine digits pass, so the value is 999999999 or less and always fits 32 bits; the ten
// digits of "4294967296" are refused instead of wrapping. Signs, blanks and hex are refused as
// well, while leading zeros are fine: "007" gives 7.
std::optional<std::uint32_t> sessionId(const std::string& s) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
}

int list(const Args& args) {
  if (!args.empty()) return usageError("usage: session list");
  std::vector<ss::SessionInfo> all;
  if (auto e = ss::enumerateSessions(all)) return fail("listing sessions failed: error " + std::to_string(e));
  for (const auto& s : all) {
    std::printf("%u  %s  %s  %s%s%s\n", s.id, plat::toUtf8(s.name).c_str(), plat::toUtf8(ss::stateName(s.state)).c_str(),
                s.user.empty() ? "-" : plat::toUtf8(s.user).c_str(), s.console ? "  console" : "",
                s.locked ? "  locked" : "");
  }
  return 0;
}

int handler(const Args& args) {
  if (args.empty()) return usageError("session: missing command");
  const std::string& cmd = args[0];
  if (cmd == "list") return list(Args(args.begin() + 1, args.end()));
  // The count includes the command word, and logon is the one command with a further operand,
  // USER. The count is checked before the word itself is known, so an unknown word with the wrong
  // number of operands gets a usage line that repeats it.
  bool logon = cmd == "logon";
  if (args.size() != (logon ? 3u : 2u))
    return usageError(logon ? "usage: session logon ID USER" : "usage: session " + cmd + " ID");
  auto id = sessionId(args[1]);
  if (!id) return usageError("not a session id: " + args[1]);
  plat::ErrorCode e;
  if (cmd == "connect") e = ss::connectSession(*id);
  else if (cmd == "remote-connect") e = ss::remoteConnectSession(*id);
  else if (cmd == "disconnect") e = ss::disconnectSession(*id);
  else if (cmd == "lock") e = ss::lockSession(*id);
  else if (cmd == "unlock") e = ss::unlockSession(*id);
  else if (logon) e = ss::logonSession(*id, plat::toUtf16(args[2]));
  else if (cmd == "logoff") e = ss::logoffSession(*id);
  else return usageError("session: unknown command: " + cmd);
  // These three codes get their own wording whichever command returned them. Any other nonzero
  // code is printed as a number, and zero passes all four tests.
  if (e == plat::kErrorFileNotFound) return fail("no such session: " + args[1]);
  if (e == plat::kErrorAlreadyExists) return fail("another user is logged on to session " + args[1]);
  if (e == plat::kErrorInvalidFunction) return fail("no user is logged on to session " + args[1]);
  if (e) return fail("session " + cmd + " failed: error " + std::to_string(e));
  return 0;
}

ToolCommandGroup g("session",
                   "  session list | connect ID | disconnect ID | lock ID | unlock ID\n"
                   "  session remote-connect ID | logon ID USER | logoff ID\n",
                   &handler);

}  // namespace
}  // namespace tool
