/*
 * Spawns a child whose standard output is a pipe, drains that pipe to its end, then reaps the
 * child and returns text and exit code together; the caller is blocked all the while.
 */
#pragma once
// Runs a test program with an argument vector and collects its standard output.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace tamrel::test {

struct ProgramResult {
  // Stays -1 when the pipe or the spawn fails, and is also -1 when a signal ended the child.
  int exitCode = -1;
  std::string output;
};

inline ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ProgramResult result;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings in `all`, so that vector has to be complete before this
  // loop.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc == 0) {
    // End of file arrives only because the parent closed its own write end above. Reading before
    // waitpid keeps a child with much output from blocking on a full pipe.
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipeFds[0]);
  return result;
}

}  // namespace tamrel::test
