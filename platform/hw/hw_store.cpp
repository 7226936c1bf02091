/*
 * Stores the simulated hardware's settings as small files under the root and supplies the file
 * primitives for that. Readers treat a missing file as the default, so a fresh root works without
 * setup. replaceFile keeps each single write whole, while StoreLock is what callers hold to
 * protect a read followed by a write.
 */
#include "platform/hw/hw_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/core/root.h"
#include "platform/hw/backend.h"

namespace fs = std::filesystem;

namespace plat::hw {

fs::path hwDir() {
  fs::path dir = plat::systemRoot() / "hw";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Backend backend() {
  auto text = detail::readWholeFile(hwDir() / "backend");
  if (!text) return Backend::Simulated;
  // Trailing blanks and line ends are cut because setBackend ends the word with a newline.
  std::string value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return value == "real" ? Backend::Real : Backend::Simulated;
}

ErrorCode setBackend(Backend choice) {
  return detail::replaceFile(hwDir() / "backend", choice == Backend::Real ? "real\n" : "simulated\n");
}

bool simulatedDriverPresent() {
  std::error_code ec;
  return !fs::exists(hwDir() / "driver-absent", ec);
}

// The marker's existence alone counts, so its contents stay empty.
ErrorCode setSimulatedDriverPresent(bool present) {
  const fs::path marker = hwDir() / "driver-absent";
  if (present) {
    std::error_code ec;
    fs::remove(marker, ec);
    return ec ? kErrorAccessDenied : kErrorSuccess;
  }
  return detail::replaceFile(marker, "");
}

namespace detail {

// An empty file gives an empty string; nullopt means it couldn't be opened or read.
std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

ErrorCode replaceFile(const fs::path& path, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  // Process id and counter keep concurrent writers' temporary files apart. Staying in the target's
  // directory keeps the rename within one file system.
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return kErrorAccessDenied;
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Flushing first brings write errors such as a full disk to light before the old file is
    // replaced.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return kErrorGenFailure;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return kErrorAccessDenied;
  }
  return kErrorSuccess;
}

// Locks a separate file because the data files are swapped by rename, which would leave a lock on
// the old one.
StoreLock::StoreLock() {
  const fs::path path = hwDir() / ".lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::optional<std::uint64_t> parseHex(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // 16 digits fill 64 bits, so the shift below can't lose any.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace detail
}  // namespace plat::hw
