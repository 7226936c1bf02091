/*
 * Reads and searches the snapshot of physical memory that the accessor holds. A failed read gives
 * zeros, while a search stores the found address only after its match and any requested copy have
 * succeeded.
 */
#include "modules/devicecontrol/hal/physical_memory_accessor.h"

#include <cstring>
#include <span>

bool PhysicalMemory_orv::ReadPhysical(std::uint32_t addressHigh, std::uint32_t addressLow, void* destination,
                                      std::uint32_t count, std::uint32_t) {
  if (destination == nullptr) return false;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low
  // 0x10 give 0x100000010.
  const std::uint64_t address = (static_cast<std::uint64_t>(addressHigh) << 32) | addressLow;
  std::span<std::uint8_t> out(static_cast<std::uint8_t*>(destination), count);
  if (memory_.read(address, out)) return true;
  std::memset(destination, 0, count);  // never leave the caller's bytes undefined
  return false;
}

bool PhysicalMemory_orv::SearchPhysical(std::uint32_t start, std::uint32_t length, const std::uint8_t* pattern,
                                        std::uint32_t patternLength, std::uint32_t step, void* destination,
                                        std::uint32_t destinationSize, std::uint32_t* found, std::uint32_t) {
  if (pattern == nullptr || (destination == nullptr && destinationSize != 0)) return false;
  std::uint64_t at = 0;
  if (!memory_.search(start, length, std::span<const std::uint8_t>(pattern, patternLength), step, &at)) return false;
  // The found address is returned in 32 bits, so a match above 0xFFFFFFFF counts as a failure
  // instead of being cut short.
  if (at > 0xFFFFFFFFu) return false;
  // The copy starts at the match itself. A size of 0 skips it, which is why a null destination is
  // accepted then.
  if (destinationSize != 0 &&
      !memory_.read(at, std::span<std::uint8_t>(static_cast<std::uint8_t*>(destination), destinationSize))) {
    return false;
  }
  if (found != nullptr) *found = static_cast<std::uint32_t>(at);
  return true;
}
