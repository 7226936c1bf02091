/*
 * Gives the P-state classes one way to reach a processor's registers, with failures turned into
 * zeros. MSR and CPUID calls look up the accessor that belongs to the processor, while node calls
 * share the single PCI accessor and derive the device number from the processor's node. The
 * feature tests at the end are built on these reads, so an unreadable register makes them answer
 * false.
 */
#include "modules/devicecontrol/processorpower/hw_access.h"

#include "modules/devicecontrol/hal/cpu_model.h"

namespace pstate_hw {

bool readMsr(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, Msr64& out, bool noAffinity) {
  out = {};
  MSR* m = sa.FindMsr(p);
  if (m == nullptr) return false;
  if (!m->Read(msr, &out.high, &out.low, 0, 0, noAffinity)) {
    // A failed read may have filled one half already, so both are cleared again.
    out = {};
    return false;
  }
  return true;
}

bool writeMsr(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, Msr64 value, bool noAffinity) {
  MSR* m = sa.FindMsr(p);
  return m != nullptr && m->Write(msr, value.high, value.low, 0, 0, noAffinity);
}

namespace {
// A processor without a node is treated as belonging to node 0, device 0x18.
std::uint32_t nodeDevice(const ProcessorRecord& p) { return 0x18 + (p.node != nullptr ? p.node->nodeId : 0); }
}  // namespace

bool readNode(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t fn, std::uint32_t reg,
              std::uint32_t& out) {
  out = 0;
  if (sa.pci == nullptr) return false;
  std::uint32_t v = 0;
  // ReadDword serves offsets below 0x100; registers such as 0x1E0 need the segment form.
  const bool ok = reg >= 0x100 ? sa.pci->ReadSegment(0, 0, nodeDevice(p), fn, reg, &v)
                               : sa.pci->ReadDword(0, nodeDevice(p), fn, reg, &v);
  if (ok) out = v;
  return ok;
}

bool writeNode(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t fn, std::uint32_t reg,
               std::uint32_t value) {
  if (sa.pci == nullptr) return false;
  return reg >= 0x100 ? sa.pci->WriteSegment(0, 0, nodeDevice(p), fn, reg, value)
                      : sa.pci->WriteDword(0, nodeDevice(p), fn, reg, value);
}

// Drops the success flag, so a failed read looks the same as a register holding 0. Use readNode
// where that difference matters.
std::uint32_t nodeReg(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t fn, std::uint32_t reg) {
  std::uint32_t v = 0;
  readNode(sa, p, fn, reg, v);
  return v;
}

bool cpuid(const SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t leaf, std::uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  CPUID* c = sa.FindCpuid(p);
  if (c == nullptr || !c->Query(leaf, regs, false)) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    return false;
  }
  return true;
}

std::int32_t modelClass(const SystemAccessor& sa, const ProcessorRecord& p) {
  CPUID* c = sa.FindCpuid(p);
  // The value -1 makes comparisons such as modelClass >= 5 false when there is no accessor.
  return c == nullptr ? -1 : ClassifyCpuModel(*c);
}

bool brandVoltageOffset(const SystemAccessor& sa, const ProcessorRecord& p) {
  std::uint32_t regs[4];
  cpuid(sa, p, 1, regs);
  // If the query fails the registers are 0, which matches none of the brands.
  const std::uint32_t brand = regs[1] & 0xFF;
  return brand == 9 || brand == 10 || brand == 30 || brand == 35;
}

bool supportsPStates(const SystemAccessor& sa, const ProcessorRecord& p) {
  CPUID* c = sa.FindCpuid(p);
  if (c == nullptr) return false;
  std::uint32_t regs[4];
  cpuid(sa, p, 0x80000007, regs);
  const std::uint32_t edx = regs[3];
  // Families above 15 need only bit 7. The others need bits 1 and 2 together: EDX 0x6 passes,
  // while 0x2 alone does not.
  if (GetCpuFamily(*c) > 15) return (edx & (1u << 7)) != 0;
  return (edx & 0x6) == 0x6;
}

}  // namespace pstate_hw
