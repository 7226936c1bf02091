#include "modules/devicecontrol/hal/cpu_topology.h"

#include <algorithm>

#include "modules/devicecontrol/hal/cpu_model.h"
#include "modules/devicecontrol/hal/cpuid_accessor.h"
#include "modules/devicecontrol/hal/msr_accessor.h"
#include "modules/devicecontrol/hal/pci_accessor.h"
#include "platform/hw/processors.h"

namespace {

constexpr std::uint32_t kMaxLogicalIndexes = 64;
constexpr std::uint32_t kNorthbridgeDevice = 0x18;
constexpr std::uint32_t kMsrNbConfig = 0xC001001F;

std::uint32_t lowMask(std::uint32_t bits) { return bits >= 32 ? ~0u : (1u << bits) - 1; }
std::uint32_t shiftRight(std::uint32_t value, std::uint32_t bits) { return bits >= 32 ? 0 : value >> bits; }

struct Keys {
  std::uint32_t coreId = 0;
  std::uint32_t nodeId = 0;
  std::uint32_t internalNode = 0;
  std::uint32_t packageId = 0;
};

// The inputs of one family rule, each read through its own short-lived accessor.
class RuleInputs {
 public:
  explicit RuleInputs(const ProcessorRecord& record) : record_(record) {}

  // ECX of CPUID 0x80000008 on the processor: NC = bits 7..0 + 1, S = bits 15..12.
  void readCoreCount() {
    auto cpuid = MakeCpuidAccessor(&record_);
    std::uint32_t regs[4] = {};
    cpuid->Query(0x80000008u, regs, false);
    nc = (regs[2] & 0xFF) + 1;
    s = (regs[2] >> 12) & 0xF;
  }

  std::uint32_t northbridgeDword(std::uint32_t device, std::uint32_t function, std::uint32_t reg) {
    PCI_win_orvio pci;
    std::uint32_t value = 0;  // a refused read counts as 0
    pci.ReadDword(0, device, function, reg, &value);
    return value;
  }

  // B: the number of APIC id bits of the split.
  std::uint32_t apicBits() { return (northbridgeDword(kNorthbridgeDevice, 0, 0x68) >> 18) & 1 ? 8 : 4; }

  // L: the APIC id puts the core bits low.
  bool coreBitsLow() {
    MSR_win_orvio msr;  // not pinned: the register is the same on every core of a system
    std::uint32_t high = 0, low = 0;
    msr.Read(kMsrNbConfig, &high, &low, 0, 0, false);
    return (high >> 22) & 1;
  }

  std::uint32_t nc = 1;
  std::uint32_t s = 0;

 private:
  const ProcessorRecord& record_;
};

void splitApicId(std::uint32_t apicId, std::uint32_t coreWidth, bool coreBitsLow, std::uint32_t apicBits,
                 Keys& keys) {
  std::uint32_t node;
  if (coreBitsLow) {
    keys.coreId = apicId & lowMask(coreWidth);
    node = shiftRight(apicId, coreWidth);
  } else {
    const std::uint32_t nodeBits = apicBits > coreWidth ? apicBits - coreWidth : 0;
    keys.coreId = shiftRight(apicId, nodeBits) & lowMask(coreWidth);
    node = apicId & lowMask(nodeBits);
  }
  keys.nodeId = node;
  keys.internalNode = 0;
  keys.packageId = node;
}

Keys deriveKeys(CPUFeatures::Family family, const ProcessorRecord& record, CPUID& unpinned) {
  const std::uint32_t apicId = static_cast<std::uint32_t>(record.apicId);
  Keys keys;
  RuleInputs in(record);
  switch (family) {
    case CPUFeatures::Family06:
      keys.nodeId = apicId;
      keys.packageId = apicId;
      return keys;
    case CPUFeatures::Family0F: {
      in.readCoreCount();
      const std::uint32_t width = in.nc > 1 ? 1 : 0;
      const bool low = ClassifyCpuModel(unpinned) >= 5 ? in.coreBitsLow() : true;
      splitApicId(apicId, width, low, in.apicBits(), keys);
      return keys;
    }
    case CPUFeatures::Family10:
    case CPUFeatures::Family15: {
      in.readCoreCount();
      const bool low = in.coreBitsLow();
      splitApicId(apicId, in.s, low, in.apicBits(), keys);
      if ((in.northbridgeDword(kNorthbridgeDevice, 3, 0xE8) >> 29) & 1) {
        const std::uint32_t node = keys.nodeId;
        const std::uint32_t half = in.nc / 2;
        const std::uint32_t t = in.northbridgeDword(kNorthbridgeDevice + 2 * node, 3, 0xE8) >> 30;
        const std::uint32_t internalBit = keys.coreId < half ? t : (t == 0 ? 1 : 0);
        keys.nodeId = 2 * node | internalBit;
        keys.internalNode = in.northbridgeDword(kNorthbridgeDevice + keys.nodeId, 3, 0xE8) >> 30;
        if (half != 0) keys.coreId %= half;  // one core: nothing to fold
        keys.packageId = node;
      }
      return keys;
    }
    case CPUFeatures::Family11:
    case CPUFeatures::Family12:
    case CPUFeatures::Family14:
      in.readCoreCount();
      keys.coreId = apicId & lowMask(in.s);
      return keys;
    default: {
      in.readCoreCount();
      const std::uint32_t width = in.s != 0 ? in.s : (in.nc > 1 ? 1 : 0);
      const bool low = in.coreBitsLow();
      splitApicId(apicId, width, low, in.apicBits(), keys);
      return keys;
    }
  }
}

}  // namespace

CPUTopologyOrv::CPUTopologyOrv() {
  auto unpinned = MakeCpuidAccessor();
  const CPUFeatures::Family family = GetCpuFamily(*unpinned);
  const std::uint32_t reported = plat::hw::processorCount();

  for (std::uint32_t index = 0; index < kMaxLogicalIndexes && ownedProcessors_.size() < reported; ++index) {
    auto cpuid = MakeCpuidAccessor(&index);
    std::uint32_t regs[4] = {};
    if (!cpuid->Query(1, regs, false)) continue;  // not a processor the process may run on
    auto record = std::make_unique<ProcessorRecord>();
    record->logicalIndex = index;
    record->apicId = static_cast<std::int32_t>(regs[1] >> 24);
    processors.push_back(record.get());
    ownedProcessors_.push_back(std::move(record));
  }
  auto byApicId = [](const ProcessorRecord* a, const ProcessorRecord* b) { return a->apicId < b->apicId; };
  std::stable_sort(processors.begin(), processors.end(), byApicId);

  for (ProcessorRecord* record : processors) {
    const Keys keys = deriveKeys(family, *record, *unpinned);
    record->coreId = static_cast<std::int32_t>(keys.coreId);
    // A node or package met again after another one (node bits below the
    // core bits) is the same node: look it up instead of making a twin.
    auto node = std::find_if(nodes.begin(), nodes.end(), [&](NodeRecord* n) { return n->nodeId == keys.nodeId; });
    if (node == nodes.end()) {
      auto made = std::make_unique<NodeRecord>();
      made->nodeId = keys.nodeId;
      made->internalNode = keys.internalNode;
      nodes.push_back(made.get());
      ownedNodes_.push_back(std::move(made));
      node = nodes.end() - 1;
    }
    auto package = std::find_if(packages.begin(), packages.end(),
                                [&](PackageRecord* p) { return p->packageId == keys.packageId; });
    if (package == packages.end()) {
      auto made = std::make_unique<PackageRecord>();
      made->packageId = keys.packageId;
      packages.push_back(made.get());
      ownedPackages_.push_back(std::move(made));
      package = packages.end() - 1;
    }
    record->node = *node;
    (*node)->processors.push_back(record);
    if ((*node)->package == nullptr) (*node)->package = *package;
    PackageRecord* owner = (*node)->package;
    if (std::find(owner->nodes.begin(), owner->nodes.end(), *node) == owner->nodes.end()) {
      owner->nodes.push_back(*node);
    }
  }

  std::stable_sort(nodes.begin(), nodes.end(), [](NodeRecord* a, NodeRecord* b) { return a->nodeId < b->nodeId; });
  std::stable_sort(packages.begin(), packages.end(),
                   [](PackageRecord* a, PackageRecord* b) { return a->packageId < b->packageId; });
  for (NodeRecord* node : nodes) std::stable_sort(node->processors.begin(), node->processors.end(), byApicId);
  for (PackageRecord* package : packages) {
    std::stable_sort(package->nodes.begin(), package->nodes.end(),
                     [](NodeRecord* a, NodeRecord* b) { return a->internalNode < b->internalNode; });
  }

  std::uint64_t counted = 0;
  for (PackageRecord* package : packages) {
    if (package->nodes.empty() || package->nodes.front()->processors.empty()) continue;
    auto cpuid = MakeCpuidAccessor(package->nodes.front()->processors.front());
    std::uint32_t regs[4] = {};
    if (cpuid->Query(0x80000008u, regs, false)) counted += (regs[2] & 0xFF) + 1;
  }
  complete = counted == reported;
}

CPUTopologyOrv::~CPUTopologyOrv() = default;
