/*
 * Extracts performance states from raw AML bytes without interpreting the surrounding code. A
 * constructor scans the DSDT and then the SSDTs for a name, decodes the package after each match
 * through a bounds-checked cursor, and stores the result. Package indexes therefore count matches
 * across all these tables in scan order. GetPackage later serves copies from that store, so the
 * tables are not needed after construction.
 */
#include "modules/devicecontrol/processorpower/pss.h"

#include <cstring>
#include <optional>

namespace {

// A bounded cursor over one table; every read checks the table's end.
class AmlCursor {
 public:
  AmlCursor(const std::uint8_t* data, std::size_t length, std::size_t pos) : data_(data), length_(length), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return pos_ < length_ ? length_ - pos_ : 0; }

  // Op byte, PkgLength, then the element count when `withCount`.
  bool skipPackageHeader(std::uint8_t* count) {
    // The top two bits of the byte after the op say how many more length bytes follow. With 0x40
    // there is one, so the element count is at offset 3 and the header takes 4 bytes. The package
    // length itself is not used; only the table's end bounds the reads.
    if (left() < 2) return false;
    const std::size_t extra = data_[pos_ + 1] >> 6;
    if (left() < extra + 3) return false;
    if (count != nullptr) *count = data_[pos_ + extra + 2];
    pos_ += extra + 3;
    return true;
  }

  // Buffer header: op byte and PkgLength; BufferSize follows as an integer.
  bool skipBufferHeader() {
    if (left() < 2) return false;
    const std::size_t extra = data_[pos_ + 1] >> 6;
    if (left() < extra + 2) return false;
    pos_ += extra + 2;
    return true;
  }

  // An empty result means the table ended. An unknown op is different: it yields 0 and leaves the
  // cursor in place, so integers read right after it see the same byte and are 0 too.
  std::optional<std::uint32_t> integer() {
    if (left() < 1) return std::nullopt;
    switch (data_[pos_]) {
      case 0x00: pos_ += 1; return 0u;           // ZeroOp
      case 0x01: pos_ += 1; return 1u;           // OneOp
      case 0xFF: pos_ += 1; return 0xFFFFFFFFu;  // OnesOp
      case 0x0A: return fixed(1);
      case 0x0B: return fixed(2);
      case 0x0C: return fixed(4);
      default: return 0u;  // not understood: value 0, nothing consumed
    }
  }

  std::optional<std::vector<std::uint8_t>> buffer() {
    if (!skipBufferHeader()) return std::nullopt;
    // A size that is not an understood integer comes back as 0 and gives an empty buffer.
    auto size = integer();
    if (!size) return std::nullopt;
    // The stated size may run past the table: keep only what is there.
    const std::size_t n = std::min<std::size_t>(*size, left());
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  std::optional<std::uint32_t> fixed(std::size_t bytes) {
    if (left() < bytes + 1) return std::nullopt;
    std::uint32_t v = 0;
    // Little-endian: the bytes 0B 34 12 give 0x1234.
    for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t(data_[pos_ + 1 + i]) << (8 * i);
    pos_ += bytes + 1;
    return v;
  }

  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t pos_;
};

// Reads six integers in the order they are encoded, so the order of this array must not change. On
// failure the entry may be half filled, and the caller has to discard it.
bool decode(AmlCursor& c, PssEntry& e) {
  if (!c.skipPackageHeader(nullptr)) return false;
  std::uint32_t* fields[] = {&e.coreFrequency, &e.power, &e.transitionLatency, &e.busMasterLatency, &e.control,
                             &e.status};
  for (auto* f : fields) {
    auto v = c.integer();
    if (!v) return false;
    *f = *v;
  }
  return true;
}

bool decode(AmlCursor& c, XpssEntry& e) {
  if (!c.skipPackageHeader(nullptr)) return false;
  std::uint32_t* fields[] = {&e.coreFrequency, &e.power, &e.transitionLatency, &e.busMasterLatency};
  for (auto* f : fields) {
    auto v = c.integer();
    if (!v) return false;
    *f = *v;
  }
  // Buffer sizes are not checked here; the P-state constructors that use an entry verify the
  // lengths they need.
  std::vector<std::uint8_t>* buffers[] = {&e.control, &e.status, &e.controlMask, &e.statusMask};
  for (auto* b : buffers) {
    auto v = c.buffer();
    if (!v) return false;
    *b = std::move(*v);
  }
  return true;
}

// Every object `name` in the table, one package each; an entry cut off by
// the table's end is dropped and ends its package.
template <class Entry>
void scan(const ACPITableRecord& table, const char (&name)[5], std::vector<std::vector<Entry>>& packages) {
  const std::uint8_t* d = table.data.data();
  // The shorter of the stated length and the bytes held is used, so a wrong length field cannot
  // lead past the data.
  const std::size_t length = std::min<std::size_t>(table.length, table.data.size());
  std::size_t i = 0;
  while (i + 5 <= length) {
    // 0x08 is the AML NameOp. Requiring it in front of the four characters skips places that
    // merely refer to the name.
    if (d[i] != 0x08 || std::memcmp(d + i + 1, name, 4) != 0) {
      ++i;
      continue;
    }
    AmlCursor c(d, length, i + 5);
    std::uint8_t count = 0;
    std::vector<Entry> package;
    if (c.skipPackageHeader(&count)) {
      for (std::uint8_t k = 0; k < count; ++k) {
        Entry e;
        if (!decode(c, e)) break;
        package.push_back(std::move(e));
      }
    }
    // A package is stored even when it is empty or its header is cut off, which keeps the indexes
    // equal to the order of the objects found.
    packages.push_back(std::move(package));
    // The search resumes after the decoded bytes and always advances by at least one.
    i = std::max(c.pos(), i + 1);
  }
}

template <class Entry>
void scanAll(const ACPITables& tables, const char (&name)[5], std::vector<std::vector<Entry>>& packages) {
  std::vector<const ACPITableRecord*> list;
  // The DSDT goes first, so its packages get the lowest indexes. A missing DSDT is skipped.
  if (const ACPITableRecord* dsdt = tables.GetTable("DSDT")) list.push_back(dsdt);
  tables.GetTables("SSDT", list);
  for (const ACPITableRecord* t : list) scan(*t, name, packages);
}

}  // namespace

PSS_generic::PSS_generic(const ACPITables& tables) { scanAll(tables, "_PSS", packages); }

// A copy is handed out, so the caller can change it without affecting later calls.
int PSS_generic::GetPackage(const std::uint32_t& index, std::vector<PssEntry>& out) const {
  if (index >= packages.size()) return -1;
  out = packages[index];
  return 0;
}

XPSS_generic::XPSS_generic(const ACPITables& tables) { scanAll(tables, "XPSS", packages); }

int XPSS_generic::GetPackage(const std::uint32_t& index, std::vector<XpssEntry>& out) const {
  if (index >= packages.size()) return -1;
  out = packages[index];
  return 0;
}
