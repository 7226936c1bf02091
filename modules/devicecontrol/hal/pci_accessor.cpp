/*
 * Reads PCI configuration space by packing the address and a length into a buffer that the driver
 * completes with the data. The one, two and four byte reads differ only in the length they pass to
 * ReadBytes.
 */
#include "modules/devicecontrol/hal/pci_accessor.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

PCI_win_orvio::PCI_win_orvio() {
  io.reset(new (std::nothrow) Orv_IO_Interface());
  if (!io) throw std::runtime_error("Out of memory.");
  // The interface is already held by the member io, so throwing from here still frees it.
  if (!io->Open()) throw std::runtime_error("ORVIO Driver failed to load.");
}

PCI_win_orvio::~PCI_win_orvio() = default;

bool PCI_win_orvio::ReadBytes(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                              void* result, std::uint32_t length) {
  if (result == nullptr) return false;
  // Four address bytes and four length bytes come before the data. A 4-byte read thus takes 12
  // bytes, with its answer in bytes 8 to 11.
  std::vector<std::uint8_t> buffer(8 + length, 0);
  buffer[0] = static_cast<std::uint8_t>(bus);
  buffer[1] = static_cast<std::uint8_t>(device);
  buffer[2] = static_cast<std::uint8_t>(function);
  buffer[3] = static_cast<std::uint8_t>(reg);  // one byte: register 0x100 is register 0x00
  std::memcpy(buffer.data() + 4, &length, 4);
  if (!io->PciConfig(buffer)) return false;
  std::memcpy(result, buffer.data() + 8, length);
  return true;
}

bool PCI_win_orvio::ReadByte(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                             std::uint8_t* result) {
  return ReadBytes(bus, device, function, reg, result, 1);
}

bool PCI_win_orvio::ReadWord(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                             std::uint16_t* result) {
  return ReadBytes(bus, device, function, reg, result, 2);
}

bool PCI_win_orvio::ReadDword(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                              std::uint32_t* result) {
  return ReadBytes(bus, device, function, reg, result, 4);
}
