/*
 * Defines access to PCI configuration space by bus, device, function and register, with one
 * implementation that reads through the hardware I/O driver. Its byte, word and 32-bit reads all
 * end in ReadBytes, which sends one request over the handle opened by the constructor. Writes and
 * segment forms are answered inline with false, so a caller has to check the answer before relying
 * on an effect.
 */
#pragma once
// PCI configuration space access.
#include <cstdint>
#include <memory>

#include "modules/devicecontrol/hal/orv_io_interface.h"

// Bus, device, function and register are 32-bit arguments of which the
// accessor uses the low byte.
class PCI {
 public:
  // HardwareAccessors deletes its accessor through a PCI pointer, which needs a virtual destructor
  // to reach the derived one.
  virtual ~PCI() = default;
  // Read and Write carry no width in their names; they are 32-bit, as the type of the last
  // argument shows.
  virtual bool Read(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                    std::uint32_t* result) = 0;
  virtual bool Write(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                     std::uint32_t value) = 0;
  virtual bool ReadByte(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                        std::uint8_t* result) = 0;
  virtual bool WriteByte(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                         std::uint8_t value) = 0;
  // The width decides how much of the register space one call covers. In standard configuration
  // space a word read at register 0 gives the vendor id, and a 32-bit read there gives the vendor
  // id in the low half and the device id in the high half.
  virtual bool ReadWord(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                        std::uint16_t* result) = 0;
  virtual bool WriteWord(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                         std::uint16_t value) = 0;
  virtual bool ReadDword(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                         std::uint32_t* result) = 0;
  virtual bool WriteDword(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                          std::uint32_t value) = 0;
  // With a segment: byte and word reads and writes, then the 32-bit read and write.
  virtual bool ReadByteSegment(std::uint32_t segment, std::uint32_t bus, std::uint32_t device,
                               std::uint32_t function, std::uint32_t reg, std::uint8_t* result) = 0;
  // The value is 32 bits wide here, unlike in WriteByte. An override has to repeat this exact
  // type, as must the one for WriteWordSegment, or it would not match the base method.
  virtual bool WriteByteSegment(std::uint32_t segment, std::uint32_t bus, std::uint32_t device,
                                std::uint32_t function, std::uint32_t reg, std::uint32_t value) = 0;
  virtual bool ReadWordSegment(std::uint32_t segment, std::uint32_t bus, std::uint32_t device,
                               std::uint32_t function, std::uint32_t reg, std::uint16_t* result) = 0;
  virtual bool WriteWordSegment(std::uint32_t segment, std::uint32_t bus, std::uint32_t device,
                                std::uint32_t function, std::uint32_t reg, std::uint32_t value) = 0;
  virtual bool ReadSegment(std::uint32_t segment, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                           std::uint32_t reg, std::uint32_t* result) = 0;
  virtual bool WriteSegment(std::uint32_t segment, std::uint32_t bus, std::uint32_t device, std::uint32_t function,
                            std::uint32_t reg, std::uint32_t value) = 0;
  // Pure virtual like the rest, so a concrete class has to define both before it can be
  // instantiated.
  virtual bool Reserved15(std::uint32_t, std::uint32_t, std::uint32_t) = 0;
  virtual bool Reserved16(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) = 0;
};

// Reads through the hardware I/O driver; it writes nothing (every write and
// every segment form answers false without any effect). The constructor
// throws std::runtime_error("ORVIO Driver failed to load.") without the
// driver. A read the driver refused answers false and leaves the result
// untouched.
class PCI_win_orvio : public PCI {
 public:
  // Opens the driver at once, so a constructed accessor is ready to read without a separate open
  // call.
  PCI_win_orvio();
  // Destroying io closes the driver handle.
  ~PCI_win_orvio() override;
  // The handle has one owner, so the accessor cannot be copied; share it by pointer, as
  // SystemAccessor does.
  PCI_win_orvio(const PCI_win_orvio&) = delete;
  PCI_win_orvio& operator=(const PCI_win_orvio&) = delete;

  // Calls ReadDword virtually, so a class that overrides ReadDword changes Read as well.
  bool Read(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
            std::uint32_t* result) override {
    return ReadDword(bus, device, function, reg, result);
  }
  // Returns before any driver request is made and drops the value.
  bool Write(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  // The three sized reads pass the size of their result type to ReadBytes, so the pointer type
  // alone fixes how many bytes are stored: 1, 2 or 4.
  bool ReadByte(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                std::uint8_t* result) override;
  bool WriteByte(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) override { return false; }
  bool ReadWord(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                std::uint16_t* result) override;
  bool WriteWord(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t) override { return false; }
  bool ReadDword(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg,
                 std::uint32_t* result) override;
  bool WriteDword(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    return false;
  }
  // False even for segment 0; nothing is forwarded to the plain reads. The result pointer is not
  // touched, so a caller's initial value stays in place.
  bool ReadByteSegment(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint8_t*) override {
    return false;
  }
  bool WriteByteSegment(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t) override {
    return false;
  }
  bool ReadWordSegment(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint16_t*) override {
    return false;
  }
  bool WriteWordSegment(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t) override {
    return false;
  }
  bool ReadSegment(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint32_t*) override {
    return false;
  }
  bool WriteSegment(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {
    return false;
  }
  // The answer is the same false for whatever arguments are passed.
  bool Reserved15(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool Reserved16(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }

 private:
  // Common path of the sized reads. The length must not exceed the size of the object at result,
  // because that many bytes are copied there on success. A null result gives false before a
  // request is built.
  bool ReadBytes(std::uint32_t bus, std::uint32_t device, std::uint32_t function, std::uint32_t reg, void* result,
                 std::uint32_t length);

  // Stays open from construction to destruction, so the reads share one handle and Request does
  // not have to open and close the driver each time.
  std::unique_ptr<Orv_IO_Interface> io;
};
