#include "platform/power/store_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/core/text.h"
#include "platform/power/power_internal.h"

namespace plat::power_detail {
namespace {

// A copy that grows past this many schemes (lookups of schemes that are not
// there count too) starts again.
constexpr std::size_t kMaxSchemes = 65536;
// A caller that has asked for this many schemes one by one goes through
// them all (a start-up, a listing): the next one read brings every scheme.
constexpr std::size_t kReadAllAfter = 8;

std::optional<std::uint64_t> metaNumber(Db& db, const char* key) {
  PreparedStatement st(db, "SELECT value FROM meta WHERE key = ?");
  if (!st.ok()) return std::nullopt;
  st->bind(1, std::string_view(key));
  if (st->step()) return std::strtoull(st->text(0).c_str(), nullptr, 10);
  if (st->failed()) return std::nullopt;
  return 0;
}

std::optional<GUID> guidColumn(const Statement& st, int column) { return parseGuid(st.text(column)); }

StoredText storedText(const Statement& st, int textColumn, int idColumn) {
  StoredText t;
  t.text = st.wide(textColumn);
  if (!st.isNull(idColumn)) t.id = static_cast<std::uint32_t>(st.integer(idColumn));
  return t;
}

}  // namespace

std::size_t GuidHash::operator()(const GUID& g) const noexcept {
  std::uint64_t a, b;
  static_assert(sizeof(GUID) == 16);
  std::memcpy(&a, &g, 8);
  std::memcpy(&b, reinterpret_cast<const unsigned char*>(&g) + 8, 8);
  return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull ^ b);
}

std::optional<std::uint64_t> storedChangeCount(Db& db) { return metaNumber(db, kChangeCount); }
std::optional<std::uint64_t> storedCatalogRevision(Db& db) { return metaNumber(db, kCatalogRevision); }

bool countChange(Db& db, StoreCache& cache) {
  const auto now = storedChangeCount(db);
  return now && metaSet(db, kChangeCount, std::to_string(*now + 1)) && cache.publish(*now + 1);
}

struct StoreCache::Scheme {
  bool exists = false;
  std::optional<SchemeTexts> texts;  // when it exists and they were asked for
  bool rowsLoaded = false;
  std::unordered_map<GUID, IndexRow, GuidHash> rows;
};

// What was read at one count. Its maps fill as calls ask for more.
struct StoreCache::Copy {
  explicit Copy(std::uint64_t c) : count(c) {}
  const std::uint64_t count;
  std::mutex mutex;  // guards everything below
  bool catalogLoaded = false;
  std::optional<std::uint64_t> catalogRevision;
  std::unordered_set<GUID, GuidHash> subgroups;
  std::unordered_map<GUID, GUID, GuidHash> settingSubgroup;
  std::unordered_map<GUID, Scheme, GuidHash> schemes;
  std::size_t readOne = 0;  // schemes read one by one
  bool allRead = false;     // every scheme of the store is in `schemes`
  bool orderLoaded = false;
  std::vector<std::optional<GUID>> order;  // the schemes by position (nothing: a GUID that does not parse)
};

StoreCache::StoreCache(const std::filesystem::path& powerDir) : file_(powerDir / "changes") {}

StoreCache::~StoreCache() {
  if (word_) ::munmap(word_, sizeof *word_);
}

void StoreCache::adopt(Db& db) {
  if (!word_) {
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    writable_ = fd >= 0;
    if (fd < 0) fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size < static_cast<off_t>(sizeof *word_) && writable_ &&
        ::ftruncate(fd, sizeof *word_) != 0)
      writable_ = false;
    if (regular && (st.st_size >= static_cast<off_t>(sizeof *word_) || writable_)) {
      void* p = ::mmap(nullptr, sizeof *word_, PROT_READ | (writable_ ? PROT_WRITE : 0), MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) word_ = static_cast<std::uint64_t*>(p);
    }
    ::close(fd);
    if (!word_) {
      writable_ = false;
      return;
    }
  }
  // No write is under way: the store's count is the one to publish (a new
  // file, or one left ahead by a writer that died before its commit).
  if (const auto now = storedChangeCount(db); now && writable_) std::atomic_ref<std::uint64_t>(*word_).store(*now);
}

bool StoreCache::publish(std::uint64_t count) {
  if (!word_ || !writable_) return false;
  std::atomic_ref<std::uint64_t>(*word_).store(count);
  return true;
}

std::optional<std::uint64_t> StoreCache::published() const {
  if (!word_) return std::nullopt;
  return std::atomic_ref<std::uint64_t>(*word_).load();
}

std::shared_ptr<StoreCache::Copy> StoreCache::current(std::uint64_t count) {
  std::shared_lock lk(lock_);
  if (copy_ && copy_->count == count) return copy_;
  return nullptr;
}

// Finds what `ready` needs in the copy made at the published count, or loads
// it with `load` (in one read transaction, with the store's count) into a
// copy at that count. `answer` runs with the copy's lock held.
template <typename Ready, typename Load, typename Answer>
std::optional<ErrorCode> StoreCache::lookup(Db& db, Ready ready, Load load, Answer answer) {
  const auto seen = published();
  if (!seen) return std::nullopt;
  if (auto copy = current(*seen)) {
    std::lock_guard lk(copy->mutex);
    if (ready(*copy)) return answer(*copy);
  }
  if (!db.ok()) return std::nullopt;
  ReadTransaction snapshot(db);
  const auto count = storedChangeCount(db);
  if (!count) return std::nullopt;
  std::shared_ptr<Copy> copy;
  {
    std::unique_lock lk(lock_);
    if (!copy_ || copy_->count != *count) copy_ = std::make_shared<Copy>(*count);
    copy = copy_;
  }
  std::lock_guard lk(copy->mutex);
  if (!copy->catalogLoaded) {
    copy->catalogRevision = storedCatalogRevision(db);
    if (!copy->catalogRevision) return std::nullopt;
    PreparedStatement groups(db, "SELECT guid FROM subgroups");
    PreparedStatement settings(db, "SELECT guid, subgroup FROM settings");
    if (!groups.ok() || !settings.ok()) return std::nullopt;
    while (groups->step())
      if (auto g = guidColumn(*groups, 0)) copy->subgroups.insert(*g);
    while (settings->step()) {
      auto s = guidColumn(*settings, 0), g = guidColumn(*settings, 1);
      if (s && g) copy->settingSubgroup.emplace(*s, *g);
    }
    if (groups->failed() || settings->failed()) {
      copy->subgroups.clear();
      copy->settingSubgroup.clear();
      return std::nullopt;
    }
    copy->catalogLoaded = true;
  }
  if (!ready(*copy)) {
    if (copy->schemes.size() >= kMaxSchemes) {
      copy->schemes.clear();
      copy->allRead = false;
    }
    if (!load(*copy)) return std::nullopt;
  }
  return answer(*copy);
}

namespace {

IndexRow indexRow(const Statement& st, int first) {
  return IndexRow{static_cast<std::uint32_t>(st.integer(first)), static_cast<std::uint32_t>(st.integer(first + 1)),
                  static_cast<std::uint32_t>(st.integer(first + 2)), static_cast<std::uint32_t>(st.integer(first + 3))};
}

}  // namespace

// The scheme's entry with its existence, texts and (withRows) value rows,
// or nullptr when the store could not be read.
StoreCache::Scheme* StoreCache::readScheme(Db& db, Copy& c, const GUID& scheme, bool withRows) {
  if (c.readOne >= kReadAllAfter && !c.allRead) {
    if (!readAllSchemes(db, c)) return nullptr;
  }
  if (c.allRead) return &c.schemes[scheme];  // one not there is not in the store
  ++c.readOne;
  PreparedStatement st(db, "SELECT name, name_id, description, description_id FROM schemes WHERE guid = ?");
  if (!st.ok()) return nullptr;
  st->bind(1, guidToString(scheme));
  const bool found = st->step();
  if (!found && st->failed()) return nullptr;
  Scheme& entry = c.schemes[scheme];
  entry.exists = found;
  if (found) entry.texts = SchemeTexts{storedText(*st, 0, 1), storedText(*st, 2, 3)};
  if (!found || !withRows) return &entry;
  PreparedStatement rows(db, "SELECT setting, ac, dc, ac_default, dc_default FROM indexes WHERE scheme = ?");
  if (!rows.ok()) return nullptr;
  rows->bind(1, guidToString(scheme));
  entry.rows.clear();
  while (rows->step())
    if (auto g = guidColumn(*rows, 0)) entry.rows[*g] = indexRow(*rows, 1);
  if (rows->failed()) {
    c.schemes.erase(scheme);
    return nullptr;
  }
  entry.rowsLoaded = true;
  return &entry;
}

bool StoreCache::readAllSchemes(Db& db, Copy& c) {
  PreparedStatement heads(db, "SELECT guid, name, name_id, description, description_id FROM schemes");
  PreparedStatement rows(db, "SELECT scheme, setting, ac, dc, ac_default, dc_default FROM indexes");
  if (!heads.ok() || !rows.ok()) return false;
  while (heads->step()) {
    const auto g = guidColumn(*heads, 0);
    if (!g) continue;
    Scheme& entry = c.schemes[*g];
    entry.exists = true;
    entry.texts = SchemeTexts{storedText(*heads, 1, 2), storedText(*heads, 3, 4)};
    entry.rows.clear();
    entry.rowsLoaded = true;
  }
  bool ok = !heads->failed();
  while (ok && rows->step()) {
    const auto scheme = guidColumn(*rows, 0), setting = guidColumn(*rows, 1);
    if (!scheme || !setting) continue;
    auto it = c.schemes.find(*scheme);
    if (it != c.schemes.end() && it->second.exists) it->second.rows[*setting] = indexRow(*rows, 2);
  }
  if (!ok || rows->failed()) {
    c.schemes.clear();
    return false;
  }
  c.allRead = true;
  return true;
}

std::optional<ErrorCode> StoreCache::index(Db& db, const GUID& scheme, const GUID& subgroup, const GUID& setting,
                                           IndexColumn column, std::uint32_t* out) {
  auto ready = [&](Copy& c) {
    auto it = c.schemes.find(scheme);
    if (it == c.schemes.end()) return c.catalogLoaded && c.allRead;
    return c.catalogLoaded && (!it->second.exists || it->second.rowsLoaded);
  };
  auto load = [&](Copy& c) { return readScheme(db, c, scheme, true) != nullptr; };
  auto answer = [&](Copy& c) -> ErrorCode {
    const auto it = c.schemes.find(scheme);
    if (it == c.schemes.end()) return kErrorFileNotFound;
    const Scheme& s = it->second;
    // What the store's query finds no row for: a scheme, subgroup or setting
    // that is not there, or a setting of another subgroup.
    if (!s.exists || !c.subgroups.count(subgroup)) return kErrorFileNotFound;
    const auto owner = c.settingSubgroup.find(setting);
    if (owner == c.settingSubgroup.end() || !(owner->second == subgroup)) return kErrorFileNotFound;
    const auto row = s.rows.find(setting);
    if (row == s.rows.end()) return kErrorFileNotFound;
    switch (column) {
      case IndexColumn::Ac: *out = row->second.ac; break;
      case IndexColumn::Dc: *out = row->second.dc; break;
      case IndexColumn::AcDefault: *out = row->second.acDefault; break;
      case IndexColumn::DcDefault: *out = row->second.dcDefault; break;
    }
    return kErrorSuccess;
  };
  return lookup(db, ready, load, answer);
}

std::optional<ErrorCode> StoreCache::schemeTexts(Db& db, const GUID& scheme, SchemeTexts* out) {
  auto ready = [&](Copy& c) { return c.allRead || c.schemes.count(scheme) != 0; };
  auto load = [&](Copy& c) { return readScheme(db, c, scheme, false) != nullptr; };
  auto answer = [&](Copy& c) -> ErrorCode {
    const auto it = c.schemes.find(scheme);
    if (it == c.schemes.end() || !it->second.exists || !it->second.texts) return kErrorFileNotFound;
    *out = *it->second.texts;
    return kErrorSuccess;
  };
  return lookup(db, ready, load, answer);
}

std::optional<ErrorCode> StoreCache::catalogRevision(Db& db, std::uint64_t* out) {
  auto ready = [](Copy& c) { return c.catalogLoaded; };
  auto load = [](Copy&) { return true; };  // the catalog comes with every copy
  auto answer = [&](Copy& c) -> ErrorCode {
    *out = *c.catalogRevision;
    return kErrorSuccess;
  };
  return lookup(db, ready, load, answer);
}

std::optional<ErrorCode> StoreCache::schemeAt(Db& db, std::uint32_t index, GUID* out) {
  auto ready = [](Copy& c) { return c.orderLoaded; };
  auto load = [&](Copy& c) {
    PreparedStatement st(db, "SELECT guid FROM schemes ORDER BY seq");
    if (!st.ok()) return false;
    c.order.clear();
    while (st->step()) c.order.push_back(guidColumn(*st, 0));
    if (st->failed()) {
      c.order.clear();
      return false;
    }
    c.orderLoaded = true;
    return true;
  };
  auto answer = [&](Copy& c) -> ErrorCode {
    if (index >= c.order.size()) return kErrorNoMoreItems;
    if (!c.order[index]) return kErrorInvalidData;
    *out = *c.order[index];
    return kErrorSuccess;
  };
  return lookup(db, ready, load, answer);
}

}  // namespace plat::power_detail
