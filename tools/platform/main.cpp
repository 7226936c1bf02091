// tamrel-platform: shows and changes the simulated machine under $TAMREL_ROOT.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "tools/platform/commands.h"

namespace tool {
namespace {
// Dispatches the first command-line word to a registered handler and makes its result the exit
// code. Static ToolCommandGroup objects fill the map before main() looks the word up.
struct Group {
  std::string usage;
  CommandHandler handler;
};
// A local static is built on first use, so registration works whatever order the files' static
// objects are constructed in.
std::map<std::string, Group>& groups() {
  static std::map<std::string, Group> g;
  return g;
}
void printUsage(std::FILE* out) {
  std::fprintf(out, "usage: tamrel-platform GROUP COMMAND [ARGS...]\n");
  for (const auto& [name, group] : groups()) std::fprintf(out, "%s", group.usage.c_str());
}
}  // namespace

ToolCommandGroup::ToolCommandGroup(const char* name, const char* usage, CommandHandler handler) {
  // A second group of the same name replaces the first.
  groups()[name] = Group{usage, handler};
}

int fail(const std::string& message, int code) {
  std::cerr << "tamrel-platform: " << message << '\n';
  return code;
}

int usageError(const std::string& message) { return fail(message, 2); }

}  // namespace tool

int main(int argc, char** argv) {
  using namespace tool;
  // Asking for help prints to stdout and ends with 0; giving no arguments prints the same text to
  // stderr and ends with 2.
  if (argc < 2 || std::string(argv[1]) == "help" || std::string(argv[1]) == "--help" ||
      std::string(argv[1]) == "-h") {
    printUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  auto it = groups().find(argv[1]);
  if (it == groups().end()) {
    printUsage(stderr);
    return usageError(std::string("unknown command group: ") + argv[1]);
  }
  // With only a group name the range is empty, and the handler gets no words.
  Args args(argv + 2, argv + argc);
  try {
    return it->second.handler(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
