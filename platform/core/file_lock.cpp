/*
 * Wraps flock on an open descriptor, so closing the descriptor gives the lock up. Both hold
 * methods first drop what was held before, then open the file and keep the descriptor only once
 * the lock is granted. The shared way also checks that the name still leads to the locked file and
 * starts over if it does not.
 */
#include "platform/core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace plat {

namespace {

int lockFile(int fd, int how) {
  for (;;) {
    if (::flock(fd, how) == 0) return 0;
    // A signal can interrupt the wait; that is no failure, so it asks again.
    if (errno != EINTR) return errno;
  }
}

// Whether the descriptor's file still has that name (a roller may have
// renamed it before the lock was granted).
bool stillNamed(int fd, const std::filesystem::path& path) {
  struct stat open {}, named {};
  // Device and inode together identify a file, whatever its name.
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

FileUseLock::~FileUseLock() { release(); }

FileUseLock::FileUseLock(FileUseLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileUseLock& FileUseLock::operator=(FileUseLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileUseLock::release() {
  if (fd_ >= 0) ::close(fd_);  // ends the lock
  fd_ = -1;
}

bool FileUseLock::holdShared(const std::filesystem::path& path) {
  release();
  // Each round locks the file that has the name now; the bound ends the loop if it keeps being
  // replaced.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (lockFile(fd, LOCK_SH) != 0) {
      ::close(fd);
      return false;
    }
    if (stillNamed(fd, path)) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
  }
  return false;
}

bool FileUseLock::tryHoldAlone(const std::filesystem::path& path) {
  release();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  if (lockFile(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace plat
