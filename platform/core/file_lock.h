#pragma once
// A lock that says "a live process writes this file". Writers hold it shared
// for as long as the file is open; a process that wants to rename, replace or
// empty the file must hold it alone, and does not when someone else writes.
// The lock belongs to the open file, so it ends with its holder, crash
// included, and two holders in one process are two holders.
#include <filesystem>

namespace plat {

class FileUseLock {
 public:
  FileUseLock() = default;
  ~FileUseLock();
  FileUseLock(FileUseLock&& other) noexcept;
  FileUseLock& operator=(FileUseLock&& other) noexcept;
  FileUseLock(const FileUseLock&) = delete;
  FileUseLock& operator=(const FileUseLock&) = delete;

  // Holds the file at `path` shared, creating it when missing; waits while
  // a holder has it alone. The lock is on the file that has this name once
  // it returns true.
  bool holdShared(const std::filesystem::path& path);
  // Holds an existing file alone without waiting; false when another holder
  // has it, or when it cannot be opened (a missing file is nobody's: true).
  bool tryHoldAlone(const std::filesystem::path& path);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace plat
