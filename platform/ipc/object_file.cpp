#include "platform/ipc/object_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace plat::ipc_detail {

namespace {

constexpr off_t kHolderByte = 0;
constexpr off_t kGuardByte = 1;
constexpr std::uint64_t kMaxDataSize = std::uint64_t(1) << 32;

// Open-file-description locks: owned by the descriptor, not the process, so
// two handles in one process are two holders, and closing one keeps the other.
int ofdLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

ErrorCode fromErrno(int e) {
  switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOMEM:
    case ENOSPC: return kErrorNotEnoughMemory;
    case ENAMETOOLONG: return kErrorInvalidName;
    default: return kErrorGenFailure;
  }
}

bool trustedUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool trustedOwner(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && trustedUid(st.st_uid);
}

bool trustedOwner(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && trustedUid(st.st_uid) && (st.st_mode & 0022) == 0;
}

std::optional<gid_t> engineUsersGroup() {
  group g {};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(kEngineUsersGroup, &g, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

bool samePathAndFile(int fd, const std::filesystem::path& path) {
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::unique_ptr<ObjectFile> ObjectFile::acquire(const Request& rq, ErrorCode& error) {
  auto path = objectPath(rq.name, error);
  if (!path) return nullptr;
  if (rq.kind == ObjectKind::Mapping && rq.create && (rq.dataSize == 0 || rq.dataSize > kMaxDataSize)) {
    error = kErrorInvalidParameter;
    return nullptr;
  }
  const mode_t mode = rq.access == ObjectAccess::LocalUsers ? 0666 : rq.access == ObjectAccess::EngineUsers ? 0660 : 0600;
  const bool engineObject = rq.create && rq.access == ObjectAccess::EngineUsers;
  if (engineObject && !trustedOwner(path->parent_path())) {
    // Whoever owns the folder could replace the object under us.
    error = kErrorAccessDenied;
    return nullptr;
  }

  // A stale file may be unlinked by its last holder between our open and our
  // guard lock; then we hold a file nobody else can find, so we start over.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool madeFile = false;
    int fd = -1;
    if (rq.create) {
      fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) madeFile = true;
      else if (errno != EEXIST) {
        error = fromErrno(errno);
        return nullptr;
      }
    }
    if (fd < 0) {
      fd = ::open(path->c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT && rq.create) continue;  // vanished between the two opens
        error = fromErrno(errno);
        return nullptr;
      }
    }
    // The umask must not take away what the access list grants.
    if (madeFile) {
      if (rq.access == ObjectAccess::EngineUsers) {
        if (auto gid = engineUsersGroup()) (void)!::fchown(fd, static_cast<uid_t>(-1), *gid);
      }
      ::fchmod(fd, mode);
    } else if (engineObject && !trustedOwner(fd)) {
      // Made by another user: it would control what we signal and write.
      ::close(fd);
      error = kErrorAccessDenied;
      return nullptr;
    }

    if (int e = ofdLock(fd, F_WRLCK, kGuardByte, true); e != 0) {
      ::close(fd);
      error = fromErrno(e);
      return nullptr;
    }
    if (!samePathAndFile(fd, *path)) {
      ::close(fd);
      continue;
    }

    std::unique_ptr<ObjectFile> obj(new ObjectFile());
    obj->fd_ = fd;
    obj->path_ = *path;
    auto fail = [&](ErrorCode code) {
      error = code;
      return std::unique_ptr<ObjectFile>();  // the destructor unlocks and closes
    };

    bool fresh = ofdLock(fd, F_WRLCK, kHolderByte, false) == 0;
    if (fresh) {
      // No holder is left: whatever the file holds belongs to a dead object.
      if (!rq.create || !madeFile) {
        // Dead leftovers go; a creator then makes a file of its own, so the
        // new object has its creator's owner and modes.
        ::unlink(path->c_str());
        obj->fd_ = -1;
        ::close(fd);
        if (rq.create) continue;
        error = kErrorFileNotFound;
        return nullptr;
      }
      std::uint64_t dataSize = rq.kind == ObjectKind::Mapping ? rq.dataSize : 0;
      std::size_t total = kDataOffset + static_cast<std::size_t>(dataSize);
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0) return fail(fromErrno(errno));
      void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) return fail(fromErrno(errno));
      obj->base_ = base;
      obj->mapBytes_ = total;
      obj->dataSize_ = dataSize;
      auto* hdr = static_cast<ObjectHeader*>(base);
      hdr->kind = static_cast<std::uint32_t>(rq.kind);
      hdr->dataSize = dataSize;
      if (rq.init) rq.init(obj->state(), rq.initContext);
      hdr->magic = kObjectMagic;
      // Atomic conversion: from here on we are a holder like any other.
      if (int e = ofdLock(fd, F_RDLCK, kHolderByte, false); e != 0) return fail(fromErrno(e));
      error = kErrorSuccess;
    } else {
      if (int e = ofdLock(fd, F_RDLCK, kHolderByte, false); e != 0) return fail(fromErrno(e));
      struct stat st {};
      if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kDataOffset) return fail(kErrorInvalidHandle);
      std::size_t total = static_cast<std::size_t>(st.st_size);
      void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (base == MAP_FAILED) return fail(fromErrno(errno));
      obj->base_ = base;
      obj->mapBytes_ = total;
      auto* hdr = static_cast<ObjectHeader*>(base);
      if (hdr->magic != kObjectMagic || hdr->kind != static_cast<std::uint32_t>(rq.kind) ||
          hdr->dataSize > total - kDataOffset)
        return fail(kErrorInvalidHandle);
      obj->dataSize_ = hdr->dataSize;
      error = rq.create ? kErrorAlreadyExists : kErrorSuccess;
    }
    ofdLock(fd, F_UNLCK, kGuardByte, false);
    return obj;
  }
  error = kErrorGenFailure;
  return nullptr;
}

ObjectFile::~ObjectFile() {
  if (base_) ::munmap(base_, mapBytes_);
  if (fd_ < 0) return;
  // The last holder removes the file, so the run folder does not fill up with
  // dead names. The guard keeps an opener from adopting it meanwhile.
  if (ofdLock(fd_, F_WRLCK, kGuardByte, true) == 0 && ofdLock(fd_, F_WRLCK, kHolderByte, false) == 0 &&
      samePathAndFile(fd_, path_))
    ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace plat::ipc_detail
