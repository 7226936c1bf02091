#pragma once
// The hardware I/O driver: one device interface whose buffered requests read
// and write MSRs on the processor the calling thread runs on and read PCI
// configuration space. One buffer carries input and output (little-endian):
//   kIoctlReadMsr, kIoctlWriteMsr  12 bytes: u32 MSR, u32 low half, u32 high half
//   kIoctlReadPciConfig            8 + n: u8 bus, device, function, register,
//                                  u32 n (1, 2 or 4), n data bytes
// The driver is present on a simulated root unless the root removed it, and
// on the real backend when PCI configuration space or MSRs are reachable.
#include <cstdint>
#include <memory>
#include <span>

#include "include/ky_guid.h"
#include "platform/core/errors.h"

namespace plat::hw {

inline constexpr std::uint32_t kIoctlReadMsr = 0xFFF08000u;
inline constexpr std::uint32_t kIoctlWriteMsr = 0xFFF08004u;
inline constexpr std::uint32_t kIoctlReadPciConfig = 0xFFF08008u;

// {1E54ECE4-34E9-4761-B176-0E98C94784B2}: the driver's device interface class.
GUID ioDriverInterfaceClass();

class IoDriver {
 public:
  // The first present interface of `interfaceClass`; null with *error set
  // when there is none.
  static std::unique_ptr<IoDriver> open(const GUID& interfaceClass, ErrorCode* error);

  // One request; *bytesReturned (optional) is the output length on success.
  ErrorCode control(std::uint32_t code, std::span<std::uint8_t> buffer, std::uint32_t* bytesReturned = nullptr);

 private:
  IoDriver() = default;
};

}  // namespace plat::hw
