/*
 * Finds the ACPI root pointer in physical memory and copies the tables reachable from it into
 * owned records. The constructor scans two low-memory windows and passes each root address to
 * AddTable, which recurses through the tables that point to others. Finished records go through
 * AddRecord, which indexes them for the lookups. A shared set of visited addresses keeps the
 * recursion from loading an address twice.
 */
#include "modules/devicecontrol/processorpower/acpi_tables.h"

#include <cstring>

namespace {

constexpr const char* kNullPointer = "ACPI: Null ACPI table pointer.";

std::uint32_t le32(const std::vector<std::uint8_t>& d, std::size_t at) {
  // A field past the end reads as 0, which callers take as absent, so short tables need no length
  // checks of their own.
  if (at + 4 > d.size()) return 0;
  return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
         std::uint32_t(d[at + 3]) << 24;
}

std::uint64_t le64(const std::vector<std::uint8_t>& d, std::size_t at) {
  if (at + 8 > d.size()) return 0;
  return std::uint64_t(le32(d, at)) | std::uint64_t(le32(d, at + 4)) << 32;
}

}  // namespace

ACPITables::ACPITables(PhysicalMemoryAccessor* memory) : memory(memory) {
  if (memory == nullptr) return;
  static const std::uint8_t kRsdp[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};
  for (std::uint32_t window : {0xE0000u, 0xF0000u}) {
    std::uint8_t head[20] = {};
    std::uint32_t found = 0;
    if (!memory->SearchPhysical(window, 0xFFFF, kRsdp, 8, 16, head, sizeof head, &found, 0)) continue;
    const std::uint8_t revision = head[15];
    std::uint32_t length = 20;
    if (revision > 0) {
      std::uint32_t stated = 0;
      // If this read yields nothing, stated stays 0 and the 20-byte form is used; a stated 36 is
      // kept, 5000 is not.
      Read(std::uint64_t(found) + 20, &stated, 4, 0);
      // The extended fields need 32 bytes; anything unreadable or absurd is
      // kept as the 20-byte form.
      if (stated >= 32 && stated <= 4096) length = stated;
    }
    auto record = std::make_unique<ACPITableRecord>();
    record->address = found;
    record->length = length;
    record->data.assign(length, 0);
    Read(found, record->data.data(), length, 1);
    // All 8 characters are kept, so a lookup needs the trailing space, unlike the 4-character
    // table signatures.
    record->signature.assign(reinterpret_cast<const char*>(record->data.data()), 8);
    visited.insert(found);
    const std::uint32_t rsdt = le32(record->data, 16);
    const std::uint64_t xsdt = (revision > 0 && length >= 32) ? le64(record->data, 24) : 0;
    // Firmware that fills only the extended pointer leaves the RSDT address 0.
    if (rsdt != 0 || xsdt == 0) AddTable(rsdt, 0);
    if (xsdt != 0) AddTable(xsdt, 0);
    AddRecord(std::move(record));
  }
}

bool ACPITables::Read(std::uint64_t address, void* destination, std::uint32_t count, std::uint32_t flag) {
  // Clearing first means a read that delivers nothing leaves zeros, so AddTable sees length 0 and
  // drops the table.
  std::memset(destination, 0, count);
  return memory->ReadPhysical(std::uint32_t(address >> 32), std::uint32_t(address), destination, count, flag);
}

void ACPITables::AddRecord(std::unique_ptr<ACPITableRecord> record) {
  // Taken before the move empties record. Both indexes borrow this pointer while tables owns the
  // record, whose address survives vector growth.
  ACPITableRecord* raw = record.get();
  tables.push_back(std::move(record));
  bySignature.emplace(raw->signature, raw);
  byAddress.emplace(raw->address, raw);
}

void ACPITables::AddTable(std::uint64_t address, int depth) {
  if (address == 0) throw ACPIException(kNullPointer);
  // Marked before its children are walked, so a table listing itself or a
  // loop of tables ends here.
  if (!visited.insert(address).second) return;
  if (depth > kMaxDepth || tables.size() >= kMaxTables) return;

  std::uint32_t length = 0;
  Read(address + 4, &length, 4, 0);
  if (length < kHeaderLength || length > kMaxTableLength) return;  // not a table we can trust

  auto record = std::make_unique<ACPITableRecord>();
  record->address = address;
  record->length = length;
  record->data.assign(length, 0);
  Read(address, record->data.data(), length, 0);
  record->signature.assign(reinterpret_cast<const char*>(record->data.data()), 4);
  const auto& d = record->data;

  if (record->signature == "XSDT") {
    // A trailing partial entry is ignored: 20 bytes after the header give two entries. A zero
    // entry throws and ends the whole walk.
    for (std::size_t at = kHeaderLength; at + 8 <= length; at += 8) AddTable(le64(d, at), depth + 1);
  } else if (record->signature == "RSDT") {
    for (std::size_t at = kHeaderLength; at + 4 <= length; at += 4) AddTable(le32(d, at), depth + 1);
  } else if (record->signature == "FACP") {
    // Each pointer has a 32-bit and a 64-bit form; firmware may fill only
    // the wide one, and a missing FACS is allowed.
    const std::uint64_t facs = le32(d, 36) != 0 ? le32(d, 36) : le64(d, 132);
    // In a 116-byte table with zero at offset 40, le64 would need bytes up to 148, so dsdt becomes
    // 0 and is skipped.
    const std::uint64_t dsdt = le32(d, 40) != 0 ? le32(d, 40) : le64(d, 140);
    if (facs != 0) AddTable(facs, depth + 1);
    if (dsdt != 0) AddTable(dsdt, depth + 1);
  }
  // Children were added during the recursion, so they precede their parent in tables.
  AddRecord(std::move(record));
}

const ACPITableRecord* ACPITables::GetTable(const std::string& signature) const {
  auto it = bySignature.find(signature);
  return it == bySignature.end() ? nullptr : it->second;
}

// Appends every match without clearing out. The pointers remain owned by this object.
void ACPITables::GetTables(const std::string& signature, std::vector<const ACPITableRecord*>& out) const {
  auto [first, last] = bySignature.equal_range(signature);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
}
