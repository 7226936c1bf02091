#pragma once
// ACPI tables and a read-only view of physical memory that holds them.
//
// The tables come from a folder of one file per table named as the kernel
// names them (APIC, DSDT, FACP, SSDT1, ...): real (only when the root chose
// it) /sys/firmware/acpi/tables, simulated root/hw/acpi/tables.
//
// Linux gives no safe way to the firmware's own physical layout, so the
// physical-memory view is laid out from those tables: a root pointer
// (revision 2) at 0xE0000, an RSDT and an XSDT listing every table except
// DSDT and FACS, and a FACP whose firmware control and DSDT addresses point
// at the laid-out FACS and DSDT. A simulated root may also place raw bytes
// at chosen physical addresses (root/hw/physmem), which take precedence, to
// model any firmware layout.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/core/errors.h"

namespace plat::hw {

struct AcpiTable {
  std::string name;  // file name: the signature, numbered when repeated
  std::vector<std::uint8_t> bytes;
};

// Every table of the chosen backend, ordered by name; empty when none.
std::vector<AcpiTable> acpiTables();

ErrorCode setSimulatedAcpiTable(const std::string& name, std::span<const std::uint8_t> bytes);
// Raw bytes at a physical address of the simulated machine.
ErrorCode setSimulatedPhysicalMemory(std::uint64_t address, std::span<const std::uint8_t> bytes);

// A snapshot of physical memory: regions of known bytes, everything else
// unreadable.
class PhysicalMemory {
 public:
  // The view of the chosen backend, taken now.
  static PhysicalMemory snapshot();
  // The laid-out view of a set of tables, with raw regions on top.
  static PhysicalMemory layout(const std::vector<AcpiTable>& tables,
                               const std::map<std::uint64_t, std::vector<std::uint8_t>>& raw);

  // Copies `out.size()` bytes from `address`; false (nothing copied) unless
  // all of them are known.
  bool read(std::uint64_t address, std::span<std::uint8_t> out) const;
  // The first address start + k * step (inside `length` bytes from start)
  // where `pattern` lies wholly inside the window.
  bool search(std::uint64_t start, std::uint64_t length, std::span<const std::uint8_t> pattern, std::uint32_t step,
              std::uint64_t* found) const;

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions_;  // by start address, non-overlapping
  void place(std::uint64_t address, std::vector<std::uint8_t> bytes);
};

inline constexpr std::uint64_t kLaidOutRsdpAddress = 0xE0000;

namespace real {
// This machine's tables, whatever the root chose (empty when unreadable).
std::vector<AcpiTable> acpiTables();
}  // namespace real

}  // namespace plat::hw
