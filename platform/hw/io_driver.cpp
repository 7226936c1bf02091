/*
 * Offers register access in the form of a driver: open checks that the chosen backend has
 * something to reach, and control decodes a request from a byte buffer, calls the MSR or PCI
 * function and puts the result back into the same buffer. Numbers in the buffer are little-endian.
 * The object carries no state between requests.
 */
#include "platform/hw/io_driver.h"

#include <cstring>

#include "platform/hw/backend.h"
#include "platform/hw/msr.h"
#include "platform/hw/pci_config.h"
#include "platform/hw/processors.h"

namespace plat::hw {
namespace {

// Builds the value byte by byte, so alignment and host byte order don't matter: 78 56 34 12 gives
// 0x12345678.
std::uint32_t getU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

GUID ioDriverInterfaceClass() {
  return makeGuid(0x1E54ECE4u, 0x34E9u, 0x4761u, 0xB1, 0x76, 0x0E, 0x98, 0xC9, 0x47, 0x84, 0xB2);
}

std::unique_ptr<IoDriver> IoDriver::open(const GUID& interfaceClass, ErrorCode* error) {
  ErrorCode result = kErrorSuccess;
  if (interfaceClass != ioDriverInterfaceClass()) {
    result = kErrorNoMoreItems;
  } else if (backend() == Backend::Simulated) {
    if (!simulatedDriverPresent()) result = kErrorNoMoreItems;
  } else {
    std::error_code ec;
    // Either MSR access or the PCI directory is enough; open fails when both are missing.
    if (!real::msrAvailable() && !std::filesystem::is_directory(real::pciDevicesDir(), ec)) {
      result = kErrorNoMoreItems;
    }
  }
  if (error != nullptr) *error = result;
  if (result != kErrorSuccess) return nullptr;
  return std::unique_ptr<IoDriver>(new IoDriver());
}

// The count is cleared first, so a failed request reports 0 bytes.
ErrorCode IoDriver::control(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned) {
  if (bytesReturned != nullptr) *bytesReturned = 0;
  std::uint8_t* p = buffer.data();
  switch (code) {
    case kIoctlReadMsr:
    case kIoctlWriteMsr: {
      // The layout is the register number at 0, the low half of the value at 4 and the high half
      // at 8. The buffer names no processor, so currentProcessor decides.
      if (buffer.size() < 12) return kErrorInsufficientBuffer;
      const std::uint32_t msr = getU32(p);
      const std::uint32_t processor = currentProcessor();
      if (code == kIoctlReadMsr) {
        std::uint64_t value = 0;
        if (ErrorCode e = readMsr(processor, msr, &value); e != kErrorSuccess) return e;
        putU32(p + 4, static_cast<std::uint32_t>(value));
        putU32(p + 8, static_cast<std::uint32_t>(value >> 32));
      } else {
        const std::uint64_t value = (static_cast<std::uint64_t>(getU32(p + 8)) << 32) | getU32(p + 4);
        if (ErrorCode e = writeMsr(processor, msr, value); e != kErrorSuccess) return e;
      }
      if (bytesReturned != nullptr) *bytesReturned = 12;
      return kErrorSuccess;
    }
    case kIoctlReadPciConfig: {
      if (buffer.size() < 8) return kErrorInsufficientBuffer;
      const std::uint32_t length = getU32(p + 4);
      if (length != 1 && length != 2 && length != 4) return kErrorInvalidParameter;
      // Checking the length first keeps this sum from wrapping round. A length of 4 needs 12
      // bytes: 8 of header, then the data.
      if (buffer.size() < 8 + length) return kErrorInsufficientBuffer;
      if (ErrorCode e = readPciConfig(p[0], p[1], p[2], p[3], buffer.subspan(8, length)); e != kErrorSuccess) {
        return e;
      }
      if (bytesReturned != nullptr) *bytesReturned = 8 + length;
      return kErrorSuccess;
    }
    default:
      return kErrorInvalidFunction;
  }
}

}  // namespace plat::hw
