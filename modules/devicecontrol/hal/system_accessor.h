#pragma once
// Every accessor of the machine, per logical processor, as the processor
// power-state library receives them.
#include <map>
#include <memory>

#include "common/cpuid.h"
#include "modules/devicecontrol/hal/accessor_kinds.h"
#include "modules/devicecontrol/hal/cpu_topology.h"
#include "modules/devicecontrol/hal/msr_accessor.h"
#include "modules/devicecontrol/hal/pci_accessor.h"

// Map keys are copies of a processor's record, compared by apicId only.
struct ApicIdLess {
  bool operator()(const ProcessorRecord& a, const ProcessorRecord& b) const { return a.apicId < b.apicId; }
};
template <class Accessor>
using ProcessorMap = std::map<ProcessorRecord, Accessor*, ApicIdLess>;

// Owns the accessors in its maps, not `pci` or `topology`.
class SystemAccessor {
 public:
  SystemAccessor(PCI* pci, CPUTopology* topology) : pci(pci), topology(topology) {}
  ~SystemAccessor();
  SystemAccessor(const SystemAccessor&) = delete;
  SystemAccessor& operator=(const SystemAccessor&) = delete;

  MSR* FindMsr(const ProcessorRecord& processor) const { return find(map1, processor); }
  CPUID* FindCpuid(const ProcessorRecord& processor) const { return find(map4, processor); }
  PhysicalMemoryAccessor* FindMemoryAccessor(const ProcessorRecord& processor) const { return find(map6, processor); }
  FidVidAccessor* FindFidVidAccessor(const ProcessorRecord& processor) const { return find(map10, processor); }

  PCI* pci;
  CPUTopology* topology;
  ProcessorMap<MSR> map1;
  ProcessorMap<OtherAccessor> map2;
  ProcessorMap<OtherAccessor> map3;
  ProcessorMap<CPUID> map4;
  ProcessorMap<OtherAccessor> map5;
  ProcessorMap<PhysicalMemoryAccessor> map6;
  ProcessorMap<OtherAccessor> map7;
  ProcessorMap<OtherAccessor> map8;
  ProcessorMap<OtherAccessor> map9;
  ProcessorMap<FidVidAccessor> map10;
  ProcessorMap<OtherAccessor> map11;

 private:
  template <class Accessor>
  static Accessor* find(const ProcessorMap<Accessor>& map, const ProcessorRecord& processor) {
    auto it = map.find(processor);
    return it == map.end() ? nullptr : it->second;
  }
};

// The three objects the device-control module keeps for its lifetime.
// Destroyed in the order accessor, topology, pci.
struct HardwareAccessors {
  std::unique_ptr<PCI> pci;
  std::unique_ptr<CPUTopology> topology;
  std::unique_ptr<SystemAccessor> accessor;

  HardwareAccessors() = default;
  HardwareAccessors(HardwareAccessors&&) = default;
  HardwareAccessors& operator=(HardwareAccessors&& other) noexcept;
  ~HardwareAccessors() { reset(); }
  void reset();
};

// The topology, the PCI accessor and a SystemAccessor over both with one
// CPUID and one MSR accessor per logical processor. False (and `out` left
// empty) when any of it fails, a missing hardware I/O driver included.
bool CreateHardwareAccessors(HardwareAccessors& out);
