/*
 * Keeps a tree of keys with typed values in one SQLite file. A public call checks and folds its
 * names, then hands a body to withStore, which runs it in a transaction on the process's single
 * connection and turns the outcome into an error code. Lookups use the folded names, while the
 * spelling first stored is what enumeration returns. The typed readers and writers are thin layers
 * over fetchValue and setValue that fix the byte format of each type. A mutex serialises all store
 * access in the process, and SQLite's own locks do so between processes.
 */
#include "platform/core/registry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "platform/core/root.h"
#include "platform/core/text.h"

namespace plat::reg {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyComponent = 255;
constexpr std::size_t kMaxValueName = 16383;
// How long SQLite keeps retrying a locked store. After that the call fails as busy, which
// mapSqlite reports as kErrorRegistryIoFailed.
constexpr int kBusyTimeoutMs = 10000;

// ---- names -----------------------------------------------------------------

char16_t foldUnit(char16_t c) {
  // ASCII capitals lie 32 below their small letters: 0x41 becomes 0x61. Folded names are stored as
  // primary keys, so a change to any of these ranges would leave existing rows under the old form,
  // where lookups no longer find them.
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  // Capitals and small letters alternate here with the capital on the even code: 0x100 becomes
  // 0x101, and 0x101 stays.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return (c % 2 == 0) ? static_cast<char16_t>(c + 1) : c;
  // In these two ranges the capital has the odd code instead: 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
    return (c % 2 == 1) ? static_cast<char16_t>(c + 1) : c;
  // The small form of this letter lies outside its block, in Latin-1.
  if (c == 0x178) return 0xFF;
  // 0x3A2 is an unassigned code inside the Greek capitals.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  // These Cyrillic capitals are 80 away from their small letters, not 32: 0x400 becomes 0x450.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);
  return c;
}

// Lone surrogates would not survive the store's UTF-8 text, and two
// different names could then meet as one.
bool wellFormed(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it; the pair is then skipped as one, so its
      // second half is not taken for a lone surrogate below.
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// A checked key path in both forms: the parts keep the spelling for display, the folded text
// identifies the key in the store.
struct KeyPath {
  std::vector<std::u16string> parts;  // as spelled by the caller
  std::string folded;                 // folded UTF-8, components joined by '\'
  bool isRoot() const { return parts.empty(); }
};

// Splits and checks a key path; false for an empty interior component,
// a NUL, an ill-formed or overlong component.
bool parseKey(std::u16string_view key, KeyPath& out) {
  while (!key.empty() && key.front() == u'\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == u'\\') key.remove_suffix(1);
  out = {};
  // An empty path, or one of backslashes only, is the root: no parts and an empty folded text.
  if (key.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = key.find(u'\\', start);
    std::u16string_view part = key.substr(start, end == std::u16string_view::npos ? end : end - start);
    // Two backslashes in a row inside the path give an empty part and are refused here, while
    // leading and trailing ones were already trimmed. The length limit counts UTF-16 units, not
    // characters.
    if (part.empty() || part.size() > kMaxKeyComponent || part.find(u'\0') != part.npos || !wellFormed(part))
      return false;
    out.parts.emplace_back(part);
    if (!out.folded.empty()) out.folded.push_back('\\');
    // For "Soft\App" the parts stay "Soft" and "App", and the folded text grows from "soft" to
    // "soft\app".
    out.folded += toUtf8(foldName(part));
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// An empty name passes, and so does a backslash, since value names are not split into parts.
bool checkValueName(std::u16string_view name) {
  return name.size() <= kMaxValueName && name.find(u'\0') == name.npos && wellFormed(name);
}

// Every user's keys share one store file, so the effective user id is part of the row key: user
// 1000 gets "U:1000". Machine keys are the same rows for everyone.
std::string hiveId(Hive hive) {
  if (hive == Hive::Machine) return "M";
  return "U:" + std::to_string(geteuid());
}

// ---- the store ---------------------------------------------------------------

ErrorCode mapSqlite(int rc) {
  // The low byte is the primary code; openStore turns on extended codes, which carry detail above
  // it. SQLITE_IOERR_READ, for example, is 266, and 266 & 0xFF is 10, SQLITE_IOERR.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return kErrorSuccess;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return kErrorRegistryCorrupt;
    case SQLITE_NOMEM:
      return kErrorNotEnoughMemory;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return kErrorAccessDenied;
    case SQLITE_CANTOPEN:
      return kErrorRegistryCorrupt;
    default:
      return kErrorRegistryIoFailed;
  }
}

// Runs on every open, hence IF NOT EXISTS. In keys, path and parent are folded and name is the
// spelling; the index lets enumSubkeys find the children of a parent in path order. Nothing in the
// schema ties vals.key to keys.path, so the code must keep the two tables in step.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " hive TEXT NOT NULL, path TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL,"
    " PRIMARY KEY(hive, path)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(hive, parent, path);"
    "CREATE TABLE IF NOT EXISTS vals("
    " hive TEXT NOT NULL, key TEXT NOT NULL, fname TEXT NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(hive, key, fname)) WITHOUT ROWID;";

// One connection per process, reopened when the root changes (tests switch
// roots) or after a fork (a connection never crosses into a child).
struct Store {
  std::mutex mutex;  // guards every member and every use of `db`
  sqlite3* db = nullptr;
  // The file that db was opened on, compared on each use to notice a changed root.
  std::string path;
  // The process that opened db; a different id means db was inherited through a fork.
  pid_t pid = 0;
};

Store* gStore = nullptr;  // never destroyed: callers may run during exit

// No thread is inside the store while a process forks; the child opens a
// connection of its own (the pid check below), never using the parent's.
// The child of a threaded process must not allocate before it execs (an
// allocator lock another thread held at the fork stays held there), so it
// only releases the lock its one thread took.
void lockForFork() { gStore->mutex.lock(); }
void unlockAfterFork() { gStore->mutex.unlock(); }

Store& store() {
  static const bool ready = [] {
    // Set before the fork handlers are registered, because they dereference it without a check.
    // The static initialiser runs once, so the handlers are registered once too.
    gStore = new Store;
    pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
    return true;
  }();
  (void)ready;
  return *gStore;
}

// Opens the store file, creating it and switching it to WAL under an
// exclusive lock on a side file, since two first openers would collide.
ErrorCode openStore(const std::string& path, sqlite3** out) {
  *out = nullptr;
  std::string lockPath = (runDir() / "registry.lock").string();
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lockFd < 0) return kErrorAccessDenied;
  // Waits for as long as another opener holds the lock; an interrupting signal only repeats the
  // wait.
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lockFd);
      return kErrorRegistryIoFailed;
    }
  }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so it may be used only while
  // Store::mutex is held.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    // Set before the first statement, so that the journal switch and the schema also wait for a
    // busy store.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const char* mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        rc = (mode && std::strcmp(mode, "wal") == 0) ? SQLITE_OK : SQLITE_IOERR;
      }
    }
    // Must come before the close further down; finalizing a null statement does nothing.
    sqlite3_finalize(st);
  }
  // WAL with NORMAL sync survives a crashed process; only a power loss can drop the last commits.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // Still under the file lock, so a second opener finds the tables complete.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  if (rc != SQLITE_OK) {
    ErrorCode e = mapSqlite(rc);
    // SQLite usually hands out a connection even when opening failed, and it has to be closed as
    // well.
    sqlite3_close_v2(db);
    // A step that ends without a row leaves SQLITE_DONE, which maps to success; the caller must
    // still get an error, since it has no connection.
    return e == kErrorSuccess ? kErrorRegistryIoFailed : e;
  }
  *out = db;
  return kErrorSuccess;
}

// Owns one prepared statement. A failed prepare is remembered: binds then do nothing and step
// returns the prepare error, so callers only need to look at the result of step.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int prepareResult() const { return rc_; }
  Stmt& bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text. Callers pass temporaries that are gone by the
    // time step runs.
    if (ok()) sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    if (ok()) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bindBlob(int i, const void* data, std::size_t n) {
    // An empty blob must still be a blob, never NULL.
    static const char kEmpty = 0;
    // A null pointer would bind NULL, which the NOT NULL data column refuses, so an empty vector
    // or span needs this stand-by address.
    if (ok()) sqlite3_bind_blob64(st_, i, n ? data : &kEmpty, n, SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return ok() ? sqlite3_step(st_) : rc_; }
  std::string text(int col) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // The length is asked after the text, because fetching the text may convert the column and
    // change its size.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(st_, col); }
  std::vector<std::uint8_t> blob(int col) {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(st_, col));
    // SQLite returns a null pointer for a blob of length zero, which becomes an empty vector.
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs `body(db)` with the process's connection, inside a transaction:
// BEGIN IMMEDIATE for writes (the write lock is taken up front, so a busy
// store waits in busy_timeout instead of failing at commit), a deferred one
// for reads (a consistent snapshot across several statements).
template <typename Body>
ErrorCode withStore(bool write, Body&& body) {
  Store& s = store();
  // Held until the transaction has ended. The mutex is not recursive, so a body must not call
  // another function here that goes through withStore; it would wait for itself.
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string path = storePath().string();
  if (s.db && s.pid != getpid()) s.db = nullptr;  // inherited from the parent: abandoned, never closed here
  // Another root means another store file. Comparing paths on each call avoids having to announce
  // the change.
  if (s.db && s.path != path) {
    sqlite3_close_v2(s.db);
    s.db = nullptr;
  }
  if (!s.db) {
    sqlite3* db = nullptr;
    // On failure s.db stays null, so the next call tries to open the store again.
    if (ErrorCode e = openStore(path, &db); e != kErrorSuccess) return e;
    s.db = db;
    s.path = path;
    s.pid = getpid();
  }
  sqlite3* db = s.db;
  int rc = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    ErrorCode e = mapSqlite(rc);
    return e == kErrorSuccess ? kErrorRegistryIoFailed : e;
  }
  ErrorCode result = kErrorSuccess;
  // A second channel beside the body's result: it carries a raw SQLite code and wins over whatever
  // the body returned.
  int failure = SQLITE_OK;
  try {
    result = body(db, failure);
  } catch (const std::bad_alloc&) {
    // For a write this leads to the rollback below, so no half-done change is kept.
    result = kErrorNotEnoughMemory;
  }
  if (failure != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    ErrorCode e = mapSqlite(failure);
    return e == kErrorSuccess ? kErrorRegistryIoFailed : e;
  }
  // A write whose body reports an error is undone as a whole. A read has nothing to undo, so an
  // answer such as kErrorFileNotFound goes on to COMMIT and is returned at the end.
  if (result != kErrorSuccess && write) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }
  rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // A failed commit can leave the transaction open, and then the next BEGIN on this connection
    // would fail.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    ErrorCode e = mapSqlite(rc);
    return e == kErrorSuccess ? kErrorRegistryIoFailed : e;
  }
  return result;
}

// Statement results inside a body: records the first failure for withStore.
bool stepDone(Stmt& st, int& failure) {
  int rc = st.step();
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  // Only the first failure is kept, as later ones may just follow from it.
  if (failure == SQLITE_OK) failure = rc == SQLITE_OK ? SQLITE_ERROR : rc;
  return false;
}

// true: exists; false: missing; failure set on a store error.
bool keyPresent(sqlite3* db, const std::string& hive, const KeyPath& key, int& failure) {
  // The root has no row of its own in keys; it counts as present even in an empty store.
  if (key.isRoot()) return true;
  Stmt st(db, "SELECT 1 FROM keys WHERE hive=?1 AND path=?2");
  st.bind(1, hive).bind(2, key.folded);
  int rc = st.step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE && failure == SQLITE_OK) failure = rc;
  return false;
}

// Creates the key and all its missing ancestors, from the top down. For "A\B" it inserts path "a"
// with an empty parent, then path "a\b" with parent "a". The root has no parts, so nothing is
// inserted for it.
bool ensureKey(sqlite3* db, const std::string& hive, const KeyPath& key, int& failure) {
  std::string folded;
  for (const auto& part : key.parts) {
    std::string parent = folded;
    if (!folded.empty()) folded.push_back('\\');
    folded += toUtf8(foldName(part));
    // OR IGNORE leaves an existing row alone, so creating "SOFT" after "Soft" succeeds and the
    // first spelling stays.
    Stmt st(db, "INSERT OR IGNORE INTO keys(hive, path, parent, name) VALUES(?1, ?2, ?3, ?4)");
    st.bind(1, hive).bind(2, folded).bind(3, parent).bind(4, toUtf8(part));
    if (!stepDone(st, failure)) return false;
  }
  return true;
}

struct RawValue {
  Type type = Type::None;
  std::vector<std::uint8_t> data;
};

// Common read path of queryValue and the typed readers. It looks at vals alone, so a missing key
// and a missing value give the same kErrorFileNotFound.
ErrorCode fetchValue(Hive hive, std::u16string_view key, std::u16string_view name, RawValue& out) {
  KeyPath kp;
  if (!parseKey(key, kp) || !checkValueName(name)) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  std::string fname = toUtf8(foldName(name));
  return withStore(false, [&](sqlite3* db, int& failure) -> ErrorCode {
    Stmt st(db, "SELECT type, data FROM vals WHERE hive=?1 AND key=?2 AND fname=?3");
    st.bind(1, h).bind(2, kp.folded).bind(3, fname);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      // Goes through 32 unsigned bits, as setValue does when it writes, so unlisted type numbers
      // come back unchanged.
      out.type = static_cast<Type>(static_cast<std::uint32_t>(st.integer(0)));
      out.data = st.blob(1);
      return kErrorSuccess;
    }
    if (rc != SQLITE_DONE) failure = rc;
    return kErrorFileNotFound;
  });
}

std::vector<std::uint8_t> utf16Bytes(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    // Low byte first on any host: u'A' is stored as 0x41 0x00.
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

std::u16string unitsOf(const std::vector<std::uint8_t>& bytes) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  std::u16string out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return out;
}

}  // namespace

std::u16string foldName(std::u16string_view name) {
  std::u16string out(name);
  // One unit becomes one unit, so folding never changes the length of a name.
  for (auto& c : out) c = foldUnit(c);
  return out;
}

fs::path storePath() { return systemRoot() / "registry.db"; }

bool keyExists(Hive hive, std::u16string_view key) {
  KeyPath kp;
  if (!parseKey(key, kp)) return false;
  std::string h = hiveId(hive);
  bool exists = false;
  ErrorCode e = withStore(false, [&](sqlite3* db, int& failure) -> ErrorCode {
    exists = keyPresent(db, h, kp, failure);
    return kErrorSuccess;
  });
  // Store errors and ill-formed paths also answer false, so false does not prove that the key is
  // missing.
  return e == kErrorSuccess && exists;
}

ErrorCode createKey(Hive hive, std::u16string_view key) {
  KeyPath kp;
  if (!parseKey(key, kp)) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  return withStore(true, [&](sqlite3* db, int& failure) -> ErrorCode {
    // The result can be ignored: a failed insert sets failure, which withStore turns into a
    // rollback and an error. An existing key is a success.
    ensureKey(db, h, kp, failure);
    return kErrorSuccess;
  });
}

ErrorCode queryValue(Hive hive, std::u16string_view key, std::u16string_view name, Type* type, void* data,
                     std::uint32_t* sizeBytes) {
  // A buffer without a size cannot be checked against the value's length.
  if (data && !sizeBytes) return kErrorInvalidParameter;
  RawValue v;
  if (ErrorCode e = fetchValue(hive, key, name, v); e != kErrorSuccess) return e;
  if (v.data.size() > std::numeric_limits<std::uint32_t>::max()) return kErrorRegistryCorrupt;
  auto needed = static_cast<std::uint32_t>(v.data.size());
  if (type) *type = v.type;
  // Without a buffer this is a query for the type and size only.
  if (!data) {
    if (sizeBytes) *sizeBytes = needed;
    return kErrorSuccess;
  }
  // Nothing is copied into a buffer that is too small, but type and size are still reported. With
  // a 4-byte value and a size of 2, the size becomes 4 and the caller can retry.
  if (*sizeBytes < needed) {
    *sizeBytes = needed;
    return kErrorMoreData;
  }
  if (needed) std::memcpy(data, v.data.data(), needed);
  *sizeBytes = needed;
  return kErrorSuccess;
}

std::optional<std::uint32_t> readDword(Hive hive, std::u16string_view key, std::u16string_view name) {
  RawValue v;
  // Type and length must both fit; a value of another type is not converted, and the caller cannot
  // tell it from a missing one.
  if (fetchValue(hive, key, name, v) != kErrorSuccess || v.type != Type::Dword || v.data.size() != 4)
    return std::nullopt;
  std::uint32_t out;
  std::memcpy(&out, v.data.data(), 4);
  return out;
}

std::optional<std::uint64_t> readQword(Hive hive, std::u16string_view key, std::u16string_view name) {
  RawValue v;
  if (fetchValue(hive, key, name, v) != kErrorSuccess || v.type != Type::Qword || v.data.size() != 8)
    return std::nullopt;
  std::uint64_t out;
  std::memcpy(&out, v.data.data(), 8);
  return out;
}

std::optional<std::u16string> readString(Hive hive, std::u16string_view key, std::u16string_view name) {
  RawValue v;
  // Both string types are accepted, and the text is returned as stored, without expanding anything
  // in it.
  if (fetchValue(hive, key, name, v) != kErrorSuccess || (v.type != Type::Sz && v.type != Type::ExpandSz))
    return std::nullopt;
  std::u16string s = unitsOf(v.data);
  // Stored data may lack its terminator or carry several; the text ends at the first.
  if (auto nul = s.find(u'\0'); nul != s.npos) s.resize(nul);
  return s;
}

std::optional<std::vector<std::u16string>> readMultiString(Hive hive, std::u16string_view key,
                                                           std::u16string_view name) {
  RawValue v;
  if (fetchValue(hive, key, name, v) != kErrorSuccess || v.type != Type::MultiSz) return std::nullopt;
  std::u16string s = unitsOf(v.data);
  std::vector<std::u16string> items;
  std::size_t start = 0;
  // For the units a, NUL, b, c, NUL, NUL: the first item is 0 to 1, the second 2 to 4, and at 5 a
  // NUL stands at the start itself, which ends the list.
  while (start < s.size()) {
    std::size_t end = s.find(u'\0', start);
    if (end == start) break;  // an empty item ends the list
    // The last item may lack its terminator; it then runs to the end of the data.
    if (end == s.npos) end = s.size();
    items.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::optional<std::vector<std::uint8_t>> readBinary(Hive hive, std::u16string_view key,
                                                    std::u16string_view name) {
  RawValue v;
  // The type is not checked, so this returns the raw bytes of any value, including a string's
  // terminator.
  if (fetchValue(hive, key, name, v) != kErrorSuccess) return std::nullopt;
  return std::move(v.data);
}

ErrorCode setValue(Hive hive, std::u16string_view key, std::u16string_view name, Type type,
                   std::span<const std::uint8_t> data) {
  KeyPath kp;
  if (!parseKey(key, kp) || !checkValueName(name)) return kErrorInvalidParameter;
  // The limit is 2147483647 bytes, so a stored size always fits the 32-bit count that queryValue
  // reports.
  if (data.size() > std::numeric_limits<std::uint32_t>::max() / 2) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  return withStore(true, [&](sqlite3* db, int& failure) -> ErrorCode {
    // A missing key is created in the same transaction, so a value is never committed without its
    // key. On failure the SQLite code recorded by ensureKey decides the error that is returned.
    if (!ensureKey(db, h, kp, failure)) return kErrorRegistryIoFailed;
    // An existing value keeps the spelling of its name.
    Stmt st(db,
            "INSERT INTO vals(hive, key, fname, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
            "ON CONFLICT(hive, key, fname) DO UPDATE SET type=excluded.type, data=excluded.data");
    st.bind(1, h).bind(2, kp.folded).bind(3, toUtf8(foldName(name))).bind(4, toUtf8(name));
    // The type is widened from unsigned, so large type numbers are stored as positive integers.
    st.bind(5, static_cast<std::int64_t>(static_cast<std::uint32_t>(type))).bindBlob(6, data.data(), data.size());
    stepDone(st, failure);
    return kErrorSuccess;
  });
}

ErrorCode writeDword(Hive hive, std::u16string_view key, std::u16string_view name, std::uint32_t value) {
  std::uint8_t b[4];
  // Stored in host byte order, just as readDword copies it back.
  std::memcpy(b, &value, 4);
  return setValue(hive, key, name, Type::Dword, b);
}

ErrorCode writeQword(Hive hive, std::u16string_view key, std::u16string_view name, std::uint64_t value) {
  std::uint8_t b[8];
  std::memcpy(b, &value, 8);
  return setValue(hive, key, name, Type::Qword, b);
}

ErrorCode writeString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value,
                      Type type) {
  // An embedded NUL is refused, because readString would end the text there and lose the rest.
  if ((type != Type::Sz && type != Type::ExpandSz) || value.find(u'\0') != value.npos)
    return kErrorInvalidParameter;
  std::vector<std::uint8_t> bytes = utf16Bytes(value);
  // Two zero bytes make one UTF-16 terminator, so "ab" is stored as 6 bytes.
  bytes.push_back(0);
  bytes.push_back(0);
  return setValue(hive, key, name, type, bytes);
}

ErrorCode writeMultiString(Hive hive, std::u16string_view key, std::u16string_view name,
                           const std::vector<std::u16string>& items) {
  std::u16string joined;
  for (const auto& item : items) {
    // An empty item would look like the end of the list to readMultiString, and a NUL inside an
    // item would split it in two.
    if (item.empty() || item.find(u'\0') != item.npos) return kErrorInvalidParameter;
    joined += item;
    joined.push_back(u'\0');
  }
  // The closing NUL ends the list: "a" and "bc" become 6 units, 12 bytes. An empty list is this
  // NUL alone and reads back as empty.
  joined.push_back(u'\0');
  return setValue(hive, key, name, Type::MultiSz, utf16Bytes(joined));
}

ErrorCode writeBinary(Hive hive, std::u16string_view key, std::u16string_view name,
                      std::span<const std::uint8_t> data) {
  return setValue(hive, key, name, Type::Binary, data);
}

ErrorCode deleteValue(Hive hive, std::u16string_view key, std::u16string_view name) {
  KeyPath kp;
  if (!parseKey(key, kp) || !checkValueName(name)) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  return withStore(true, [&](sqlite3* db, int& failure) -> ErrorCode {
    Stmt st(db, "DELETE FROM vals WHERE hive=?1 AND key=?2 AND fname=?3");
    st.bind(1, h).bind(2, kp.folded).bind(3, toUtf8(foldName(name)));
    if (!stepDone(st, failure)) return kErrorRegistryIoFailed;
    // The statement succeeds even when no row matches, so the row count has to tell whether the
    // value was there.
    return sqlite3_changes(db) > 0 ? kErrorSuccess : kErrorFileNotFound;
  });
}

ErrorCode deleteKey(Hive hive, std::u16string_view key) {
  KeyPath kp;
  // The root is refused: it has no row, and every key lies below it.
  if (!parseKey(key, kp) || kp.isRoot()) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  // Descendants are the paths between "<key>\" and "<key>]" ('\' + 1 == ']').
  std::string lo = kp.folded + "\\";
  // For "a\b" the range holds "a\b\c" but not the sibling "a\bc", since 'c' sorts after ']'. This
  // relies on SQLite's default bytewise text order.
  std::string hi = kp.folded + "]";
  return withStore(true, [&](sqlite3* db, int& failure) -> ErrorCode {
    Stmt keys(db, "DELETE FROM keys WHERE hive=?1 AND (path=?2 OR (path>=?3 AND path<?4))");
    keys.bind(1, h).bind(2, kp.folded).bind(3, lo).bind(4, hi);
    if (!stepDone(keys, failure)) return kErrorRegistryIoFailed;
    if (sqlite3_changes(db) == 0) return kErrorFileNotFound;
    // The values of the whole subtree go in the same transaction, or a key created later under the
    // same path would find them again.
    Stmt vals(db, "DELETE FROM vals WHERE hive=?1 AND (key=?2 OR (key>=?3 AND key<?4))");
    vals.bind(1, h).bind(2, kp.folded).bind(3, lo).bind(4, hi);
    stepDone(vals, failure);
    return kErrorSuccess;
  });
}

ErrorCode enumSubkeys(Hive hive, std::u16string_view key, std::vector<std::u16string>& names) {
  names.clear();
  KeyPath kp;
  if (!parseKey(key, kp)) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  std::vector<std::u16string> found;
  ErrorCode e = withStore(false, [&](sqlite3* db, int& failure) -> ErrorCode {
    // Separates a missing key from one without children, which gives success and an empty list.
    if (!keyPresent(db, h, kp, failure)) return kErrorFileNotFound;
    // Only direct children have this parent. They are ordered by folded path, so case does not
    // affect the order, and returned in their stored spelling.
    Stmt st(db, "SELECT name FROM keys WHERE hive=?1 AND parent=?2 ORDER BY path");
    st.bind(1, h).bind(2, kp.folded);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) found.push_back(toUtf16(st.text(0)));
    if (rc != SQLITE_DONE) failure = rc;
    return kErrorSuccess;
  });
  // Filled only after the transaction succeeded; on an error the caller is left with the empty
  // list, never with part of one.
  if (e == kErrorSuccess) names = std::move(found);
  return e;
}

ErrorCode enumValues(Hive hive, std::u16string_view key, std::vector<ValueEntry>& values) {
  values.clear();
  KeyPath kp;
  if (!parseKey(key, kp)) return kErrorInvalidParameter;
  std::string h = hiveId(hive);
  std::vector<ValueEntry> found;
  ErrorCode e = withStore(false, [&](sqlite3* db, int& failure) -> ErrorCode {
    // The root passes this check too, so values set directly on it can be listed.
    if (!keyPresent(db, h, kp, failure)) return kErrorFileNotFound;
    Stmt st(db, "SELECT name, type, data FROM vals WHERE hive=?1 AND key=?2 ORDER BY fname");
    st.bind(1, h).bind(2, kp.folded);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
      found.push_back(ValueEntry{toUtf16(st.text(0)), static_cast<Type>(static_cast<std::uint32_t>(st.integer(1))),
                                 st.blob(2)});
    // Ending on anything but SQLITE_DONE means the rows are incomplete, so the whole call fails.
    if (rc != SQLITE_DONE) failure = rc;
    return kErrorSuccess;
  });
  if (e == kErrorSuccess) values = std::move(found);
  return e;
}

ErrorCode enumValues(Hive hive, std::u16string_view key, std::vector<std::u16string>& names) {
  names.clear();
  std::vector<ValueEntry> values;
  // Reads the values' data as well and drops it. On an error the list is empty, so no names are
  // added.
  ErrorCode e = enumValues(hive, key, values);
  for (auto& v : values) names.push_back(std::move(v.name));
  return e;
}

}  // namespace plat::reg
