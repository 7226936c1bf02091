/*
 * Plays the hardware and firmware of a test machine: register, PCI, CPUID and memory accessors
 * backed by containers, and helpers that encode ACPI tables and AML. Machine builds the topology
 * from processor descriptions and attaches the accessors; its processors share one register bank,
 * keyed by processor index. Register and PCI writes are logged before they succeed or fail, so a
 * test can check attempts as well as effects. The byte helpers are composed from the inside out,
 * because an outer block stores the length of what it encloses.
 */
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

#include <algorithm>
#include <cstring>

namespace pptest {

std::size_t MsrBank::readsOf(std::uint32_t msr) const {
  return std::size_t(std::count_if(reads.begin(), reads.end(), [&](const auto& r) { return r.second == msr; }));
}

std::vector<MsrWrite> MsrBank::writesOf(std::uint32_t msr) const {
  std::vector<MsrWrite> out;
  for (const auto& w : writes)
    if (w.msr == msr) out.push_back(w);
  return out;
}

bool FakeMsr::Read(std::uint32_t msr, std::uint32_t* high, std::uint32_t* low, std::uint32_t, std::uint32_t, bool) {
  bank_.reads.emplace_back(cpu_, msr);
  const std::uint64_t v = bank_.get(cpu_, msr);
  *high = std::uint32_t(v >> 32);
  *low = std::uint32_t(v);
  return true;
}

bool FakeMsr::Write(std::uint32_t msr, std::uint32_t high, std::uint32_t low, std::uint32_t, std::uint32_t, bool) {
  const std::uint64_t v = std::uint64_t(high) << 32 | low;
  bank_.writes.push_back({cpu_, msr, v});
  if (bank_.failWrites.count(msr)) return false;
  bank_.set(cpu_, msr, v);
  // Copies the requested state into the status register at once, so code that waits for a
  // transition sees it done. Only the low three bits count: writing 0x0A gives status 2. With the
  // flag off, the status stays as it was.
  if (msr == 0xC0010062 && bank_.followPStateControl) bank_.set(cpu_, 0xC0010063, low & 7);
  if (msr == 0xC0010070 && bank_.followFidVidControl) bank_.set(cpu_, 0xC0010071, low);
  return true;
}

bool FakePci::ReadByte(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint8_t* out) {
  // Registers are stored as aligned dwords, so a byte is cut out of its dword: 0x1E2 looks up
  // 0x1E0 and shifts right by 16.
  auto it = regs.find({b, d, f, r & ~3u});
  if (it == regs.end()) return false;
  *out = std::uint8_t(it->second >> (8 * (r & 3)));
  return true;
}

bool FakePci::ReadDword(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint32_t* out) {
  auto it = regs.find({b, d, f, r});
  if (it == regs.end()) return false;
  *out = it->second;
  return true;
}

bool FakePci::WriteDword(std::uint32_t b, std::uint32_t d, std::uint32_t f, std::uint32_t r, std::uint32_t v) {
  writes.emplace_back(Key{b, d, f, r}, v);
  if (failWrites.count({b, d, f, r})) return false;
  regs[{b, d, f, r}] = v;
  return true;
}

bool FakeCpuid::Query(std::uint32_t leaf, std::uint32_t regs[4], bool) {
  auto it = leaves.find(leaf);
  // An unknown leaf reads as zeros and still counts as success, so a feature that was not set up
  // looks absent rather than unreadable.
  if (it == leaves.end()) {
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
    return true;
  }
  std::copy(it->second.begin(), it->second.end(), regs);
  return true;
}

bool FakeMemory::ReadPhysical(std::uint32_t high, std::uint32_t low, void* dst, std::uint32_t count, std::uint32_t) {
  std::memset(dst, 0, count);
  const std::uint64_t address = std::uint64_t(high) << 32 | low;
  for (const auto& [start, bytes] : regions) {
    // The whole read has to lie in one region; neighbouring regions are not joined. With 64 bytes
    // at 0x100300, reading 36 from 0x100320 fails because 32 are left. Subtracting instead of
    // adding keeps the test from overflowing.
    if (address >= start && address - start <= bytes.size() && bytes.size() - (address - start) >= count) {
      std::memcpy(dst, bytes.data() + (address - start), count);
      return true;
    }
  }
  return false;
}

bool FakeMemory::SearchPhysical(std::uint32_t start, std::uint32_t length, const std::uint8_t* pattern,
                                std::uint32_t patternLength, std::uint32_t step, void* dst, std::uint32_t dstSize,
                                std::uint32_t* found, std::uint32_t) {
  std::vector<std::uint8_t> probe(patternLength);
  // The 64-bit counter keeps start + length from wrapping near 4 GiB. A step of 0 would never
  // advance.
  for (std::uint64_t a = start; a + patternLength <= std::uint64_t(start) + length; a += step) {
    if (!ReadPhysical(0, std::uint32_t(a), probe.data(), patternLength, 0)) continue;
    if (std::memcmp(probe.data(), pattern, patternLength) != 0) continue;
    *found = std::uint32_t(a);
    ReadPhysical(0, std::uint32_t(a), dst, dstSize, 0);
    return true;
  }
  return false;
}

Machine::Machine(const std::vector<ProcessorSpec>& processors) {
  sa = std::make_unique<SystemAccessor>(&pci, &topology);
  for (std::size_t i = 0; i < processors.size(); ++i) {
    const ProcessorSpec& cpu = processors[i];
    // Creates the nodes up to the wanted one, so naming node 2 first also makes 0 and 1, and a
    // node's id equals its index.
    while (nodes_.size() <= cpu.node) {
      nodes_.push_back(std::make_unique<NodeRecord>());
      nodes_.back()->nodeId = std::uint32_t(nodes_.size() - 1);
      topology.nodes.push_back(nodes_.back().get());
    }
    auto record = std::make_unique<ProcessorRecord>();
    record->logicalIndex = std::uint32_t(i);
    record->apicId = std::int32_t(i);
    record->node = nodes_[cpu.node].get();
    record->node->processors.push_back(record.get());
    topology.processors.push_back(record.get());
    auto* cpuid = new FakeCpuid;
    cpuid->leaves[1] = {cpu.signature, cpu.brand, 0, 0};
    cpuid->leaves[0x80000007] = {0, 0, 0, cpu.edx80000007};
    sa->map4.emplace(*record, cpuid);
    cpuids_.push_back(cpuid);
    sa->map1.emplace(*record, new FakeMsr(msr, std::uint32_t(i)));
    // Moving the pointer leaves the record where it is, so the addresses already given to the
    // topology and the node stay valid.
    records_.push_back(std::move(record));
  }
  topology.complete = true;
}

FakeMemory& Machine::addMemory() {
  auto* memory = new FakeMemory;
  // Registered under the first processor, so the machine needs at least one.
  sa->map6.emplace(*records_.front(), memory);
  return *memory;
}

void Machine::addFidVid(std::size_t i) { sa->map10.emplace(*records_[i], new FakeFidVid(fidVidCalls)); }

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  // Grows the block with zeros when needed, so writing at b.size() appends, as entries32 and
  // entries64 do.
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, std::uint32_t(v));
  put32(b, at + 4, std::uint32_t(v >> 32));
}

Bytes table(const std::string& signature, const Bytes& body) {
  Bytes b(36, 0);
  std::memcpy(b.data(), signature.data(), std::min<std::size_t>(4, signature.size()));
  b.insert(b.end(), body.begin(), body.end());
  // Written once the body is in place, because the length covers header and body: 16 body bytes
  // give 52. Apart from this and the signature, the header stays 0.
  put32(b, 4, std::uint32_t(b.size()));
  return b;
}

Bytes rsdp(std::uint8_t revision, std::uint32_t rsdt, std::uint64_t xsdt) {
  // The revision decides the layout: 20 bytes, with the xsdt argument dropped, or 36 with the
  // length at 20 and the XSDT address at 24.
  Bytes b(revision > 0 ? 36 : 20, 0);
  std::memcpy(b.data(), "RSD PTR ", 8);
  b[15] = revision;
  put32(b, 16, rsdt);
  if (revision > 0) {
    put32(b, 20, 36);
    put64(b, 24, xsdt);
  }
  return b;
}

Bytes entries32(const std::vector<std::uint32_t>& addresses) {
  Bytes b;
  for (auto a : addresses) put32(b, b.size(), a);
  return b;
}

Bytes entries64(const std::vector<std::uint64_t>& addresses) {
  Bytes b;
  for (auto a : addresses) put64(b, b.size(), a);
  return b;
}

Bytes facp(std::uint32_t facs, std::uint32_t dsdt, std::uint64_t xFacs, std::uint64_t xDsdt) {
  Bytes body(148 - 36, 0);
  Bytes b = table("FACP", body);
  // Offsets count from the start of the table, header included; the last field, 8 bytes at 140,
  // ends exactly at byte 148.
  put32(b, 36, facs);
  put32(b, 40, dsdt);
  put64(b, 132, xFacs);
  put64(b, 140, xDsdt);
  return b;
}

Bytes amlByte(std::uint8_t v) { return {0x0A, v}; }
Bytes amlWord(std::uint16_t v) { return {0x0B, std::uint8_t(v), std::uint8_t(v >> 8)}; }
Bytes amlDword(std::uint32_t v) {
  return {0x0C, std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

namespace {
// The length counts its own bytes too. Up to 62 bytes of content fit the one-byte form; beyond
// that, 67 bytes become 69, stored as 0x45 0x04 with the low four bits first. Two bytes reach
// 4095, so content may be at most 4093 bytes.
Bytes pkgLength(std::size_t contentLength) {
  if (contentLength + 1 <= 63) return {std::uint8_t(contentLength + 1)};
  const std::size_t l = contentLength + 2;
  return {std::uint8_t(0x40 | (l & 0xF)), std::uint8_t(l >> 4)};
}
}  // namespace

Bytes amlPackage(const std::vector<Bytes>& elements) {
  Bytes content{std::uint8_t(elements.size())};
  for (const auto& e : elements) content.insert(content.end(), e.begin(), e.end());
  Bytes b{0x12};
  Bytes len = pkgLength(content.size());
  b.insert(b.end(), len.begin(), len.end());
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

// The stated size is separate from the real contents, so a test can make a buffer that claims more
// or less than it carries.
Bytes amlBuffer(const Bytes& contents, std::uint32_t statedSize) {
  Bytes content = statedSize <= 0xFF ? amlByte(std::uint8_t(statedSize)) : amlDword(statedSize);
  content.insert(content.end(), contents.begin(), contents.end());
  Bytes b{0x11};
  Bytes len = pkgLength(content.size());
  b.insert(b.end(), len.begin(), len.end());
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

Bytes amlName(const char (&name)[5], const Bytes& object) {
  Bytes b{0x08, std::uint8_t(name[0]), std::uint8_t(name[1]), std::uint8_t(name[2]), std::uint8_t(name[3])};
  b.insert(b.end(), object.begin(), object.end());
  return b;
}

Bytes pssPackage(const std::vector<std::array<std::uint32_t, 6>>& entries) {
  std::vector<Bytes> subs;
  for (const auto& e : entries) {
    std::vector<Bytes> fields;
    // Each field is a five-byte dword, so an entry has 1 + 30 bytes of content and takes 33 in
    // all, whatever its values.
    for (auto v : e) fields.push_back(amlDword(v));
    subs.push_back(amlPackage(fields));
  }
  return amlPackage(subs);
}

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

}  // namespace pptest
