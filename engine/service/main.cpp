/*
 * Starts the program and passes EngineProgramMain's answer on as exit code.
 */
#include "engine/service/command_line.h"

int main(int argc, char** argv) { return engine::host::EngineProgramMain(argc, argv); }
