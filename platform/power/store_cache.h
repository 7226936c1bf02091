#pragma once
// Internal: what a process keeps of the power store between calls.
//
// Modules read a value, a default and a text for every property of every
// profile; a store read of its own costs a read transaction each. So each
// process keeps what it read, and knows when that is out of date: every
// write transaction of the store counts itself (meta "changes") and, still
// holding the store lock and before it commits, publishes the new count in
// <power>/changes, a file every process maps. A copy made at count N answers
// for as long as that file still holds N: any later commit was published
// before it landed. A writer that dies before its commit leaves a count the
// store never reaches, so readers go to the store until the next write.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "include/ky_guid.h"
#include "platform/power/store_db.h"

namespace plat::power_detail {

struct GuidHash {
  std::size_t operator()(const GUID& g) const noexcept;
};

// One value index row of a scheme.
struct IndexRow {
  std::uint32_t ac = 0, dc = 0, acDefault = 0, dcDefault = 0;
};
enum class IndexColumn { Ac, Dc, AcDefault, DcDefault };

// A scheme's texts as stored: the text, and its string id when it has one.
struct StoredText {
  std::u16string text;
  std::optional<std::uint32_t> id;
};
struct SchemeTexts {
  StoredText name, description;
};

class StoreCache {
 public:
  explicit StoreCache(const std::filesystem::path& powerDir);
  ~StoreCache();
  StoreCache(const StoreCache&) = delete;
  StoreCache& operator=(const StoreCache&) = delete;

  // The store's count, and the published one set to it. Caller holds the
  // store lock (no write is under way) and the store is made.
  void adopt(Db& db);
  // A write transaction's count, before it commits (caller holds the store
  // lock); false when this process cannot publish it.
  bool publish(std::uint64_t count);

  // Each answers what the store would answer, or nothing when it cannot
  // tell without the store (nothing published: the caller reads the store).
  // A load reads the store through `db`, in one read transaction.
  std::optional<ErrorCode> index(Db& db, const GUID& scheme, const GUID& subgroup, const GUID& setting,
                                 IndexColumn column, std::uint32_t* out);
  std::optional<ErrorCode> schemeTexts(Db& db, const GUID& scheme, SchemeTexts* out);
  std::optional<ErrorCode> catalogRevision(Db& db, std::uint64_t* out);
  // The scheme at `index` in the store's order, as enumerating answers it.
  std::optional<ErrorCode> schemeAt(Db& db, std::uint32_t index, GUID* out);

 private:
  struct Scheme;
  struct Copy;
  std::optional<std::uint64_t> published() const;
  std::shared_ptr<Copy> current(std::uint64_t count);  // null unless made at `count`
  Scheme* readScheme(Db& db, Copy& c, const GUID& scheme, bool withRows);
  bool readAllSchemes(Db& db, Copy& c);
  template <typename Ready, typename Load, typename Answer>
  std::optional<ErrorCode> lookup(Db& db, Ready ready, Load load, Answer answer);

  std::uint64_t* word_ = nullptr;  // the mapped count
  bool writable_ = false;
  std::filesystem::path file_;

  mutable std::shared_mutex lock_;  // guards copy_ (the copy's contents have their own)
  std::shared_ptr<Copy> copy_;
};

// The store's own count of write transactions (0 for a store made before it
// was kept); nothing when it cannot be read.
inline constexpr const char* kChangeCount = "changes";
std::optional<std::uint64_t> storedChangeCount(Db& db);
// The catalog texts' revision (see readCatalogRevision); 0 for a store made
// before it was kept, nothing when it cannot be read.
inline constexpr const char* kCatalogRevision = "catalog_rev";
std::optional<std::uint64_t> storedCatalogRevision(Db& db);
// In a write transaction: counts it and publishes the count.
bool countChange(Db& db, StoreCache& cache);

}  // namespace plat::power_detail
