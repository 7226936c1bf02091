/*
 * Reads and writes 64-bit registers of a numbered processor, picking the kernel's msr device or a
 * text table in the root by asking backend() on each call. The simulated side keeps no cache: a
 * call loads the processor's whole file into a map, and a change writes the whole map back. The
 * functions that change a table hold StoreLock from load to replacement, because an update made
 * between the two would otherwise be lost; simulatedMsr() reads without it.
 */
#include "platform/hw/msr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>

#include "platform/hw/backend.h"
#include "platform/hw/hw_store.h"

namespace fs = std::filesystem;

namespace plat::hw {
namespace {

constexpr std::uint32_t kMaxProcessors = 4096;

fs::path tableFile(std::uint32_t processor) { return hwDir() / "msr" / std::to_string(processor); }

// A file that cannot be read gives an empty table, so its registers count as absent. Pairs that do
// not parse are skipped, and the next writeTable() drops them from the file; of two entries for
// one register the later wins.
std::map<std::uint32_t, std::uint64_t> readTable(std::uint32_t processor) {
  std::map<std::uint32_t, std::uint64_t> table;
  auto text = detail::readWholeFile(tableFile(processor));
  if (!text) return table;
  std::istringstream in(*text);
  std::string number, value;
  while (in >> number >> value) {
    auto n = detail::parseHex(number);
    auto v = detail::parseHex(value);
    // Without the range test the cast would fold 0x100000010 onto register 0x10.
    if (n && v && *n <= 0xFFFFFFFFu) table[static_cast<std::uint32_t>(*n)] = *v;
  }
  return table;
}

ErrorCode writeTable(std::uint32_t processor, const std::map<std::uint32_t, std::uint64_t>& table) {
  std::ostringstream out;
  // Both columns are hex without a prefix: register 0x10 holding 255 becomes "10 ff".
  out << std::hex;
  for (const auto& [n, v] : table) out << n << ' ' << v << '\n';
  return detail::replaceFile(tableFile(processor), out.str());
}

ErrorCode fromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kErrorFileNotFound;
    default:
      return kErrorInvalidParameter;  // EIO: the processor refused the register
  }
}

ErrorCode realAccess(std::uint32_t processor, std::uint32_t msr, std::uint64_t* value, bool write) {
  const std::string path = "/dev/cpu/" + std::to_string(processor) + "/msr";
  const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return fromErrno(errno);
  // The file offset selects the register, and one transfer is its full eight bytes.
  const ssize_t n = write ? ::pwrite(fd, value, sizeof *value, static_cast<off_t>(msr))
                          : ::pread(fd, value, sizeof *value, static_cast<off_t>(msr));
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof *value)) return n < 0 ? fromErrno(error) : kErrorInvalidParameter;
  return kErrorSuccess;
}

}  // namespace

ErrorCode readMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t* value) {
  if (value == nullptr || processor >= kMaxProcessors) return kErrorInvalidParameter;
  if (backend() == Backend::Real) return realAccess(processor, msr, value, false);
  auto found = simulatedMsr(processor, msr);
  if (!found) return kErrorInvalidParameter;
  *value = *found;
  return kErrorSuccess;
}

ErrorCode writeMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t value) {
  if (processor >= kMaxProcessors) return kErrorInvalidParameter;
  if (backend() == Backend::Real) return realAccess(processor, msr, &value, true);
  detail::StoreLock lock;
  auto table = readTable(processor);
  auto it = table.find(msr);
  // A write does not create a register; setSimulatedMsr() does that.
  if (it == table.end()) return kErrorInvalidParameter;
  it->second = value;
  return writeTable(processor, table);
}

ErrorCode setSimulatedMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t value) {
  if (processor >= kMaxProcessors) return kErrorInvalidParameter;
  detail::StoreLock lock;
  auto table = readTable(processor);
  table[msr] = value;
  return writeTable(processor, table);
}

ErrorCode removeSimulatedMsr(std::uint32_t processor, std::uint32_t msr) {
  if (processor >= kMaxProcessors) return kErrorInvalidParameter;
  detail::StoreLock lock;
  auto table = readTable(processor);
  // An absent register returns here, before the file is rewritten.
  if (table.erase(msr) == 0) return kErrorFileNotFound;
  return writeTable(processor, table);
}

std::optional<std::uint64_t> simulatedMsr(std::uint32_t processor, std::uint32_t msr) {
  if (processor >= kMaxProcessors) return std::nullopt;
  auto table = readTable(processor);
  auto it = table.find(msr);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

namespace real {

bool msrAvailable() { return ::access("/dev/cpu/0/msr", R_OK) == 0; }

ErrorCode readMsr(std::uint32_t processor, std::uint32_t msr, std::uint64_t* value) {
  if (value == nullptr || processor >= kMaxProcessors) return kErrorInvalidParameter;
  return realAccess(processor, msr, value, false);
}

}  // namespace real
}  // namespace plat::hw
