/*
 * Builds the machine's accessors as one set, all or nothing, and takes them down in dependency
 * order. Creation fills a local set and moves it to the caller at the end, so an exception on the
 * way leaves the caller's set empty.
 */
#include "modules/devicecontrol/hal/system_accessor.h"

#include <exception>

#include "modules/devicecontrol/hal/cpuid_accessor.h"

namespace {

template <class Accessor>
void deleteAll(ProcessorMap<Accessor>& map) {
  for (auto& [key, accessor] : map) delete accessor;
  map.clear();
}

}  // namespace

SystemAccessor::~SystemAccessor() {
  deleteAll(map1);
  deleteAll(map2);
  deleteAll(map3);
  deleteAll(map4);
  deleteAll(map5);
  deleteAll(map6);
  deleteAll(map7);
  deleteAll(map8);
  deleteAll(map9);
  deleteAll(map10);
  deleteAll(map11);
}

// The accessor points to the other two objects, and its MSR and CPUID accessors point to the
// topology's records, so it goes first.
void HardwareAccessors::reset() {
  accessor.reset();
  topology.reset();
  pci.reset();
}

HardwareAccessors& HardwareAccessors::operator=(HardwareAccessors&& other) noexcept {
  if (this != &other) {
    // A memberwise move would replace pci first, while the old accessor still pointed to it.
    reset();
    pci = std::move(other.pci);
    topology = std::move(other.topology);
    accessor = std::move(other.accessor);
  }
  return *this;
}

bool CreateHardwareAccessors(HardwareAccessors& out) {
  out.reset();
  try {
    HardwareAccessors made;
    made.topology = std::make_unique<CPUTopologyOrv>();
    made.pci = std::make_unique<PCI_win_orvio>();
    made.accessor = std::make_unique<SystemAccessor>(made.pci.get(), made.topology.get());
    for (ProcessorRecord* record : made.topology->processors) {
      auto cpuid = MakeCpuidAccessor(record);
      // Keys compare by apicId, so a repeated id is not inserted and the unique_ptr frees the
      // spare. Releasing after the insertion also keeps ownership if emplace throws.
      if (made.accessor->map4.emplace(*record, cpuid.get()).second) cpuid.release();
    }
    for (ProcessorRecord* record : made.topology->processors) {
      auto msr = std::make_unique<MSR_win_orvio>(record);
      if (made.accessor->map1.emplace(*record, msr.get()).second) msr.release();
    }
    out = std::move(made);
    return out.topology && out.pci;
  } catch (...) {
    out.reset();
    return false;
  }
}
