/*
 * Packs register and PCI configuration requests into byte buffers and sends them to the hardware
 * I/O driver. The public requests all go through Request, which borrows a handle for one call when
 * none is held. A caller that opens the driver first therefore keeps one handle across many
 * requests.
 */
#include "modules/devicecontrol/hal/orv_io_interface.h"

#include <bit>
#include <cstring>

namespace {

void putU32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }  // little-endian host
std::uint32_t getU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void fill(IoStatus* status, std::uint32_t code, plat::ErrorCode error) {
  if (status == nullptr) return;
  status->ioControlCode = code;
  status->reserved = 0;
  status->lastError = error;
  status->ok = error == plat::kErrorSuccess;
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "the driver's buffers are little-endian");

Orv_IO_Interface::Orv_IO_Interface() : interfaceClass_(plat::hw::ioDriverInterfaceClass()) {}

Orv_IO_Interface::~Orv_IO_Interface() { Close(); }

bool Orv_IO_Interface::Open(IoStatus* status) {
  if (handle) {
    fill(status, 0, plat::kErrorSuccess);
    return true;
  }
  plat::ErrorCode error = plat::kErrorSuccess;
  handle = plat::hw::IoDriver::open(interfaceClass_, &error);
  fill(status, 0, handle ? plat::kErrorSuccess : error);
  return handle != nullptr;
}

void Orv_IO_Interface::Close() { handle.reset(); }

bool Orv_IO_Interface::Request(std::uint32_t code, std::span<std::uint8_t> buffer, IoStatus* status) {
  // Noted before Open sets the handle; afterwards a borrowed handle could not be told from the
  // caller's own.
  const bool openedHere = !handle;
  if (openedHere && !Open(status)) {
    // Open filled the status with control code 0 and its error; the code is set again so that the
    // status names the failed request.
    if (status != nullptr) status->ioControlCode = code;
    return false;
  }
  const plat::ErrorCode error = handle->control(code, buffer);
  fill(status, code, error);
  if (openedHere) Close();
  return error == plat::kErrorSuccess;
}

bool Orv_IO_Interface::ReadMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, IoStatus* status) {
  // Twelve bytes: the register number at 0, the low half at 4 and the high half at 8. The value
  // 0x000000AB000000CD has 0xCD at 4 and 0xAB at 8.
  std::uint8_t buffer[12] = {};
  putU32(buffer, msr);
  const bool ok = Request(plat::hw::kIoctlReadMsr, buffer, status);
  if (low != nullptr) *low = ok ? getU32(buffer + 4) : 0;
  if (high != nullptr) *high = ok ? getU32(buffer + 8) : 0;
  return ok;
}

bool Orv_IO_Interface::WriteMsr(std::uint32_t msr, std::uint32_t high, std::uint32_t low, IoStatus* status) {
  std::uint8_t buffer[12];
  putU32(buffer, msr);
  putU32(buffer + 4, low);
  putU32(buffer + 8, high);
  return Request(plat::hw::kIoctlWriteMsr, buffer, status);
}

bool Orv_IO_Interface::PciConfig(std::span<std::uint8_t> buffer, IoStatus* status) {
  return Request(plat::hw::kIoctlReadPciConfig, buffer, status);
}
