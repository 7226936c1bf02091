#pragma once
// Well-known folders under the system root and the paths of the running
// program and of the library a piece of code lives in.
#include <filesystem>
#include <string>

namespace plat {

enum class KnownFolder {
  ProgramData,   // root/ProgramData
  LocalAppData,  // root/Users/<user name>/AppData/Local
};

// The folder for the current user; created when missing. Empty path if it
// cannot be created.
std::filesystem::path knownFolder(KnownFolder folder);

// The login name of the effective user (from the password database, else
// $USER, else "uid<N>"); never contains a path separator.
std::string currentUserName();

// Full path of the running program (/proc/self/exe) and its folder.
std::filesystem::path selfExePath();
std::filesystem::path selfExeDir();

// Full path of the program or shared library that contains `address` (pass
// the address of a function or object of that module). Empty if unknown.
std::filesystem::path modulePathOf(const void* address);

}  // namespace plat
