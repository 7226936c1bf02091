/*
 * Keeps simulated hardware in maps that a test seeds, lets library code read and write it through
 * the accessor interfaces, and leaves a log of writes for the test to check. A Machine ties the
 * parts together: processors built from ProcessorSpec, plus the MSR bank and PCI registers that
 * tests reach directly. Seeding with the set functions bypasses the logs, so these show accessor
 * traffic alone. Registers have to be seeded before the object that reads them is built. The
 * functions at the end build ACPI tables and AML objects as raw bytes, to be placed in the regions
 * of a FakeMemory.
 */
#pragma once
// An in-memory machine for the power-state library: processors with their
// CPUID answers and MSRs, northbridge configuration registers and physical
// memory, reached through a SystemAccessor as on real hardware.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "modules/devicecontrol/hal/system_accessor.h"

namespace pptest {

inline constexpr std::uint32_t kSigFamily0F = 0x00000F00;  // model class by bits 19..16
inline constexpr std::uint32_t kSigFamily0FClass5 = 0x00040F00;
inline constexpr std::uint32_t kSigFamily0FClass6 = 0x00060F00;
// The family is the base family in bits 11..8 plus the extended family in bits 27..20: 0xF + 1 =
// 0x10 here, and 0xF + 2 = 0x11 for the next constant.
inline constexpr std::uint32_t kSigFamily10 = 0x00100F20;
inline constexpr std::uint32_t kSigFamily11 = 0x00200F31;  // model 3 stepping 1
// Values for ProcessorSpec::edx80000007. Bit 7 reports hardware P-state control; bits 1 and 2
// report frequency and voltage identifier control.
inline constexpr std::uint32_t kEdxHwPState = 1u << 7;
inline constexpr std::uint32_t kEdxFidVid = (1u << 1) | (1u << 2);

struct MsrWrite {
  std::uint32_t cpu, msr;
  std::uint64_t value;
};

// FakeMsr objects refer to a bank instead of copying it, so what one accessor writes is visible to
// the others and to the test.
struct MsrBank {
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> values;  // (cpu, msr)
  std::vector<MsrWrite> writes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  // The entries carry no processor, so a failure cannot be limited to one processor.
  std::set<std::uint32_t> failWrites;  // MSR numbers
  bool followPStateControl = false;    // a P-state request shows at once in the status
  bool followFidVidControl = false;    // a frequency/voltage request shows at once in the status

  // A register that was never set gives 0. The lookup uses find, because operator[] would add an
  // entry, and it leaves no trace in reads.
  std::uint64_t get(std::uint32_t cpu, std::uint32_t msr) const {
    auto it = values.find({cpu, msr});
    return it == values.end() ? 0 : it->second;
  }
  // Stores the value without an entry in writes, so seeded registers do not appear as writes made
  // by the library.
  void set(std::uint32_t cpu, std::uint32_t msr, std::uint64_t v) { values[{cpu, msr}] = v; }
  std::size_t readsOf(std::uint32_t msr) const;
  std::vector<MsrWrite> writesOf(std::uint32_t msr) const;
};

class FakeMsr : public MSR {
 public:
  // Stores a reference, so the bank must outlive this accessor and its clones.
  FakeMsr(MsrBank& bank, std::uint32_t cpu) : bank_(bank), cpu_(cpu) {}
  // The clone is a new heap object on the same bank and processor: values and logs stay shared,
  // not duplicated.
  MSR* Clone() const override { return new FakeMsr(bank_, cpu_); }
  // Ignored, because the processor is fixed at construction; the call does not redirect the
  // accessor to another processor's registers.
  void SetProcessor(const ProcessorRecord*) override {}
  bool Read(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t, std::uint32_t,
            bool) override;
  bool Write(std::uint32_t msr, std::uint32_t high, std::uint32_t low, std::uint32_t, std::uint32_t,
             bool) override;
  bool Reserved() override { return false; }

 private:
  MsrBank& bank_;
  std::uint32_t cpu_;
};

class FakePci : public PCI {
 public:
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  // Keyed by (bus, device, function, register), in the same order as the access functions take
  // them.
  std::map<Key, std::uint32_t> regs;  // dword-aligned registers
  std::vector<std::pair<Key, std::uint32_t>> writes;
  // Needs the full address, unlike MsrBank::failWrites, so a failure can be confined to one
  // register of one node.
  std::set<Key> failWrites;

  // Seeds a register without logging it in writes.
  void set(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t reg, std::uint32_t v) {
    regs[{bus, dev, fn, reg}] = v;
  }
  std::uint32_t get(std::uint32_t bus, std::uint32_t dev, std::uint32_t fn, std::uint32_t reg) const {
    auto it = regs.find({bus, dev, fn, reg});
    return it == regs.end() ? 0 : it->second;
  }
  // Node registers: bus 0, device 0x18 + node.
  void node(std::uint32_t nodeId, std::uint32_t fn, std::uint32_t reg, std::uint32_t v) { set(0, 0x18 + nodeId, fn, reg, v); }
  // Node 0 is device 0x18 and node 1 is device 0x19. A register that was never set gives 0, the
  // same as one holding 0.
  std::uint32_t node(std::uint32_t nodeId, std::uint32_t fn, std::uint32_t reg) const { return get(0, 0x18 + nodeId, fn, reg); }

  // Read and Write are the dword accesses under another name, so values and failures behave alike
  // through either pair.
  bool Read(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint32_t* out) override {
    return ReadDword(b, d, f, r, out);
  }
  bool Write(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint32_t v) override {
    return WriteDword(b, d, f, r, v);
  }
  bool ReadByte(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint8_t* out) override;
  // Byte and word writes and word reads are refused; a word read leaves its output untouched, so
  // callers must check the result.
  bool WriteByte(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) override { return false; }
  bool ReadWord(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t*) override { return false; }
  bool WriteWord(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t) override { return false; }
  bool ReadDword(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint32_t* out) override;
  bool WriteDword(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint32_t v) override;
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
  // Only segment 0 exists. For another segment the && stops before the dword access, so nothing is
  // read, stored or logged.
  bool ReadSegment(std::uint32_t s, std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r,
                   std::uint32_t* out) override {
    return s == 0 && ReadDword(b, d, f, r, out);
  }
  bool WriteSegment(std::uint32_t s, std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r,
                    std::uint32_t v) override {
    return s == 0 && WriteDword(b, d, f, r, v);
  }
  bool Reserved15(std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
  bool Reserved16(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override { return false; }
};

class FakeCpuid : public CPUID {
 public:
  // Answers by leaf number. Element 0 is EAX, so leaves[1][0] is the processor signature, which a
  // test can replace before building the object under test.
  std::map<std::uint32_t, std::array<std::uint32_t, 4>> leaves;
  // Hands its argument back without switching leaves; each processor of a Machine has its own
  // FakeCpuid instead.
  const void* SetProcessor(const void* p) override { return p; }
  bool IsAvailable() override { return true; }
  bool Query(std::uint32_t leaf, std::uint32_t regs[4], bool) override;
};

// Regions of known bytes; everything else reads as 0 and fails.
class FakeMemory : public PhysicalMemoryAccessor {
 public:
  // Maps the start address of a region to its bytes.
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions;
  // Copies all regions, unlike FakeMsr::Clone. A region added to the original afterwards is not
  // seen by the clone, so fill the memory before it is cloned.
  PhysicalMemoryAccessor* Clone() const override { return new FakeMemory(*this); }
  bool ReadPhysical(std::uint32_t high, std::uint32_t low, void* dst, std::uint32_t count, std::uint32_t) override;
  bool WritePhysical(std::uint32_t, std::uint32_t, const void*, std::uint32_t, std::uint32_t) override { return false; }
  bool SearchPhysical(std::uint32_t start, std::uint32_t length, const std::uint8_t* pattern, std::uint32_t patternLength,
                      std::uint32_t step, void* dst, std::uint32_t dstSize, std::uint32_t* found,
                      std::uint32_t) override;
};

class FakeFidVid : public FidVidAccessor {
 public:
  // The vector is held by reference and has to outlive the accessor and its clones, which append
  // to the same log.
  explicit FakeFidVid(std::vector<std::pair<int, int>>& calls) : calls_(calls) {}
  FidVidAccessor* Clone() const override { return new FakeFidVid(calls_); }
  // Records the request and reports success for any pair. The identifiers widen from bytes to int,
  // so a failed comparison prints numbers, not characters.
  bool Transition(std::uint8_t fid, std::uint8_t vid, const void*, std::uint32_t) override {
    calls_.emplace_back(fid, vid);
    return true;
  }

 private:
  std::vector<std::pair<int, int>>& calls_;
};

// Tests fill this by position, so the field order matters: {kSigFamily0F, kEdxFidVid, 0, 9} means
// node 0 and brand 9. Omitted trailing fields keep their defaults.
struct ProcessorSpec {
  std::uint32_t signature = kSigFamily10;  // CPUID 1 EAX
  std::uint32_t edx80000007 = kEdxHwPState;
  std::uint32_t node = 0;
  std::uint32_t brand = 0;  // low byte of CPUID 1 EBX
};

// Processors with logical index 0..n-1 and APIC id = index; one MSR and
// CPUID accessor each.
class Machine {
 public:
  explicit Machine(const std::vector<ProcessorSpec>& processors);
  // Gives count processors with identical specs. With no arguments the result is one family 10h
  // processor with hardware P-states on node 0.
  explicit Machine(std::size_t count = 1, ProcessorSpec processor = {}) : Machine(std::vector<ProcessorSpec>(count, processor)) {}
  // FakeMsr and FakeFidVid hold references, so a copied machine with copied accessors would keep
  // using the first machine's registers and call log.
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The index is not checked; it must be below the number of processors given at construction.
  const ProcessorRecord& cpu(std::size_t i) const { return *records_[i]; }
  FakeCpuid& cpuid(std::size_t i) { return *cpuids_[i]; }
  // Gives the first processor a physical-memory accessor (owned by the accessor).
  FakeMemory& addMemory();
  void addFidVid(std::size_t i);

  MsrBank msr;
  FakePci pci;
  CPUTopology topology;
  std::vector<std::pair<int, int>> fidVidCalls;
  // Declared after msr, pci and fidVidCalls, so it is destroyed before them, and accessors that
  // refer to those members do not outlive them.
  std::unique_ptr<SystemAccessor> sa;

 private:
  std::vector<std::unique_ptr<ProcessorRecord>> records_;
  std::vector<std::unique_ptr<NodeRecord>> nodes_;
  // Plain pointers that this class does not delete, in contrast to the records and nodes above.
  std::vector<FakeCpuid*> cpuids_;
};

// ---- ACPI and AML byte builders

using Bytes = std::vector<std::uint8_t>;
void put32(Bytes& b, std::size_t at, std::uint32_t v);
void put64(Bytes& b, std::size_t at, std::uint64_t v);
// A table with a 36-byte header (signature and length set) and `body`.
Bytes table(const std::string& signature, const Bytes& body = {});
// Revision 0 is the ACPI 1.0 form, which knows only the 32-bit RSDT address; xsdt matters from
// revision 2 on.
Bytes rsdp(std::uint8_t revision, std::uint32_t rsdt, std::uint64_t xsdt = 0);
// Body for an RSDT, whose entries are 32 bits wide; entries64 is the counterpart for an XSDT.
Bytes entries32(const std::vector<std::uint32_t>& addresses);
Bytes entries64(const std::vector<std::uint64_t>& addresses);
// A FACP whose 32-bit FACS and DSDT fields and 64-bit forms are given.
Bytes facp(std::uint32_t facs, std::uint32_t dsdt, std::uint64_t xFacs = 0, std::uint64_t xDsdt = 0);

Bytes amlByte(std::uint8_t v);   // BytePrefix
Bytes amlWord(std::uint16_t v);  // WordPrefix
Bytes amlDword(std::uint32_t v); // DWordPrefix
Bytes amlPackage(const std::vector<Bytes>& elements);
// The stated size is separate from the contents, so a buffer can claim more than it holds, such as
// 200 bytes with 3 present.
Bytes amlBuffer(const Bytes& contents, std::uint32_t statedSize);
// The array type accepts exactly four characters and the terminator, so a name such as "PSS" does
// not compile.
Bytes amlName(const char (&name)[5], const Bytes& object);
// Each entry lists core frequency, power, transition latency, bus master latency, control and
// status, in that order.
Bytes pssPackage(const std::vector<std::array<std::uint32_t, 6>>& entries);
Bytes cat(const std::vector<Bytes>& parts);

}  // namespace pptest
