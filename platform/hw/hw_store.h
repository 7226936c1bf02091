#pragma once
// Files of the simulated hardware state: whole-file reads, atomic
// replacement, and one lock per root for read-modify-write across processes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/errors.h"

namespace plat::hw::detail {

std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// Written to a temporary file and renamed into place.
ErrorCode replaceFile(const std::filesystem::path& path, std::string_view contents);

// An exclusive lock on root/hw/.lock for the life of the object.
class StoreLock {
 public:
  StoreLock();
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// Parses an unsigned hexadecimal number (optional 0x); the whole text must match.
std::optional<std::uint64_t> parseHex(std::string_view text);

}  // namespace plat::hw::detail
