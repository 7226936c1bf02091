#pragma once
// A handle on the hardware I/O driver and its three requests.
#include <cstdint>
#include <memory>
#include <span>

#include "include/ky_guid.h"
#include "platform/hw/io_driver.h"

// Filled by each driver request when the caller passes one.
struct IoStatus {
  std::uint32_t ioControlCode = 0;
  std::uint16_t reserved = 0;  // always 0
  std::uint32_t lastError = 0;  // 0 on success
  bool ok = false;
};

class Orv_IO_Interface {
 public:
  Orv_IO_Interface();
  virtual ~Orv_IO_Interface();  // closes the handle
  Orv_IO_Interface(const Orv_IO_Interface&) = delete;
  Orv_IO_Interface& operator=(const Orv_IO_Interface&) = delete;

  // Opens the first present interface of the driver's class; true at once
  // when the handle is already valid.
  bool Open(IoStatus* status = nullptr);
  bool IsOpen() const { return handle != nullptr; }
  void Close();

  // The requests answer true only when the driver carried them out. Each
  // opens the driver first when the handle is not valid and, when it opened
  // it itself, closes it again before returning.
  bool ReadMsr(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, IoStatus* status = nullptr);
  bool WriteMsr(std::uint32_t msr, std::uint32_t high, std::uint32_t low, IoStatus* status = nullptr);
  // `buffer`: the 8 + n byte configuration read request; the driver fills the data.
  bool PciConfig(std::span<std::uint8_t> buffer, IoStatus* status = nullptr);

  const GUID& interfaceClass() const { return interfaceClass_; }

 private:
  bool Request(std::uint32_t code, std::span<std::uint8_t> buffer, IoStatus* status);

  std::unique_ptr<plat::hw::IoDriver> handle;
  GUID interfaceClass_;
};
