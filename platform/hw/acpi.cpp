/*
 * Supplies ACPI tables and a picture of physical memory that contains them. Tables come from the
 * kernel's folder or from the simulated store, depending on the backend. A snapshot gives each
 * table an address, builds the root tables and the RSDP that lead to them, and then lays stored
 * raw memory over the result. The regions never overlap, which is what lets reads and searches
 * find an address with a single map lookup. The setters only write files, so a snapshot taken
 * earlier does not change.
 */
#include "platform/hw/acpi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/hw/backend.h"
#include "platform/hw/hw_store.h"

namespace fs = std::filesystem;

namespace plat::hw {
namespace {

constexpr std::uint64_t kTablesBase = 0x7F000000;  // 32-bit, so every pointer field can hold it
constexpr std::uint64_t kMaxTableBytes = 16u << 20;

fs::path simulatedTablesDir() { return hwDir() / "acpi" / "tables"; }
fs::path physmemDir() { return hwDir() / "physmem"; }

// The name becomes a file name, so barring separators and dots keeps the path inside its folder.
// Empty needs its own test because all_of accepts an empty range.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 16) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<AcpiTable> tablesIn(const fs::path& dir) {
  std::vector<AcpiTable> tables;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;  // skips the kernel's data/ and dynamic/ folders
    const std::string name = it->path().filename().string();
    if (!plainName(name)) continue;
    auto bytes = detail::readWholeFile(it->path());
    // Eight bytes cover the signature and length fields, so signatureOf can read its four bytes
    // without a check.
    if (!bytes || bytes->size() < 8 || bytes->size() > kMaxTableBytes) continue;
    tables.push_back({name, std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
  }
  // Directory order is unspecified; sorting gives the same tables the same addresses in every
  // snapshot.
  std::sort(tables.begin(), tables.end(), [](const AcpiTable& a, const AcpiTable& b) { return a.name < b.name; });
  return tables;
}

// Little-endian on any host: 0x7F000010 is stored as 10 00 00 7F. The caller ensures that the
// bytes from `at` on exist.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `length` counts the whole table, entries included, and must be at least 16 for the writes here.
std::vector<std::uint8_t> sdtHeader(const char* signature, std::uint32_t length) {
  std::vector<std::uint8_t> t(length, 0);
  std::memcpy(t.data(), signature, 4);
  put32(t, 4, length);
  t[8] = 1;
  std::memcpy(t.data() + 10, "TAMREL", 6);
  return t;
}

std::string_view signatureOf(const AcpiTable& t) {
  return std::string_view(reinterpret_cast<const char*>(t.bytes.data()), 4);
}

std::uint64_t alignUp(std::uint64_t v) { return (v + 15) & ~std::uint64_t{15}; }

}  // namespace

std::vector<AcpiTable> acpiTables() {
  return backend() == Backend::Real ? real::acpiTables() : tablesIn(simulatedTablesDir());
}

namespace real {
std::vector<AcpiTable> acpiTables() { return tablesIn("/sys/firmware/acpi/tables"); }
}  // namespace real

ErrorCode setSimulatedAcpiTable(const std::string& name, std::span<const std::uint8_t> bytes) {
  if (!plainName(name) || bytes.size() < 8 || bytes.size() > kMaxTableBytes) return kErrorInvalidParameter;
  detail::StoreLock lock;
  return detail::replaceFile(simulatedTablesDir() / name,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

ErrorCode setSimulatedPhysicalMemory(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxTableBytes || address > UINT64_MAX - bytes.size()) {
    return kErrorInvalidParameter;
  }
  char name[24];
  // snapshot() parses this file name back into the address.
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(address));
  detail::StoreLock lock;
  return detail::replaceFile(physmemDir() / name,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

PhysicalMemory PhysicalMemory::snapshot() {
  std::map<std::uint64_t, std::vector<std::uint8_t>> raw;
  // On the real backend `raw` stays empty, so the snapshot holds just the tables and the
  // structures built around them.
  if (backend() == Backend::Simulated) {
    std::error_code ec;
    for (fs::directory_iterator it(physmemDir(), ec), end; !ec && it != end; it.increment(ec)) {
      auto address = detail::parseHex(it->path().filename().string());
      if (!address) continue;
      auto bytes = detail::readWholeFile(it->path());
      if (!bytes || bytes->empty()) continue;
      raw[*address] = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
  }
  return layout(acpiTables(), raw);
}

PhysicalMemory PhysicalMemory::layout(const std::vector<AcpiTable>& tables,
                                      const std::map<std::uint64_t, std::vector<std::uint8_t>>& raw) {
  PhysicalMemory memory;
  if (!tables.empty()) {
    // Addresses are settled before any table is placed, because the FACP must point at tables that
    // may come later in the list. A 0x24-byte table at 0x7F000000 puts the next one at 0x7F000030.
    std::vector<std::uint64_t> addresses(tables.size());
    std::uint64_t next = kTablesBase;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      addresses[i] = next;
      next = alignUp(next + tables[i].bytes.size());
    }
    // The root tables list everything but the FACS and DSDT, which are reached through the FACP.
    // Of duplicates, the first is pointed at; the others are still placed.
    std::vector<std::uint64_t> listed;
    std::uint64_t facs = 0, dsdt = 0;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const auto sig = signatureOf(tables[i]);
      if (sig == "FACS") facs = facs ? facs : addresses[i];
      else if (sig == "DSDT") dsdt = dsdt ? dsdt : addresses[i];
      else listed.push_back(addresses[i]);
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
      std::vector<std::uint8_t> bytes = tables[i].bytes;
      if (signatureOf(tables[i]) == "FACP") {
        // The pointers the table came with do not match this layout, so the copy gets new ones,
        // zero where the target is absent. The size tests let a short table take the 32-bit fields
        // and skip the 64-bit ones at 132 and 140.
        if (bytes.size() >= 44) {
          put32(bytes, 36, static_cast<std::uint32_t>(facs));
          put32(bytes, 40, static_cast<std::uint32_t>(dsdt));
        }
        if (bytes.size() >= 148) {
          put64(bytes, 132, facs);
          put64(bytes, 140, dsdt);
        }
      }
      memory.place(addresses[i], std::move(bytes));
    }
    const std::uint64_t rsdtAddress = next;
    auto rsdt = sdtHeader("RSDT", static_cast<std::uint32_t>(36 + 4 * listed.size()));
    for (std::size_t i = 0; i < listed.size(); ++i) put32(rsdt, 36 + 4 * i, static_cast<std::uint32_t>(listed[i]));
    const std::uint64_t xsdtAddress = alignUp(rsdtAddress + rsdt.size());
    auto xsdt = sdtHeader("XSDT", static_cast<std::uint32_t>(36 + 8 * listed.size()));
    for (std::size_t i = 0; i < listed.size(); ++i) put64(xsdt, 36 + 8 * i, listed[i]);
    memory.place(rsdtAddress, std::move(rsdt));
    memory.place(xsdtAddress, std::move(xsdt));

    std::vector<std::uint8_t> rsdp(36, 0);
    std::memcpy(rsdp.data(), "RSD PTR ", 8);
    std::memcpy(rsdp.data() + 9, "TAMREL", 6);
    // Revision 2 marks the 36-byte form, which carries the XSDT address besides the RSDT one.
    rsdp[15] = 2;
    put32(rsdp, 16, static_cast<std::uint32_t>(rsdtAddress));
    put32(rsdp, 20, 36);
    put64(rsdp, 24, xsdtAddress);
    memory.place(kLaidOutRsdpAddress, std::move(rsdp));
  }
  // Placed last so that raw bytes win over the generated layout; where raw regions overlap, the
  // higher start address wins.
  for (const auto& [address, bytes] : raw) memory.place(address, bytes);
  return memory;
}

// A new region replaces what it overlaps. Placing 0x20 bytes at 0x1040 inside 0x1000-0x1100 leaves
// pieces at 0x1000 and 0x1060 around it. Empty or wrapping regions are dropped silently.
void PhysicalMemory::place(std::uint64_t address, std::vector<std::uint8_t> bytes) {
  if (bytes.empty() || address > UINT64_MAX - bytes.size()) return;
  const std::uint64_t end = address + bytes.size();
  // Cut away what the new region covers, keeping the parts outside it.
  std::map<std::uint64_t, std::vector<std::uint8_t>> keep;
  for (auto it = regions_.begin(); it != regions_.end();) {
    const std::uint64_t s = it->first, e = s + it->second.size();
    if (e <= address || s >= end) {
      ++it;
      continue;
    }
    if (s < address) keep[s] = std::vector<std::uint8_t>(it->second.begin(), it->second.begin() + (address - s));
    if (e > end) keep[end] = std::vector<std::uint8_t>(it->second.begin() + (end - s), it->second.end());
    it = regions_.erase(it);
  }
  for (auto& [s, b] : keep) regions_[s] = std::move(b);
  regions_[address] = std::move(bytes);
}

bool PhysicalMemory::read(std::uint64_t address, std::span<std::uint8_t> out) const {
  if (out.empty()) return true;
  if (address > UINT64_MAX - out.size()) return false;
  // Regions may be adjacent: walk them while the bytes continue.
  std::size_t done = 0;
  // Gathered here first, so `out` is untouched when a gap makes the read fail halfway.
  std::vector<std::uint8_t> buffer(out.size());
  while (done < out.size()) {
    const std::uint64_t at = address + done;
    // The region before the first one starting past `at` is the only one that can contain it.
    auto it = regions_.upper_bound(at);
    if (it == regions_.begin()) return false;
    --it;
    const std::uint64_t s = it->first, e = s + it->second.size();
    if (at >= e) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(e - at, out.size() - done));
    std::memcpy(buffer.data() + done, it->second.data() + (at - s), n);
    done += n;
  }
  std::memcpy(out.data(), buffer.data(), out.size());
  return true;
}

bool PhysicalMemory::search(std::uint64_t start, std::uint64_t length, std::span<const std::uint8_t> pattern,
                            std::uint32_t step, std::uint64_t* found) const {
  if (pattern.empty() || step == 0 || length < pattern.size() || start > UINT64_MAX - length) return false;
  std::vector<std::uint8_t> candidate(pattern.size());
  // Steps count from `start`, and a match must fit within `length`: length 32, step 16 and an
  // 8-byte pattern try offsets 0 and 16. Unreadable candidates are passed over, and the lowest
  // match wins.
  for (std::uint64_t offset = 0; offset + pattern.size() <= length; offset += step) {
    if (read(start + offset, candidate) && std::equal(candidate.begin(), candidate.end(), pattern.begin())) {
      if (found != nullptr) *found = start + offset;
      return true;
    }
  }
  return false;
}

}  // namespace plat::hw
