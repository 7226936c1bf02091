// Profiles: removes, renames or restores the default profiles of a language.
#include <string>
#include <vector>

#include "common/logging.h"
#include "platform/core/known_folders.h"
#include "platform/core/text.h"
#include "tools/profiles/profiles_tool.h"

int main(int argc, char** argv) {
  InitializeLogging(kProfileToolLogFileName);
  std::vector<std::u16string> args;
  std::u16string commandLine;
  for (int i = 0; i < argc; ++i) {
    // argv[0] goes into the logged command line but not into the list handed to the tool. The
    // parts are joined by single blanks without quotes. The move into args has to stay after the
    // append, because it empties the string.
    std::u16string a = plat::toUtf16(argv[i]);
    if (i) commandLine += u' ';
    commandLine += a;
    if (i) args.push_back(std::move(a));
  }
  std::string user = plat::currentUserName();
  std::u16string userText = user.empty() ? std::u16string(u"GetUserNameEx() error condition") : plat::toUtf16(user);
  std::u16string entry = u"Command line arguments: " + commandLine + u"\nCurrent User: " + userText;
  AddLogEntry(11, entry.c_str());

  profiles_tool::ConsoleNotifier notifier;
  profiles_tool::ProfilesTool::Options options;
  options.toolFolder = profiles_tool::defaultToolFolder();
  // The tool works through the notifier it is given, so the notifier is declared first and is
  // destroyed after it.
  profiles_tool::ProfilesTool tool(std::move(options), notifier);
  return tool.RunProfilesTool(args);
}
