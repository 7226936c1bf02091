/*
 * Reads and writes model-specific registers by pinning the calling thread to the record's
 * logicalIndex and sending the request through a driver handle that each accessor opens for
 * itself. The handle is opened while the accessor is being constructed, so Read and Write can use
 * it at once. The record is pointed to, not copied, and has to outlive the accessor.
 */
#include "modules/devicecontrol/hal/msr_accessor.h"

#include <new>
#include <optional>
#include <stdexcept>

#include "platform/hw/processors.h"

namespace {

std::unique_ptr<Orv_IO_Interface> openDriver() {
  std::unique_ptr<Orv_IO_Interface> io(new (std::nothrow) Orv_IO_Interface());
  if (!io) throw std::runtime_error("Out of memory.");
  if (!io->Open()) throw std::runtime_error("ORV IO Driver failed to load.");
  return io;
}

}  // namespace

MSR_win_orvio::MSR_win_orvio() : io(openDriver()) {}

MSR_win_orvio::MSR_win_orvio(const ProcessorRecord* processor) : io(openDriver()), processor(processor) {}

// The handle has a single owner, so a copy opens a second one and can throw just as the other
// constructors do.
MSR_win_orvio::MSR_win_orvio(const MSR_win_orvio& other) : MSR(), io(openDriver()), processor(other.processor) {}

MSR_win_orvio::~MSR_win_orvio() = default;

MSR* MSR_win_orvio::Clone() const { return new MSR_win_orvio(*this); }

bool MSR_win_orvio::Read(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t, std::uint32_t,
                         bool noAffinity) {
  std::uint32_t h = 0, l = 0;
  bool ok = false;
  std::optional<plat::hw::ThreadPin> pin;
  if (processor != nullptr && !noAffinity) pin.emplace(processor->logicalIndex);
  // An access that cannot run on the chosen processor is not made at all:
  // it would read another processor's register.
  if (!pin || pin->ok()) ok = io->ReadMsr(msr, &h, &l);
  // Ends the pin as soon as the request is done, before the results are stored.
  pin.reset();
  if (high != nullptr) *high = ok ? h : 0;
  if (low != nullptr) *low = ok ? l : 0;
  return ok;
}

bool MSR_win_orvio::Write(std::uint32_t msr, std::uint32_t high, std::uint32_t low, std::uint32_t, std::uint32_t,
                          bool noAffinity) {
  std::optional<plat::hw::ThreadPin> pin;
  if (processor != nullptr && !noAffinity) pin.emplace(processor->logicalIndex);
  if (pin && !pin->ok()) return false;
  return io->WriteMsr(msr, high, low);
}
