// The power-scheme store: schemes, the catalog of subgroups and settings,
// value indexes per scheme, the active scheme. SQLite under root/power.
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <sstream>

#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/power/power_internal.h"
#include "platform/power/resources_dir.h"
#include "platform/power/store_cache.h"
#include "platform/power/string_resources.h"

namespace plat::power {

using namespace power_detail;

namespace {

// Counted in UTF-16 units without the terminator. textFromBuffer() compares against it only after
// cutting the text at its first NUL, so padding behind the terminator does not count.
constexpr std::uint32_t kMaxTextChars = 32767;


// Every statement is IF NOT EXISTS, so ensureStore() can run the whole script on a store that
// already has its tables. GUIDs are kept as the text guidKey() makes, and seq carries the order in
// which enumerate() lists things. A NULL name_id or description_id means that the stored text is
// shown as it is. There are no foreign keys: code that removes a scheme must remove its rows in
// indexes itself. The applied table holds the values last recorded as in effect, which
// broadcastAppliedChanges() compares against.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS schemes(seq INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
                                   name BLOB, description BLOB, name_id INTEGER, description_id INTEGER);
CREATE TABLE IF NOT EXISTS subgroups(seq INTEGER PRIMARY KEY, guid TEXT UNIQUE NOT NULL, name BLOB, description BLOB,
                                     name_id INTEGER, description_id INTEGER);
CREATE TABLE IF NOT EXISTS settings(seq INTEGER PRIMARY KEY, guid TEXT UNIQUE NOT NULL, subgroup TEXT NOT NULL,
                                    name BLOB, description BLOB, units BLOB, vmin INTEGER, vmax INTEGER,
                                    vinc INTEGER, name_id INTEGER, description_id INTEGER);
CREATE TABLE IF NOT EXISTS possible(setting TEXT NOT NULL, idx INTEGER NOT NULL, value INTEGER NOT NULL,
                                    name BLOB, description BLOB, name_id INTEGER, description_id INTEGER,
                                    PRIMARY KEY(setting, idx));
CREATE TABLE IF NOT EXISTS indexes(scheme TEXT NOT NULL, setting TEXT NOT NULL, ac INTEGER NOT NULL,
                                   dc INTEGER NOT NULL, ac_default INTEGER NOT NULL, dc_default INTEGER NOT NULL,
                                   PRIMARY KEY(scheme, setting));
CREATE TABLE IF NOT EXISTS applied(setting TEXT PRIMARY KEY, value INTEGER NOT NULL);
)";

// ---- Catalog ----------------------------------------------------------

// String ids of a text pair in the "power" string tables; 0: none.
struct TextIds {
  // The ids name strings that localized() prefers over the stored text, so both forms travel
  // together from the catalog into the store.
  std::uint32_t name = 0, description = 0;
};
// One choice of a setting that takes a list of values. Its place in the vector is its index, and
// seed() stores that same number as its value.
struct CatValue {
  std::u16string name, description;
  TextIds ids;
};
// A setting takes either a numeric range or a list of named values; parseCatalog() refuses one
// with both or neither. The subgroup is not written on the setting's own line but taken from the
// last subgroup line above it.
struct CatSetting {
  GUID guid{};
  TextIds ids;
  GUID subgroup{};
  std::u16string name, description, units;
  // Starting indexes for each scheme that has no entry of its own in perScheme.
  std::uint32_t acDefault = 0, dcDefault = 0;
  // Needed because the numbers alone cannot tell: a catalog range of 0 to 0 by 1 looks the same as
  // the defaults below.
  bool hasRange = false;
  // seed() stores these even for a setting with a value list. The readers therefore look at the
  // number of possible values first and use the range only when that is 0.
  std::uint32_t vmin = 0, vmax = 0, vinc = 1;
  std::vector<CatValue> values;
  // Scheme GUID, AC index, DC index. When a scheme appears twice for one setting, the later entry
  // wins in seed().
  std::vector<std::tuple<GUID, std::uint32_t, std::uint32_t>> perScheme;
};
struct CatText {
  GUID guid{};
  std::u16string name, description;
  TextIds ids;
};
// The parsed catalog before it reaches the database. The order in the vectors is the order of
// insertion, and so becomes the seq order that callers see when they enumerate.
struct Catalog {
  std::vector<CatText> schemes, subgroups;
  std::vector<CatSetting> settings;
  GUID active{};
};

// Must run on single fields after splitTabs(): an escaped tab is still a backslash and a "t" while
// the line is cut, so it cannot be taken for a separator. Only \n and \t have a meaning of their
// own; any other escaped character stands for itself, so two backslashes give one. A lone
// backslash at the end of the text is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Empty fields are kept, so a record's field count stays exact even when a description is blank:
// "a", tab, tab, "b" gives three fields. An empty line still gives one empty field, so the result
// has at least one element and f[0] is valid for the caller.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    std::size_t t = line.find('\t', start);
    f.push_back(line.substr(start, t == std::string::npos ? std::string::npos : t - start));
    if (t == std::string::npos) break;
    start = t + 1;
  }
  return f;
}

// Plain decimal digits only, with no sign or spaces. The limit of ten characters keeps the sum far
// below the 64-bit limit, and the check after the loop narrows it to 32 bits: 4294967295 passes
// and 4294967296 is refused. On false, out keeps its old value.
bool parseNumber(const std::string& s, std::uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Reads one tab-separated record per line. "range", "value" and "index" lines belong to the last
// setting above them, and a setting to the last subgroup, so the order of lines matters. Checks
// that need the whole file, such as whether a default fits its range, wait until the loop is done.
// On false the catalog may be half filled and must be dropped, as seed() does.
bool parseCatalog(std::istream& in, Catalog& cat, std::string& error) {
  std::string line;
  int lineNo = 0;
  bool haveActive = false;
  // Points into a vector element, which a push_back may move. That holds because each branch that
  // appends a record with ids sets the pointer again afterwards; a new branch that appends to one
  // of those vectors must do the same.
  TextIds* last = nullptr;  // the record that a "texts" line names
  // Returns false so that a caller can set the message and leave in one statement. For the checks
  // after the loop, the line number is that of the last line read.
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(lineNo) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    // getline removes only the line feed, so a file with CRLF endings would otherwise carry a
    // carriage return in the last field and fail its GUID or number parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A '#' starts a comment only in the first column; further on it is ordinary text.
    if (line.empty() || line[0] == '#') continue;
    auto f = splitTabs(line);
    const std::string& kw = f[0];
    // A missing field and a malformed GUID give the same false, and g is left unchanged in both
    // cases.
    auto guidAt = [&](std::size_t i, GUID& g) {
      auto p = i < f.size() ? parseGuid(f[i]) : std::nullopt;
      if (p) g = *p;
      return p.has_value();
    };
    if (kw == "scheme" || kw == "subgroup") {
      CatText t;
      // Four fields counts the keyword itself. An empty description still needs its tab.
      if (f.size() != 4 || !guidAt(1, t.guid)) return fail("expected " + kw + " GUID NAME DESCRIPTION");
      t.name = toUtf16(unescape(f[2]));
      t.description = toUtf16(unescape(f[3]));
      auto& list = kw == "scheme" ? cat.schemes : cat.subgroups;
      list.push_back(std::move(t));
      // Taken after the push_back and from the list itself, since t has been moved from and the
      // append may have relocated the elements.
      last = &list.back().ids;
    } else if (kw == "active") {
      // An active line has no texts of its own, so a "texts" line right after it is refused
      // instead of landing on the record before it.
      last = nullptr;
      if (f.size() != 2 || !guidAt(1, cat.active)) return fail("expected active GUID");
      haveActive = true;
    } else if (kw == "setting") {
      CatSetting s;
      if (cat.subgroups.empty()) return fail("setting before any subgroup");
      if (f.size() != 7 || !guidAt(1, s.guid) || !parseNumber(f[5], s.acDefault) || !parseNumber(f[6], s.dcDefault))
        return fail("expected setting GUID NAME DESCRIPTION UNITS AC DC");
      // Later subgroup lines do not affect this setting, because the GUID is copied here.
      s.subgroup = cat.subgroups.back().guid;
      s.name = toUtf16(unescape(f[2]));
      s.description = toUtf16(unescape(f[3]));
      s.units = toUtf16(unescape(f[4]));
      cat.settings.push_back(std::move(s));
      last = &cat.settings.back().ids;
    } else if (kw == "range") {
      if (cat.settings.empty()) return fail("range before any setting");
      CatSetting& s = cat.settings.back();
      // The numbers go straight into the setting, which is harmless on failure because fail() ends
      // the whole parse. Equal bounds are allowed and leave a single legal value.
      if (f.size() != 4 || !parseNumber(f[1], s.vmin) || !parseNumber(f[2], s.vmax) || !parseNumber(f[3], s.vinc) ||
          s.vmin > s.vmax)
        return fail("expected range MIN MAX INCREMENT");
      s.hasRange = true;
    } else if (kw == "value") {
      if (cat.settings.empty()) return fail("value before any setting");
      if (f.size() != 3) return fail("expected value NAME DESCRIPTION");
      auto& values = cat.settings.back().values;
      values.push_back(CatValue{toUtf16(unescape(f[1])), toUtf16(unescape(f[2])), {}});
      last = &values.back().ids;
    } else if (kw == "texts") {
      TextIds ids;
      // An id of 0 is accepted and means that this half of the pair has none, so a record can have
      // a localized name and a plain description.
      if (!last || f.size() != 3 || !parseNumber(f[1], ids.name) || !parseNumber(f[2], ids.description))
        return fail("expected texts NAME-ID DESCRIPTION-ID after a scheme, subgroup, setting or value");
      *last = ids;
    } else if (kw == "index") {
      if (cat.settings.empty()) return fail("index before any setting");
      GUID g;
      std::uint32_t ac, dc;
      if (f.size() != 4 || !guidAt(1, g) || !parseNumber(f[2], ac) || !parseNumber(f[3], dc))
        return fail("expected index SCHEME AC DC");
      // The indexes are not checked against the range here, since the range or value lines of this
      // setting may still follow.
      cat.settings.back().perScheme.emplace_back(g, ac, dc);
    } else {
      return fail("unknown record '" + kw + "'");
    }
  }
  // Done after the loop because the active line may stand above the scheme lines it refers to.
  if (cat.schemes.empty() || !haveActive) return fail("no schemes or no active scheme");
  bool activeKnown = false;
  for (const auto& s : cat.schemes) activeKnown |= s.guid == cat.active;
  if (!activeKnown) return fail("active scheme is not listed");
  for (const auto& s : cat.settings) {
    // Equal flags mean both or neither: a range plus two values compares true with true, and a
    // bare setting false with false. Both are refused.
    if (s.hasRange == !s.values.empty()) return fail("setting " + guidToString(s.guid) + " needs a range or values");
    // A range includes both ends, so 5 to 100 takes 5 and 100. For a list the index must be below
    // the count, so three values take 0, 1 and 2.
    auto ok = [&](std::uint32_t v) { return s.hasRange ? v >= s.vmin && v <= s.vmax : v < s.values.size(); };
    if (!ok(s.acDefault) || !ok(s.dcDefault)) return fail("default out of range for " + guidToString(s.guid));
    for (const auto& [g, ac, dc] : s.perScheme)
      if (!ok(ac) || !ok(dc)) return fail("index out of range for " + guidToString(s.guid));
  }
  return true;
}

// The catalog is read and checked in full before the transaction starts, so a bad file costs no
// database work. Inside the transaction the order is: objects, then indexes, then the active
// scheme, then the applied values derived from it, and the "seeded" mark last.
ErrorCode seed(Db& db) {
  std::filesystem::path file = res::findResource("power/catalog.txt");
  if (file.empty()) return kErrorFileNotFound;
  std::ifstream in(file);
  Catalog cat;
  std::string error;
  if (!in || !parseCatalog(in, cat, error)) return kErrorInvalidData;
  return inTransaction(db, [&]() -> ErrorCode {
    if (metaGet(db, "seeded")) return kErrorSuccess;  // another process won the race
    // Fills two neighbouring parameters, at and at + 1, so each INSERT that uses it must list
    // name_id directly before description_id.
    auto bindIds = [](Statement& st, int at, const TextIds& ids) {
      if (ids.name) st.bind(at, std::int64_t{ids.name});
      if (ids.description) st.bind(at + 1, std::int64_t{ids.description});
    };
    Statement sch(db, "INSERT INTO schemes(guid, name, description, name_id, description_id) VALUES(?,?,?,?,?)");
    for (const auto& s : cat.schemes) {
      sch.reset();
      sch.bind(1, guidKey(s.guid)).bind(2, std::u16string_view(s.name)).bind(3, std::u16string_view(s.description));
      bindIds(sch, 4, s.ids);
      sch.step();
      if (sch.failed()) return kErrorStoreBusy;
    }
    Statement sub(db, "INSERT INTO subgroups(guid, name, description, name_id, description_id) VALUES(?,?,?,?,?)");
    for (const auto& s : cat.subgroups) {
      sub.reset();
      sub.bind(1, guidKey(s.guid)).bind(2, std::u16string_view(s.name)).bind(3, std::u16string_view(s.description));
      bindIds(sub, 4, s.ids);
      sub.step();
      if (sub.failed()) return kErrorStoreBusy;
    }
    Statement set(db,
                  "INSERT INTO settings(guid, subgroup, name, description, units, vmin, vmax, vinc, name_id, "
                  "description_id) VALUES(?,?,?,?,?,?,?,?,?,?)");
    Statement pos(db,
                  "INSERT INTO possible(setting, idx, value, name, description, name_id, description_id) "
                  "VALUES(?,?,?,?,?,?,?)");
    Statement idx(db,
                  "INSERT INTO indexes(scheme, setting, ac, dc, ac_default, dc_default) VALUES(?,?,?,?,?,?)");
    for (const auto& s : cat.settings) {
      set.reset();
      set.bind(1, guidKey(s.guid)).bind(2, guidKey(s.subgroup)).bind(3, std::u16string_view(s.name));
      set.bind(4, std::u16string_view(s.description)).bind(5, std::u16string_view(s.units));
      // Widened to 64 bits because SQLite integers are signed; the full unsigned range up to
      // 4294967295 then stays positive and survives the cast back on reading.
      set.bind(6, std::int64_t{s.vmin}).bind(7, std::int64_t{s.vmax}).bind(8, std::int64_t{s.vinc});
      bindIds(set, 9, s.ids);
      set.step();
      if (set.failed()) return kErrorStoreBusy;
      for (std::size_t i = 0; i < s.values.size(); ++i) {
        pos.reset();
        // Index and value are both i, so for seeded settings the number stored in indexes picks
        // the same row either way.
        pos.bind(1, guidKey(s.guid)).bind(2, static_cast<std::int64_t>(i)).bind(3, static_cast<std::int64_t>(i));
        pos.bind(4, std::u16string_view(s.values[i].name)).bind(5, std::u16string_view(s.values[i].description));
        bindIds(pos, 6, s.values[i].ids);
        pos.step();
        if (pos.failed()) return kErrorStoreBusy;
      }
      // Every pairing of scheme and setting gets a row, even when the catalog has no index line
      // for it. writeIndex() relies on this: it only updates, and treats a missing row as an
      // error.
      for (const auto& scheme : cat.schemes) {
        // With defaults 2 and 1 and an index entry of 3 and 0 for one scheme, that scheme gets 3
        // and 0 while the others get 2 and 1.
        std::uint32_t ac = s.acDefault, dc = s.dcDefault;
        for (const auto& [g, a, d] : s.perScheme)
          if (g == scheme.guid) ac = a, dc = d;
        idx.reset();
        idx.bind(1, guidKey(scheme.guid)).bind(2, guidKey(s.guid)).bind(3, std::int64_t{ac}).bind(4, std::int64_t{dc});
        // The chosen pair is stored a second time as the scheme's defaults, so a later change of
        // the current index leaves the starting value readable.
        idx.bind(5, std::int64_t{ac}).bind(6, std::int64_t{dc});
        idx.step();
        if (idx.failed()) return kErrorStoreBusy;
      }
    }
    // Must come before the INSERT below, which looks up the active scheme in meta to pick the rows
    // it copies.
    if (!metaSet(db, "active", guidKey(cat.active))) return kErrorStoreBusy;
    // The values in effect on a fresh machine: the active scheme on AC.
    if (!db.exec("INSERT OR REPLACE INTO applied(setting, value) SELECT setting, ac FROM indexes WHERE scheme = "
                 "(SELECT value FROM meta WHERE key = 'active')"))
      return kErrorStoreBusy;
    // Both counts start at a random number, so a store made again (another
    // file) does not repeat the ones of the store it replaces.
    std::random_device rd;
    for (const char* key : {kCatalogRevision, kChangeCount}) {
      // Two random halves make 64 bits, and the shift by one drops the result below 2^63. That
      // leaves ample room for counting up by one per change.
      const std::uint64_t start = (std::uint64_t{rd()} << 32 | rd()) >> 1;
      if (!metaSet(db, key, std::to_string(start))) return kErrorStoreBusy;
    }
    // Written last, since this mark is what makes ensureStore() skip seeding from then on.
    if (!metaSet(db, "seeded", "1")) return kErrorStoreBusy;
    return kErrorSuccess;
  });
}

// ---- Helpers ------------------------------------------------------------

ErrorCode copyText(const std::u16string& text, std::uint8_t* buffer, std::uint32_t* bufferSize) {
  // Follows a two-call pattern: a null buffer asks for the size and succeeds, while a buffer that
  // is too small gets the size with kErrorMoreData and is left untouched. The size is set in each
  // of these cases, so a caller can allocate and call again.
  if (!bufferSize) return kErrorInvalidParameter;
  // In bytes and with the terminator: the text "AC" needs (2 + 1) * 2 = 6.
  std::uint32_t need = static_cast<std::uint32_t>((text.size() + 1) * sizeof(char16_t));
  if (!buffer) {
    *bufferSize = need;
    return kErrorSuccess;
  }
  if (*bufferSize < need) {
    *bufferSize = need;
    return kErrorMoreData;
  }
  // Copied as bytes because the caller's buffer is a byte pointer and need not be aligned for
  // char16_t. The terminator is written separately below.
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  std::memset(buffer + text.size() * sizeof(char16_t), 0, sizeof(char16_t));
  *bufferSize = need;
  return kErrorSuccess;
}

// A catalog text in the caller's languages when it has a string id and a
// table holds it, else the stored text.
std::u16string localized(const Statement& st, int textColumn, int idColumn) {
  // Two cases fall through to the stored text: a NULL id column, and an id for which loadString()
  // finds nothing.
  if (!st.isNull(idColumn))
    if (auto t = res::loadString("power", static_cast<std::uint32_t>(st.integer(idColumn)))) return *t;
  return st.wide(textColumn);
}

// The size is in bytes, so an odd one cannot be UTF-16 and is refused. A null buffer is accepted
// only with size 0 and gives an empty text. Whatever follows the first NUL is dropped: the units
// A, NUL, B give "A". A buffer without any NUL is taken whole.
ErrorCode textFromBuffer(const std::uint8_t* buffer, std::uint32_t size, std::u16string& out) {
  if (size % 2 != 0 || (!buffer && size != 0)) return kErrorInvalidParameter;
  std::size_t n = size / 2;
  out.assign(n, u'\0');
  if (n) std::memcpy(out.data(), buffer, size);
  std::size_t end = out.find(u'\0');
  if (end != std::u16string::npos) out.resize(end);
  if (out.size() > kMaxTextChars) return kErrorInvalidParameter;
  return kErrorSuccess;
}

// False also covers a statement that could not be prepared or run, so it means that no row was
// read, not strictly that none exists.
bool rowExists(Db& db, const char* sql, const std::string& key) {
  PreparedStatement st(db, sql);
  if (!st.ok()) return false;
  st->bind(1, key);
  return st->step();
}

bool schemeExists(Db& db, const GUID& g) { return rowExists(db, "SELECT 1 FROM schemes WHERE guid = ?", guidKey(g)); }

// Which object a (scheme, subgroup, setting) triple names, checked.
enum class Kind { Scheme, Subgroup, Setting };
// Each GUID that is given must exist, even when it does not decide the kind, so a setting read
// with an unknown scheme fails. On success, the pointers that belong to the kind are known to be
// non-null and callers dereference them without a further check. On failure, kind is not set.
ErrorCode resolve(Db& db, const GUID* scheme, const GUID* subgroup, const GUID* setting, Kind& kind) {
  if (setting && !subgroup) return kErrorInvalidParameter;
  if (scheme && !schemeExists(db, *scheme)) return kErrorFileNotFound;
  if (!subgroup) {
    // Reached with all three null, since a setting without a subgroup was refused above.
    if (!scheme) return kErrorInvalidParameter;
    kind = Kind::Scheme;
    return kErrorSuccess;
  }
  if (!rowExists(db, "SELECT 1 FROM subgroups WHERE guid = ?", guidKey(*subgroup))) return kErrorFileNotFound;
  if (!setting) {
    kind = Kind::Subgroup;
    return kErrorSuccess;
  }
  // Looks for the setting under this very subgroup; a setting that exists under another one counts
  // as not found.
  PreparedStatement st(db, "SELECT 1 FROM settings WHERE guid = ? AND subgroup = ?");
  if (!st.ok()) return kErrorFileNotFound;
  st->bind(1, guidKey(*setting)).bind(2, guidKey(*subgroup));
  if (!st->step()) return kErrorFileNotFound;
  kind = Kind::Setting;
  return kErrorSuccess;
}

StoreCache* storeCacheFor(const std::string& powerDir);

// The system root for a store call, and what this process keeps of its
// store. Finding the root is not free and modules make many calls, so each
// thread keeps the last answer for the inputs it came from; the first call
// for a root goes through systemRoot() (which makes root/run).
struct StoreOfRoot {
  // The cache pointer is borrowed from gSeeded, whose entries are never removed, so it stays valid
  // for as long as the process runs.
  std::filesystem::path root, dbFile;
  StoreCache* cache = nullptr;
};
// Answers from the thread's memo when the environment and user are unchanged. Otherwise it works
// out the root, looks for a known store there, and makes one through ensureStore() if there is
// none. The result points into the thread's memo and holds until the next call on the same thread
// that replaces it, so callers copy out what they need at once.
ErrorCode storeOfRoot(const StoreOfRoot*& out) {
  struct Memo {
    unsigned uid = 0;
    std::string tamrelRoot, xdgStateHome, home;
    // Tells an unset variable from one set to the empty string; the kept strings alone would look
    // equal.
    bool set[3] = {false, false, false};
    StoreOfRoot store;
  };
  thread_local std::optional<Memo> memo;
  const char* given = std::getenv("TAMREL_ROOT");
  // An empty TAMREL_ROOT counts as not given, so the user and the two home variables decide then.
  const bool rootGiven = given && *given;
  // With TAMREL_ROOT the user and the other two do not count (asking for
  // the user is a system call).
  const char* env[3] = {given, rootGiven ? nullptr : std::getenv("XDG_STATE_HOME"),
                        rootGiven ? nullptr : std::getenv("HOME")};
  // The 0 stands in for "not asked" and equals the superuser's id. The two are not confused,
  // because same() also compares TAMREL_ROOT, which is non-empty in one case only.
  const unsigned uid = rootGiven ? 0 : geteuid();
  auto same = [&](const Memo& m) {
    const std::string* kept[3] = {&m.tamrelRoot, &m.xdgStateHome, &m.home};
    if (m.uid != uid) return false;
    for (int i = 0; i < 3; ++i)
      if (m.set[i] != (env[i] != nullptr) || (env[i] && *kept[i] != env[i])) return false;
    return true;
  };
  // A relative TAMREL_ROOT depends on the working folder too.
  const bool keepable = !(env[0] && *env[0] && env[0][0] != '/');
  // With a relative root the same inputs can mean another folder after a change of directory, so
  // the memo is passed over even if it would match.
  if (keepable && memo && same(*memo)) {
    out = &memo->store;
    return kErrorSuccess;
  }
  // Only works out the path, so a store this process already knows is found without going through
  // systemRoot().
  std::filesystem::path root = resolveSystemRoot(geteuid(), env[0], env[1], env[2]);
  // The string built here must be the same as the key ensureStore() puts into gSeeded, or the
  // lookup would miss.
  StoreCache* cache = storeCacheFor((root / "power").string());
  if (!cache) {
    root = systemRoot();
    if (ErrorCode rc = ensureStore(root)) return rc;
    // ensureStore() has registered the folder by now, possibly through another thread, so the
    // second lookup fetches the entry that was kept.
    cache = storeCacheFor((root / "power").string());
    if (!cache) return kErrorStoreUnreadable;
  }
  // Filled in only after everything above has succeeded; a failed call leaves no memo of itself
  // and the next one tries again.
  Memo m;
  m.uid = uid;
  std::string* kept[3] = {&m.tamrelRoot, &m.xdgStateHome, &m.home};
  for (int i = 0; i < 3; ++i) {
    m.set[i] = env[i] != nullptr;
    if (env[i]) *kept[i] = env[i];
  }
  m.store = {root, root / "power" / "store.db", cache};
  memo = std::move(m);
  // The answer is stored even when it may not be reused, because out has to point to something
  // that outlives this function.
  if (!keepable) memo->uid = ~0u;  // never matches
  out = &memo->store;
  return kErrorSuccess;
}

// Opens the store for one call.
struct Session {
  // Callers must check rc before they touch db or cache: both are null when the root or store
  // could not be had. With a connection that did not open, db is set but rc still reports the
  // failure.
  ErrorCode rc = kErrorSuccess;
  Db* db = nullptr;
  StoreCache* cache = nullptr;
  Session() {
    const StoreOfRoot* store = nullptr;
    rc = storeOfRoot(store);
    if (rc != kErrorSuccess) return;
    cache = store->cache;
    db = &threadConnection(store->dbFile);
    if (!db->ok()) rc = kErrorStoreUnreadable;
  }
};

// A stored text in the caller's languages, as localized() reads one.
std::u16string localizedText(const StoredText& t) {
  // The counterpart for texts from the cache: here the id is an optional value instead of a NULL
  // column, with the same fallback to the stored text.
  if (t.id)
    if (auto text = res::loadString("power", *t.id)) return *text;
  return t.text;
}

// Serves all three kinds of object. The column name is pasted into the SQL because a column cannot
// be a bound parameter, so it must be one of the fixed names passed by the callers, never outside
// text.
ErrorCode readText(const GUID* scheme, const GUID* subgroup, const GUID* setting, const char* column,
                   std::uint8_t* buffer, std::uint32_t* bufferSize) {
  if (!bufferSize) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  if (scheme && !subgroup && !setting) {
    // A scheme's own text (profile listings read two per profile): one kept
    // statement, and a missing row is the missing scheme.
    const bool name = std::strcmp(column, "name") == 0;
    SchemeTexts kept;
    // An empty result means that the cache has no answer and the query below must give it. A
    // result that is present is final, whether success or an error.
    if (auto rc = s.cache->schemeTexts(*s.db, *scheme, &kept)) {
      if (*rc != kErrorSuccess) return *rc;
      return copyText(localizedText(name ? kept.name : kept.description), buffer, bufferSize);
    }
    PreparedStatement st(*s.db, name ? "SELECT name, name_id FROM schemes WHERE guid = ?"
                                     : "SELECT description, description_id FROM schemes WHERE guid = ?");
    if (!st.ok()) return kErrorStoreUnreadable;
    st->bind(1, guidKey(*scheme));
    // step() is false both at the end of the rows and on an error; failed() separates a busy store
    // from a scheme that does not exist.
    if (!st->step()) return st->failed() ? kErrorStoreBusy : kErrorFileNotFound;
    return copyText(localized(*st, 0, 1), buffer, bufferSize);
  }
  // resolve() and the SELECT are separate statements. The read transaction keeps them on one state
  // of the store, so an object cannot vanish between the check and the read.
  ReadTransaction snapshot(*s.db);
  Kind kind;
  if (ErrorCode rc = resolve(*s.db, scheme, subgroup, setting, kind)) return rc;
  std::string sql = std::string("SELECT ") + column + ", " + column + "_id FROM " +
                    (kind == Kind::Scheme ? "schemes" : kind == Kind::Subgroup ? "subgroups" : "settings") +
                    " WHERE guid = ?";
  PreparedStatement st(*s.db, sql.c_str());
  if (!st.ok()) return kErrorFileNotFound;
  // resolve() succeeded, so the pointer that matches the kind is not null.
  st->bind(1, guidKey(kind == Kind::Scheme ? *scheme : kind == Kind::Subgroup ? *subgroup : *setting));
  if (!st->step()) return kErrorFileNotFound;
  return copyText(localized(*st, 0, 1), buffer, bufferSize);
}

// Reads the number and writes it back plus one, so it must run inside the caller's write
// transaction; otherwise two writers could both store the same next number. False when there is no
// stored revision or the write failed.
bool bumpCatalogRevision(Db& db) {
  const auto now = storedCatalogRevision(db);
  return now && metaSet(db, kCatalogRevision, std::to_string(*now + 1));
}

// The buffer is checked before the store is opened, so bad input costs no lock. After that comes
// the order shared by the functions that change schemes, texts or indexes: session, store lock,
// then transaction.
ErrorCode writeText(const GUID* scheme, const GUID* subgroup, const GUID* setting, const char* column,
                    const std::uint8_t* buffer, std::uint32_t bufferSize) {
  std::u16string text;
  if (ErrorCode rc = textFromBuffer(buffer, bufferSize, text)) return rc;
  Session s;
  if (s.rc) return s.rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  return inStoreTransaction(*s.db, [&]() -> ErrorCode {
    Kind kind;
    if (ErrorCode rc = resolve(*s.db, scheme, subgroup, setting, kind)) return rc;
    // Setting the id to NULL is what makes the new text visible: with the id left in place,
    // localized() would go on preferring the string table over the stored text.
    std::string sql = std::string("UPDATE ") +
                      (kind == Kind::Scheme ? "schemes" : kind == Kind::Subgroup ? "subgroups" : "settings") +
                      " SET " + column + " = ?, " + column + "_id = NULL WHERE guid = ?";
    Statement st(*s.db, sql.c_str());
    st.bind(1, std::u16string_view(text));
    st.bind(2, guidKey(kind == Kind::Scheme ? *scheme : kind == Kind::Subgroup ? *subgroup : *setting));
    st.step();
    if (st.failed()) return kErrorStoreBusy;
    // Scheme texts do not count towards this revision; only the texts of subgroups and settings
    // belong to the catalog it describes.
    if (kind != Kind::Scheme && !bumpCatalogRevision(*s.db)) return kErrorStoreBusy;
    return kErrorSuccess;
  });
}

// When valueCount is not 0 the setting takes a list of values and the three range fields carry no
// meaning.
struct SettingDef {
  std::u16string units;
  std::uint32_t vmin = 0, vmax = 0, vinc = 0;
  std::uint32_t valueCount = 0;
};
// Both GUIDs are required, and the setting must belong to the subgroup. Runs more than one
// statement, so callers hold a transaction around it to get a consistent answer.
ErrorCode settingDef(Db& db, const GUID* subgroup, const GUID* setting, SettingDef& def) {
  if (!subgroup || !setting) return kErrorInvalidParameter;
  Kind kind;
  if (ErrorCode rc = resolve(db, nullptr, subgroup, setting, kind)) return rc;
  PreparedStatement st(db,
                       "SELECT units, vmin, vmax, vinc, (SELECT COUNT(*) FROM possible p WHERE p.setting = s.guid) "
                       "FROM settings s WHERE guid = ?");
  if (!st.ok()) return kErrorFileNotFound;
  st->bind(1, guidKey(*setting));
  if (!st->step()) return kErrorFileNotFound;
  def.units = st->wide(0);
  def.vmin = static_cast<std::uint32_t>(st->integer(1));
  def.vmax = static_cast<std::uint32_t>(st->integer(2));
  def.vinc = static_cast<std::uint32_t>(st->integer(3));
  def.valueCount = static_cast<std::uint32_t>(st->integer(4));
  return kErrorSuccess;
}

// which picks the number: 0 the minimum, 1 the maximum, anything else the increment.
ErrorCode readRange(const GUID* subgroup, const GUID* setting, std::uint32_t* value, int which) {
  if (!value) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  ReadTransaction snapshot(*s.db);
  SettingDef def;
  if (ErrorCode rc = settingDef(*s.db, subgroup, setting, def)) return rc;
  // A setting with named values has no range. Reporting it as not found keeps the placeholder
  // numbers stored for it from reaching the caller.
  if (def.valueCount) return kErrorFileNotFound;
  *value = which == 0 ? def.vmin : which == 1 ? def.vmax : def.vinc;
  return kErrorSuccess;
}

ErrorCode readPossible(const GUID* subgroup, const GUID* setting, std::uint32_t index, const char* column,
                       std::uint8_t* buffer, std::uint32_t* bufferSize) {
  if (!bufferSize) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  ReadTransaction snapshot(*s.db);
  SettingDef def;
  // Called for its checks only; def is not used further. It makes an unknown subgroup or setting
  // fail here, before the index is looked at.
  if (ErrorCode rc = settingDef(*s.db, subgroup, setting, def)) return rc;
  std::string sql =
      std::string("SELECT ") + column + ", " + column + "_id FROM possible WHERE setting = ? AND idx = ?";
  PreparedStatement st(*s.db, sql.c_str());
  if (!st.ok()) return kErrorFileNotFound;
  st->bind(1, guidKey(*setting)).bind(2, std::int64_t{index});
  // An index past the last value ends here, as does any index on a range setting, which has no
  // rows in possible.
  if (!st->step()) return kErrorFileNotFound;
  return copyText(localized(*st, 0, 1), buffer, bufferSize);
}

ErrorCode readIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, const char* column,
                    std::uint32_t* index) {
  // Unlike the text functions, an index needs all three GUIDs, because it exists only for a
  // pairing of scheme and setting and the subgroup is checked as well.
  if (!scheme || !subgroup || !setting || !index) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  // Turns the column name into the cache's own selector. The last case takes every remaining name,
  // so a new column would need its own test here.
  const IndexColumn which = std::strcmp(column, "ac") == 0   ? IndexColumn::Ac
                            : std::strcmp(column, "dc") == 0 ? IndexColumn::Dc
                            : std::strcmp(column, "ac_default") == 0 ? IndexColumn::AcDefault
                                                                      : IndexColumn::DcDefault;
  // The cache answers with success or an error when it can; an empty result sends the read on to
  // the query.
  if (auto rc = s.cache->index(*s.db, *scheme, *subgroup, *setting, which, index)) return *rc;
  // One statement (reads come per property of every profile): a scheme,
  // subgroup or setting that is not there, or a setting of another
  // subgroup, is no row.
  std::string sql = std::string("SELECT i.") + column +
                    " FROM indexes i WHERE i.scheme = ?1 AND i.setting = ?2"
                    " AND EXISTS(SELECT 1 FROM schemes WHERE guid = ?1)"
                    " AND EXISTS(SELECT 1 FROM subgroups WHERE guid = ?3)"
                    " AND EXISTS(SELECT 1 FROM settings WHERE guid = ?2 AND subgroup = ?3)";
  PreparedStatement st(*s.db, sql.c_str());
  if (!st.ok()) return kErrorFileNotFound;
  // The parameters are numbered, so each is bound once although it appears several times. Note the
  // order: 2 is the setting and 3 the subgroup, not the order of this function's arguments.
  st->bind(1, guidKey(*scheme)).bind(2, guidKey(*setting)).bind(3, guidKey(*subgroup));
  if (!st->step()) return kErrorFileNotFound;
  *index = static_cast<std::uint32_t>(st->integer(0));
  return kErrorSuccess;
}

// Checks the new index against the setting inside the same transaction that stores it, so the
// definition cannot change in between. One function serves current and default columns, and both
// are held to the same limits.
ErrorCode writeIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, const char* column,
                     std::uint32_t index) {
  if (!scheme || !subgroup || !setting) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  return inStoreTransaction(*s.db, [&]() -> ErrorCode {
    Kind kind;
    if (ErrorCode rc = resolve(*s.db, scheme, subgroup, setting, kind)) return rc;
    SettingDef def;
    if (ErrorCode rc = settingDef(*s.db, subgroup, setting, def)) return rc;
    // With three possible values, 2 is accepted and 3 refused. With a range of 5 to 100, both 5
    // and 100 are accepted and 4 is not. The increment plays no part in this check.
    bool valid = def.valueCount ? index < def.valueCount : index >= def.vmin && index <= def.vmax;
    if (!valid) return kErrorInvalidParameter;
    std::string sql = std::string("UPDATE indexes SET ") + column + " = ? WHERE scheme = ? AND setting = ?";
    Statement st(*s.db, sql.c_str());
    st.bind(1, std::int64_t{index}).bind(2, guidKey(*scheme)).bind(3, guidKey(*setting));
    st.step();
    if (st.failed()) return kErrorStoreBusy;
    // SQLite counts a matched row even when the value stays the same, so writing the current index
    // again succeeds. No change means that the scheme has no row for this setting.
    return sqlite3_changes(s.db->handle()) == 1 ? kErrorSuccess : kErrorFileNotFound;
  });
}

// Builds a random version 4 GUID from sixteen bytes, each taken from the low eight bits of one
// draw.
GUID randomGuid() {
  std::random_device rd;
  GUID g;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant
  // The first eight bytes are joined high byte first, so 0x12, 0x34, 0x56, 0x78 give 0x12345678 on
  // any machine. That puts the version bits of b[6] at the top of Data3.
  g.Data1 = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  g.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

std::mutex gSeededMutex;  // guards gSeeded
// The power folders whose store this process has seen made, with what it
// keeps of each (kept for the process's life: readers hold on to them).
std::map<std::string, std::unique_ptr<StoreCache>> gSeeded;

// Returns null for a folder this process has not set up yet. The pointer may be used after the
// lock is released: entries are never erased, and the object behind the unique_ptr does not move
// when the map grows.
StoreCache* storeCacheFor(const std::string& powerDir) {
  std::lock_guard lk(gSeededMutex);
  auto it = gSeeded.find(powerDir);
  return it == gSeeded.end() ? nullptr : it->second.get();
}

}  // namespace

}  // namespace plat::power

namespace plat::power_detail {

// The one text form in which GUIDs are stored and looked up. SQL compares these as strings, so a
// key built in another way would miss its row.
std::string guidKey(const GUID& g) { return guidToString(g); }

std::filesystem::path powerDir() { return systemRoot() / "power"; }
std::filesystem::path powerDbPath() { return powerDir() / "store.db"; }

// A missing key and a failed read both give nullopt, so callers cannot tell the two apart by the
// result.
std::optional<std::string> metaGet(Db& db, const std::string& key) {
  PreparedStatement st(db, "SELECT value FROM meta WHERE key = ?");
  if (!st.ok()) return std::nullopt;
  st->bind(1, key);
  if (!st->step()) return std::nullopt;
  return st->text(0);
}

// Replaces an existing value. A caller that must change meta together with other tables has to
// call it inside its own transaction.
bool metaSet(Db& db, const std::string& key, const std::string& value) {
  Statement st(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  st.bind(1, key).bind(2, value);
  st.step();
  return !st.failed();
}

ErrorCode ensureStore() { return ensureStore(systemRoot()); }

// Brings the store under the given root into being and registers its cache. The first check makes
// repeated calls cheap; after it come the lock, the tables, the first fill and the entry in
// gSeeded. Each step can run again on a finished store, so two threads or processes arriving
// together do no harm to each other's work.
ErrorCode ensureStore(const std::filesystem::path& systemRootFolder) {
  const std::string dir = (systemRootFolder / "power").string();
  if (power::storeCacheFor(dir)) return kErrorSuccess;
  // Taken before the database is opened, so tables and first contents are made by one holder of
  // the lock at a time.
  StoreLock lock(systemRootFolder / "power");
  if (!lock.ok()) return kErrorAccessDenied;
  Db db(systemRootFolder / "power" / "store.db");
  if (!db.ok()) return kErrorStoreUnreadable;
  if (!db.exec(power::kSchema)) return kErrorStoreUnreadable;
  // An existing store, made earlier or by another process, keeps its contents.
  if (!metaGet(db, "seeded")) {
    if (ErrorCode rc = power::seed(db)) return rc;
  }
  auto cache = std::make_unique<StoreCache>(systemRootFolder / "power");
  cache->adopt(db);
  // Taken only now, for the map alone. storeCacheFor() locks the same mutex, which is not
  // recursive, so it must not be called while this lock is held.
  std::lock_guard lk(power::gSeededMutex);
  power::gSeeded.emplace(dir, std::move(cache));  // a second thread's stays
  return kErrorSuccess;
}

// Wraps a change of the store so that the caches learn of it: the body runs first, and only if it
// succeeds is the change counted, within the same transaction. Code that changes what the cache
// keeps should go through here, not through inTransaction() directly. If the folder has no
// registered cache the call ends with kErrorStoreBusy.
ErrorCode inStoreTransaction(Db& db, const std::function<ErrorCode()>& body) {
  StoreCache* cache = power::storeCacheFor(db.file().parent_path().string());
  return inTransaction(db, [&]() -> ErrorCode {
    if (ErrorCode rc = body()) return rc;
    // Published before the commit, so no reader keeps what this changes.
    return cache && countChange(db, *cache) ? kErrorSuccess : kErrorStoreBusy;
  });
}

// The index of the active scheme for the present power source. Each source other than Ac reads the
// DC column. Nothing is returned when no active scheme is stored or it has no row for this
// setting.
std::optional<std::uint32_t> effectiveValue(Db& db, const GUID& setting) {
  auto active = metaGet(db, "active");
  if (!active) return std::nullopt;
  bool dc = sourceOf(currentSupply(db)) != power::PowerSource::Ac;
  Statement st(db, dc ? "SELECT dc FROM indexes WHERE scheme = ? AND setting = ?"
                      : "SELECT ac FROM indexes WHERE scheme = ? AND setting = ?");
  // The active value is already in the stored key form, so it is bound as it is while the setting
  // goes through guidKey().
  st.bind(1, *active).bind(2, guidKey(setting));
  if (!st.step()) return std::nullopt;
  return static_cast<std::uint32_t>(st.integer(0));
}

// Compares what should be in effect now with what the applied table last recorded, records the
// differences and sends one message for each. If applied holds 600 and the active scheme now says
// 300, a message with 300 goes out; a setting still at 600 sends nothing. A second call without a
// change in between is therefore silent.
void broadcastAppliedChanges(Db& db) {
  auto active = metaGet(db, "active");
  if (!active) return;
  bool dc = sourceOf(currentSupply(db)) != power::PowerSource::Ac;
  // Collected in full first, so that the SELECT is finished when its block ends, before the
  // applied table it reads from is written.
  std::vector<std::pair<std::string, std::uint32_t>> changed;
  {
    Statement st(db, dc ? "SELECT i.setting, i.dc, a.value FROM indexes i LEFT JOIN applied a ON a.setting = "
                          "i.setting JOIN settings s ON s.guid = i.setting WHERE i.scheme = ? ORDER BY s.seq"
                        : "SELECT i.setting, i.ac, a.value FROM indexes i LEFT JOIN applied a ON a.setting = "
                          "i.setting JOIN settings s ON s.guid = i.setting WHERE i.scheme = ? ORDER BY s.seq");
    st.bind(1, *active);
    while (st.step()) {
      std::uint32_t now = static_cast<std::uint32_t>(st.integer(1));
      // The NULL test comes first: a setting without an applied row must count as changed, yet its
      // NULL read as a number could pass for a real value of 0.
      if (st.isNull(2) || static_cast<std::uint32_t>(st.integer(2)) != now) changed.emplace_back(st.text(0), now);
    }
  }
  // Leaves before the transaction, so a call that finds nothing new does not count as a change of
  // the store.
  if (changed.empty()) return;
  inStoreTransaction(db, [&]() -> ErrorCode {
    Statement up(db, "INSERT OR REPLACE INTO applied(setting, value) VALUES(?, ?)");
    for (const auto& [g, v] : changed) {
      up.reset();
      up.bind(1, g).bind(2, std::int64_t{v});
      up.step();
    }
    return kErrorSuccess;
  });
  // Sent in the order of the query above, which follows the settings' place in the catalog.
  for (const auto& [g, v] : changed)
    if (auto guid = parseGuid(g)) broadcast(kPowerTopic, settingMessage(*guid, v));
}

ChannelMessage settingMessage(const GUID& setting, std::uint32_t value) {
  ChannelMessage m;
  m.magic = kChannelMagic;
  m.eventType = power::kPbtPowerSettingChange;
  m.setting = setting;
  // The length tells a receiver how many bytes of data count: 4 here and 16 in the GUID form
  // below. The number is copied in the machine's own byte order.
  m.dataLength = 4;
  std::memcpy(m.data, &value, 4);
  return m;
}

// The form for settings whose value is itself a GUID; setActiveScheme() uses it to announce the
// new scheme.
ChannelMessage settingMessage(const GUID& setting, const GUID& value) {
  ChannelMessage m;
  m.magic = kChannelMagic;
  m.eventType = power::kPbtPowerSettingChange;
  m.setting = setting;
  m.dataLength = 16;
  std::memcpy(m.data, &value, 16);
  return m;
}

// For events that carry no setting and no data.
ChannelMessage eventMessage(std::uint32_t eventType) {
  ChannelMessage m;
  m.magic = kChannelMagic;
  m.eventType = eventType;
  return m;
}

}  // namespace plat::power_detail

namespace plat::power {

ErrorCode enumerate(const GUID* scheme, const GUID* subgroup, Access access, std::uint32_t index,
                    std::uint8_t* buffer, std::uint32_t* bufferSize) {
  // Callers count index up from 0 until kErrorNoMoreItems. The scheme and subgroup needed depend
  // on what is listed: none for schemes, a scheme for subgroups, both for settings.
  if (!bufferSize) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  // Differs from copyText(): a null buffer gives kErrorMoreData here, not success, though the
  // needed size is set in the same way.
  auto deliver = [&](const GUID& g) {
    if (!buffer || *bufferSize < sizeof(GUID)) {
      *bufferSize = sizeof(GUID);
      return kErrorMoreData;
    }
    std::memcpy(buffer, &g, sizeof(GUID));
    *bufferSize = sizeof(GUID);
    return kErrorSuccess;
  };
  // Listing every scheme by index asks once per scheme: the kept order
  // answers without a query that skips `index` rows.
  if (access == Access::Scheme) {
    GUID g;
    // An empty result means that the cache cannot answer, and the query for schemes below takes
    // over.
    if (auto rc = s.cache->schemeAt(*s.db, index, &g)) return *rc != kErrorSuccess ? *rc : deliver(g);
  }
  ReadTransaction snapshot(*s.db);
  std::unique_ptr<Statement> st;
  switch (access) {
    case Access::Scheme:
      st = std::make_unique<Statement>(*s.db, "SELECT guid FROM schemes ORDER BY seq LIMIT 1 OFFSET ?");
      st->bind(1, std::int64_t{index});
      break;
    case Access::Subgroup:
      if (!scheme) return kErrorInvalidParameter;
      // The scheme is only checked for existence. The catalog is shared, so each scheme lists the
      // same subgroups.
      if (!schemeExists(*s.db, *scheme)) return kErrorFileNotFound;
      st = std::make_unique<Statement>(*s.db, "SELECT guid FROM subgroups ORDER BY seq LIMIT 1 OFFSET ?");
      st->bind(1, std::int64_t{index});
      break;
    case Access::Setting: {
      if (!scheme || !subgroup) return kErrorInvalidParameter;
      Kind kind;
      // Checks the scheme and the subgroup together. An unknown subgroup is then reported as not
      // found, instead of looking like one without settings.
      if (ErrorCode rc = resolve(*s.db, scheme, subgroup, nullptr, kind)) return rc;
      st = std::make_unique<Statement>(*s.db,
                                       "SELECT guid FROM settings WHERE subgroup = ? ORDER BY seq LIMIT 1 OFFSET ?");
      st->bind(1, guidKey(*subgroup)).bind(2, std::int64_t{index});
      break;
    }
    default:
      return kErrorInvalidParameter;
  }
  // No row without a failure means that the index is past the end, which is how a caller's loop
  // stops.
  if (!st->step()) return st->failed() ? kErrorStoreBusy : kErrorNoMoreItems;
  auto g = parseGuid(st->text(0));
  if (!g) return kErrorInvalidData;
  return deliver(*g);
}

ErrorCode readFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint8_t* buffer,
                           std::uint32_t* bufferSize) {
  return readText(scheme, subgroup, setting, "name", buffer, bufferSize);
}
ErrorCode readDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint8_t* buffer,
                          std::uint32_t* bufferSize) {
  return readText(scheme, subgroup, setting, "description", buffer, bufferSize);
}
ErrorCode writeFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting,
                            const std::uint8_t* buffer, std::uint32_t bufferSize) {
  return writeText(scheme, subgroup, setting, "name", buffer, bufferSize);
}
ErrorCode writeDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting,
                           const std::uint8_t* buffer, std::uint32_t bufferSize) {
  return writeText(scheme, subgroup, setting, "description", buffer, bufferSize);
}

ErrorCode readSchemeTexts(const GUID& scheme, std::u16string* name, std::u16string* description) {
  if (!name || !description) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  SchemeTexts kept;
  // As in readText(), only an empty result goes on to the query.
  if (auto rc = s.cache->schemeTexts(*s.db, scheme, &kept)) {
    if (*rc != kErrorSuccess) return *rc;
    *name = localizedText(kept.name);
    *description = localizedText(kept.description);
    return kErrorSuccess;
  }
  // Both texts and their ids come from one row in one statement, so the name and the description
  // belong to the same state.
  PreparedStatement st(*s.db, "SELECT name, name_id, description, description_id FROM schemes WHERE guid = ?");
  if (!st.ok()) return kErrorStoreUnreadable;
  st->bind(1, guidKey(scheme));
  if (!st->step()) return st->failed() ? kErrorStoreBusy : kErrorFileNotFound;
  *name = localized(*st, 0, 1);
  *description = localized(*st, 2, 3);
  return kErrorSuccess;
}

// The number moves when writeText() changes a subgroup's or setting's text. It starts at a random
// value, so compare it for equality with one read earlier and read nothing into its size.
ErrorCode readCatalogRevision(std::uint64_t* revision) {
  if (!revision) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  if (auto rc = s.cache->catalogRevision(*s.db, revision)) return *rc;
  const auto now = storedCatalogRevision(*s.db);
  if (!now) return kErrorStoreBusy;
  *revision = *now;
  return kErrorSuccess;
}

ErrorCode readValueUnitsSpecifier(const GUID* subgroup, const GUID* setting, std::uint8_t* buffer,
                                  std::uint32_t* bufferSize) {
  if (!bufferSize) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  ReadTransaction snapshot(*s.db);
  SettingDef def;
  if (ErrorCode rc = settingDef(*s.db, subgroup, setting, def)) return rc;
  // The units have no string id in the schema, so the stored text is returned without a lookup in
  // the string tables.
  return copyText(def.units, buffer, bufferSize);
}

ErrorCode readValueMin(const GUID* subgroup, const GUID* setting, std::uint32_t* value) {
  return readRange(subgroup, setting, value, 0);
}
ErrorCode readValueMax(const GUID* subgroup, const GUID* setting, std::uint32_t* value) {
  return readRange(subgroup, setting, value, 1);
}
ErrorCode readValueIncrement(const GUID* subgroup, const GUID* setting, std::uint32_t* value) {
  return readRange(subgroup, setting, value, 2);
}

ErrorCode readPossibleFriendlyName(const GUID* subgroup, const GUID* setting, std::uint32_t index,
                                   std::uint8_t* buffer, std::uint32_t* bufferSize) {
  return readPossible(subgroup, setting, index, "name", buffer, bufferSize);
}
ErrorCode readPossibleDescription(const GUID* subgroup, const GUID* setting, std::uint32_t index,
                                  std::uint8_t* buffer, std::uint32_t* bufferSize) {
  return readPossible(subgroup, setting, index, "description", buffer, bufferSize);
}

ErrorCode readPossibleValue(const GUID* subgroup, const GUID* setting, std::uint32_t* type, std::uint32_t index,
                            std::uint8_t* buffer, std::uint32_t* bufferSize) {
  if (!bufferSize) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  ReadTransaction snapshot(*s.db);
  SettingDef def;
  if (ErrorCode rc = settingDef(*s.db, subgroup, setting, def)) return rc;
  PreparedStatement st(*s.db, "SELECT value FROM possible WHERE setting = ? AND idx = ?");
  if (!st.ok()) return kErrorFileNotFound;
  st->bind(1, guidKey(*setting)).bind(2, std::int64_t{index});
  if (!st->step()) return kErrorFileNotFound;
  std::uint32_t v = static_cast<std::uint32_t>(st->integer(0));
  // Set before the buffer is looked at, so a call that only asks for the size learns the type as
  // well.
  if (type) *type = 4;  // a DWORD
  if (!buffer) {
    *bufferSize = 4;
    return kErrorSuccess;
  }
  if (*bufferSize < 4) {
    *bufferSize = 4;
    return kErrorMoreData;
  }
  std::memcpy(buffer, &v, 4);
  *bufferSize = 4;
  return kErrorSuccess;
}

// Gives 0 for a setting with a range, which tells a caller to use the minimum, maximum and
// increment instead.
ErrorCode possibleValueCount(const GUID* subgroup, const GUID* setting, std::uint32_t* count) {
  if (!count) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  ReadTransaction snapshot(*s.db);
  SettingDef def;
  if (ErrorCode rc = settingDef(*s.db, subgroup, setting, def)) return rc;
  *count = def.valueCount;
  return kErrorSuccess;
}

ErrorCode readACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index) {
  return readIndex(scheme, subgroup, setting, "ac", index);
}
ErrorCode readDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index) {
  return readIndex(scheme, subgroup, setting, "dc", index);
}
ErrorCode readACDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index) {
  return readIndex(scheme, subgroup, setting, "ac_default", index);
}
ErrorCode readDCDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index) {
  return readIndex(scheme, subgroup, setting, "dc_default", index);
}
ErrorCode writeACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index) {
  return writeIndex(scheme, subgroup, setting, "ac", index);
}
ErrorCode writeDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index) {
  return writeIndex(scheme, subgroup, setting, "dc", index);
}
ErrorCode writeACDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index) {
  return writeIndex(scheme, subgroup, setting, "ac_default", index);
}
ErrorCode writeDCDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index) {
  return writeIndex(scheme, subgroup, setting, "dc_default", index);
}

// Copies a scheme with its texts and all its indexes under a new GUID. A null GUID in destination
// asks for a random one; any other is used as given and must not exist yet.
ErrorCode duplicateScheme(const GUID& source, GUID* destination) {
  if (!destination) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  GUID dest = isNullGuid(*destination) ? randomGuid() : *destination;
  ErrorCode rc = inStoreTransaction(*s.db, [&]() -> ErrorCode {
    if (!schemeExists(*s.db, source)) return kErrorFileNotFound;
    if (schemeExists(*s.db, dest)) return kErrorAlreadyExists;
    // The string ids are copied with the texts, so the copy shows the same localized name as its
    // source until writeText() gives it one of its own.
    Statement a(*s.db,
                "INSERT INTO schemes(guid, name, description, name_id, description_id) "
                "SELECT ?, name, description, name_id, description_id FROM schemes WHERE guid = ?");
    a.bind(1, guidKey(dest)).bind(2, guidKey(source));
    a.step();
    // Takes the source's current and default columns separately, so the copy's defaults are the
    // source's defaults and not its present values.
    Statement b(*s.db, "INSERT INTO indexes(scheme, setting, ac, dc, ac_default, dc_default) "
                       "SELECT ?, setting, ac, dc, ac_default, dc_default FROM indexes WHERE scheme = ?");
    b.bind(1, guidKey(dest)).bind(2, guidKey(source));
    b.step();
    return a.failed() || b.failed() ? kErrorStoreBusy : kErrorSuccess;
  });
  // Written only on success, so a failed call leaves the caller's GUID as it was.
  if (rc == kErrorSuccess) *destination = dest;
  return rc;
}

ErrorCode deleteScheme(const GUID& scheme) {
  Session s;
  if (s.rc) return s.rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  return inStoreTransaction(*s.db, [&]() -> ErrorCode {
    if (!schemeExists(*s.db, scheme)) return kErrorFileNotFound;
    // The active scheme cannot be deleted, which keeps the "active" entry pointing at a scheme
    // that exists. The test is inside the transaction, so the scheme cannot become active between
    // test and delete.
    if (metaGet(*s.db, "active") == guidKey(scheme)) return kErrorAccessDenied;
    Statement a(*s.db, "DELETE FROM schemes WHERE guid = ?");
    a.bind(1, guidKey(scheme));
    a.step();
    // The schema does not link the tables, so the indexes have to be removed here or they would
    // remain without a scheme.
    Statement b(*s.db, "DELETE FROM indexes WHERE scheme = ?");
    b.bind(1, guidKey(scheme));
    b.step();
    return a.failed() || b.failed() ? kErrorStoreBusy : kErrorSuccess;
  });
}

// Gives target the stated texts and a copy of source's indexes, then lays the given values over
// them, all in one transaction. The target is created if it does not exist. Values that do not fit
// are skipped and reported through refused, and do not stop the rest.
ErrorCode replaceScheme(const GUID& target, const GUID& source, std::u16string_view name,
                        std::u16string_view description, const std::vector<SchemeValue>& values,
                        std::vector<std::size_t>* refused) {
  Session s;
  if (s.rc) return s.rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  std::vector<std::size_t> skipped;
  ErrorCode rc = inStoreTransaction(*s.db, [&]() -> ErrorCode {
    if (!schemeExists(*s.db, source)) return kErrorFileNotFound;
    // Read before anything changes: the source may be the target itself.
    std::vector<std::array<std::int64_t, 4>> rows;
    std::vector<std::string> settings;
    {
      Statement q(*s.db, "SELECT setting, ac, dc, ac_default, dc_default FROM indexes WHERE scheme = ?");
      q.bind(1, guidKey(source));
      while (q.step()) {
        settings.push_back(q.text(0));
        rows.push_back({q.integer(1), q.integer(2), q.integer(3), q.integer(4)});
      }
      // The loop also ends when a read fails; going on then would replace the target's indexes
      // with only part of the source's.
      if (q.failed()) return kErrorStoreBusy;
    }
    // An existing target is updated in place and keeps its seq, and so its position in listings. A
    // new one is added at the end.
    const bool existed = schemeExists(*s.db, target);
    Statement head(*s.db, existed ? "UPDATE schemes SET name = ?, description = ?, name_id = NULL, "
                                    "description_id = NULL WHERE guid = ?"
                                  : "INSERT INTO schemes(name, description, guid) VALUES(?, ?, ?)");
    // Both statements are written to take name, description and GUID in this order, so one set of
    // binds serves either.
    head.bind(1, name).bind(2, description).bind(3, guidKey(target));
    head.step();
    // From here on a source that equals the target has no rows left in the table; the copies below
    // come from the vectors.
    Statement clear(*s.db, "DELETE FROM indexes WHERE scheme = ?");
    clear.bind(1, guidKey(target));
    clear.step();
    if (head.failed() || clear.failed()) return kErrorStoreBusy;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      Statement ins(*s.db, "INSERT INTO indexes(scheme, setting, ac, dc, ac_default, dc_default) "
                           "VALUES(?, ?, ?, ?, ?, ?)");
      ins.bind(1, guidKey(target)).bind(2, std::string_view(settings[i]));
      // Columns 0 to 3 of the saved row go to parameters 3 to 6, in the order in which the query
      // read them.
      for (int c = 0; c < 4; ++c) ins.bind(3 + c, rows[i][static_cast<std::size_t>(c)]);
      ins.step();
      if (ins.failed()) return kErrorStoreBusy;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const SchemeValue& v = values[i];
      SettingDef def;
      // Holds def by reference, so it must be called only after settingDef() has filled it. The
      // order of the || tests below ensures that.
      const auto fits = [&](std::uint32_t x) {
        return def.valueCount ? x < def.valueCount : x >= def.vmin && x <= def.vmax;
      };
      if (settingDef(*s.db, &v.subgroup, &v.setting, def) != kErrorSuccess || !fits(v.ac) || !fits(v.dc)) {
        // Records the position in values, not the setting: if the second of three entries is out
        // of range, refused becomes {1} and the other two are applied.
        skipped.push_back(i);
        continue;
      }
      // Only the current indexes are overlaid; the defaults stay as copied from the source.
      Statement st(*s.db, "UPDATE indexes SET ac = ?, dc = ? WHERE scheme = ? AND setting = ?");
      st.bind(1, std::int64_t{v.ac}).bind(2, std::int64_t{v.dc}).bind(3, guidKey(target)).bind(4, guidKey(v.setting));
      st.step();
      if (st.failed()) return kErrorStoreBusy;
      // No row changed means that the source had no entry for this setting, so there was nothing
      // to lay the value over.
      if (sqlite3_changes(s.db->handle()) != 1) skipped.push_back(i);
    }
    return kErrorSuccess;
  });
  // Handed over only on success; after a failure the caller's list is untouched.
  if (rc == kErrorSuccess && refused) *refused = std::move(skipped);
  return rc;
}

ErrorCode getActiveScheme(GUID* scheme) {
  if (!scheme) return kErrorInvalidParameter;
  Session s;
  if (s.rc) return s.rc;
  auto active = metaGet(*s.db, "active");
  // A missing entry and one that does not parse as a GUID lead to the same not-found answer.
  auto g = active ? parseGuid(*active) : std::nullopt;
  if (!g) return kErrorFileNotFound;
  *scheme = *g;
  return kErrorSuccess;
}

// Stores the new active scheme, then announces it and the settings whose effective values differ
// as a result.
ErrorCode setActiveScheme(const GUID& scheme) {
  Session s;
  if (s.rc) return s.rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  ErrorCode rc = inStoreTransaction(*s.db, [&]() -> ErrorCode {
    if (!schemeExists(*s.db, scheme)) return kErrorFileNotFound;
    return metaSet(*s.db, "active", guidKey(scheme)) ? kErrorSuccess : kErrorStoreBusy;
  });
  if (rc != kErrorSuccess) return rc;
  // Still under the lock: every subscriber sees the changes in one order.
  broadcast(kPowerTopic, settingMessage(kActivePowerScheme, scheme));
  // Must follow the transaction above, since it reads the active scheme back from the store to
  // find the new values. Subscribers thus hear of the scheme first and of its settings after.
  broadcastAppliedChanges(*s.db);
  return kErrorSuccess;
}

// Asks for one index after another; the first answer that is not success ends the list.
std::vector<GUID> listSchemes() {
  std::vector<GUID> out;
  for (std::uint32_t i = 0;; ++i) {
    GUID g;
    // Set afresh for each call because enumerate() writes to it.
    std::uint32_t size = sizeof g;
    if (enumerate(nullptr, nullptr, Access::Scheme, i, reinterpret_cast<std::uint8_t*>(&g), &size) != kErrorSuccess)
      break;
    out.push_back(g);
  }
  return out;
}

namespace {
// Fetches a text through the public two-call functions: first the size with a null buffer, then
// the text. The terminator is taken off again, so the result holds the characters alone.
std::optional<std::u16string> readWhole(const GUID& scheme, bool name) {
  std::uint32_t size = 0;
  auto fn = name ? readFriendlyName : readDescription;
  if (fn(&scheme, nullptr, nullptr, nullptr, &size) != kErrorSuccess) return std::nullopt;
  std::vector<std::uint8_t> buf(size);
  ErrorCode rc;
  // Another process may lengthen the text between the two calls.
  while ((rc = fn(&scheme, nullptr, nullptr, buf.data(), &size)) == kErrorMoreData) buf.resize(size);
  if (rc != kErrorSuccess) return std::nullopt;
  // After a successful read, size is the number of bytes written, terminator included: "AC" gives
  // 6 bytes, three units, and two once the last is dropped.
  std::u16string out(size / 2, u'\0');
  std::memcpy(out.data(), buf.data(), size);
  if (!out.empty() && out.back() == u'\0') out.pop_back();
  return out;
}
}  // namespace

std::optional<std::u16string> schemeName(const GUID& scheme) { return readWhole(scheme, true); }
std::optional<std::u16string> schemeDescription(const GUID& scheme) { return readWhole(scheme, false); }

std::string storePathForDiagnosis() { return powerDbPath().string(); }

}  // namespace plat::power
