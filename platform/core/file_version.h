#pragma once
// Version records: every deliverable carries one (compiled in by
// tamrel_deliverable()); these read it back from a file by path.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

struct FileVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version record of a program or library file; nullopt when the file
// cannot be read or carries no record.
std::optional<FileVersion> readFileVersion(const std::filesystem::path& file);

// "major.minor.build.revision"
std::string formatFileVersion(const FileVersion& v);

}  // namespace plat
