#pragma once
// The processor topology: logical processors, nodes and packages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct NodeRecord;
struct PackageRecord;

// One per logical processor. Its first word is the logical index, so a
// pointer to it can pin a CPUID accessor.
struct ProcessorRecord {
  std::uint32_t logicalIndex = 0;  // the processor number used for thread affinity
  std::int32_t apicId = 0;         // initial APIC id: CPUID 1 EBX bits 31..24 on that processor
  std::int32_t coreId = 0;         // core number within its node
  NodeRecord* node = nullptr;
};
static_assert(offsetof(ProcessorRecord, logicalIndex) == 0);

struct NodeRecord {
  std::uint32_t nodeId = 0;        // its configuration device is 0x18 + nodeId on bus 0
  std::uint32_t internalNode = 0;  // F3x0E8 bits 31..30 on multi-node processors, else 0
  std::vector<ProcessorRecord*> processors;  // sorted by apicId
  PackageRecord* package = nullptr;
};

struct PackageRecord {
  std::uint32_t packageId = 0;
  std::vector<NodeRecord*> nodes;  // sorted by internalNode
};

class CPUTopology {
 public:
  virtual ~CPUTopology() = default;
  virtual bool IsComplete() const { return complete; }

  std::vector<ProcessorRecord*> processors;  // sorted by apicId
  std::vector<NodeRecord*> nodes;            // sorted by nodeId
  std::vector<PackageRecord*> packages;      // sorted by packageId
  bool complete = false;
};

// Built from CPUID, MSR and PCI data of the maker's processor families.
// Throws when the hardware I/O driver cannot be opened.
class CPUTopologyOrv : public CPUTopology {
 public:
  CPUTopologyOrv();
  ~CPUTopologyOrv() override;

 private:
  std::vector<std::unique_ptr<ProcessorRecord>> ownedProcessors_;
  std::vector<std::unique_ptr<NodeRecord>> ownedNodes_;
  std::vector<std::unique_ptr<PackageRecord>> ownedPackages_;
};
