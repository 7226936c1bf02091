/*
 * Moves bytes between a caller's span and a function's "config" file, which lies either in sysfs
 * or in a tree of the same layout under the root. The read and write entry points choose the tree
 * and leave the checks, the open and the transfer loop to fileAccess(). Creating or removing a
 * simulated function skips that loop and works on the file or directory itself. Changes to the
 * simulated tree are made under StoreLock, while reads and writes to the real tree take no lock.
 */
#include "platform/hw/pci_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hw/backend.h"
#include "platform/hw/hw_store.h"

namespace fs = std::filesystem;

namespace plat::hw {
namespace {

bool validAddress(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                  std::size_t size) {
  // The offset is tested before the subtraction, so 4096 - offset cannot wrap. At offset 4092 a
  // size of 4 passes and 5 is refused.
  return bus <= 0xFF && device <= 0x1F && function <= 7 && size > 0 && offset < kPciConfigSpaceMax &&
         size <= kPciConfigSpaceMax - offset;
}

fs::path simulatedDevicesDir() { return hwDir() / "pci" / "devices"; }

ErrorCode fileAccess(const fs::path& devices, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                     std::uint32_t offset, std::uint8_t* data, std::size_t size, bool write) {
  // This must come before pciFunctionName(), which masks its arguments: device 32 would otherwise
  // open the file of device 0.
  if (!validAddress(bus, device, function, offset, size)) return kErrorInvalidParameter;
  const fs::path path = devices / pciFunctionName(bus, device, function) / "config";
  const int fd = ::open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorFileNotFound;
  // Reads land in a scratch buffer first: a short read leaves the caller's bytes alone.
  std::vector<std::uint8_t> scratch(write ? 0 : size);
  std::uint8_t* target = write ? data : scratch.data();
  std::size_t done = 0;
  ErrorCode result = kErrorSuccess;
  if (write) {
    // A simulated space never grows: writes stay inside the bytes it has.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // For a 256-byte file, 4 bytes at offset 252 end at 256 and pass; 5 bytes are refused before
    // anything is written.
    if (end < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(end)) {
      result = kErrorInvalidParameter;
    }
  }
  // A partial transfer resumes where it stopped: after 3 of 8 bytes at offset 16, the next call
  // asks for 5 bytes at 19. A write that fails midway leaves the earlier bytes in the file.
  while (result == kErrorSuccess && done < size) {
    const ssize_t n = write ? ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done))
                            : ::pread(fd, target + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorGenFailure;
    else if (n == 0) result = kErrorInvalidParameter;  // past the readable part
    else done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (result == kErrorSuccess && !write) std::memcpy(data, scratch.data(), size);
  return result;
}

}  // namespace

std::string pciFunctionName(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
  char text[16];
  // The masks bound each field, so the text is 12 characters and fits the buffer with its
  // terminator. Bus 0, device 31, function 3 gives "0000:00:1f.3".
  std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", bus & 0xFF, device & 0x1F, function & 7);
  return text;
}

ErrorCode readPciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                        std::span<std::uint8_t> out) {
  const fs::path devices = backend() == Backend::Real ? real::pciDevicesDir() : simulatedDevicesDir();
  return fileAccess(devices, bus, device, function, offset, out.data(), out.size(), false);
}

ErrorCode writePciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                         std::span<const std::uint8_t> data) {
  // The backend is asked once, so the directory and the decision to lock agree.
  const bool simulated = backend() == Backend::Simulated;
  const fs::path devices = simulated ? simulatedDevicesDir() : real::pciDevicesDir();
  std::optional<detail::StoreLock> lock;
  if (simulated) lock.emplace();
  // The const_cast is needed because reads share the parameter; with write set, fileAccess() only
  // passes these bytes to pwrite().
  return fileAccess(devices, bus, device, function, offset, const_cast<std::uint8_t*>(data.data()), data.size(),
                    true);
}

ErrorCode setSimulatedPciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                                std::span<const std::uint8_t> space) {
  // Checked from offset 0, this accepts 1 to 4096 bytes and refuses an empty space.
  if (!validAddress(bus, device, function, 0, space.size())) return kErrorInvalidParameter;
  detail::StoreLock lock;
  const fs::path file = simulatedDevicesDir() / pciFunctionName(bus, device, function) / "config";
  return detail::replaceFile(file, std::string_view(reinterpret_cast<const char*>(space.data()), space.size()));
}

ErrorCode removeSimulatedPciFunction(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
  // Offset 0 and size 1 merely satisfy the range test, leaving bus, device and function to be
  // checked.
  if (!validAddress(bus, device, function, 0, 1)) return kErrorInvalidParameter;
  detail::StoreLock lock;
  std::error_code ec;
  const auto removed = fs::remove_all(simulatedDevicesDir() / pciFunctionName(bus, device, function), ec);
  if (ec) return kErrorAccessDenied;
  // remove_all() reports a missing path as zero removals, not as an error.
  return removed == 0 ? kErrorFileNotFound : kErrorSuccess;
}

namespace real {

fs::path pciDevicesDir() { return "/sys/bus/pci/devices"; }

ErrorCode readPciConfig(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t offset,
                        std::span<std::uint8_t> out) {
  return fileAccess(pciDevicesDir(), bus, device, function, offset, out.data(), out.size(), false);
}

}  // namespace real
}  // namespace plat::hw
