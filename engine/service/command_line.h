#pragma once
// The command line of TamrelUtility2Service: the six switches, installing
// and removing the service, and running as the service or in the foreground.
namespace engine::host {

// The program's entry: answers the process exit code (0, -1, -2, -3).
int EngineProgramMain(int argc, char** argv);

}  // namespace engine::host
