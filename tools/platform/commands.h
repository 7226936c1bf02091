#pragma once
// Command groups of tamrel-platform. Each group lives in its own file and
// registers itself at start-up with a static ToolCommandGroup object.
#include <string>
#include <vector>

namespace tool {

using Args = std::vector<std::string>;

// Runs one group's command; `args` are the words after the group name.
// Returns the process exit code; prints plain lines to stdout, errors to stderr.
using CommandHandler = int (*)(const Args& args);

struct ToolCommandGroup {
  ToolCommandGroup(const char* name, const char* usage, CommandHandler handler);
};

// Writes "tamrel-platform: <message>" to stderr and returns 2 (bad usage) or
// the given code.
int fail(const std::string& message, int code = 1);
int usageError(const std::string& message);

}  // namespace tool
