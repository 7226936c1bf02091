/*
 * Gives the power store its SQLite access: a cross-process file lock, connections kept per thread,
 * statements kept per connection, and transactions for reading and writing. Callers get a
 * connection from threadConnection, run writes through inTransaction and group reads under a
 * ReadTransaction. A PreparedStatement borrows a compiled statement from its connection and
 * rewinds it before and after use. Failures are held as state, so callers check ok() before using
 * a statement and failed() once stepping ends.
 */
#include "platform/power/store_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
#include <system_error>

namespace plat::power_detail {

StoreLock::StoreLock(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  // A signal can interrupt the wait, so EINTR tries again. The lock belongs to this open of the
  // file, so two StoreLocks in one process exclude each other too.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

Db::Db(const std::filesystem::path& file) : file_(file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails, and it still has to be closed.
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  // Many processes share the file; waits for a writer are short but may
  // stack up on a loaded machine.
  sqlite3_busy_timeout(db_, 15000);
  // With WAL, readers keep their snapshot while another process writes.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
}

Db::~Db() {
  prepared_.clear();  // statements go before their connection
  if (db_) sqlite3_close(db_);
}

// Statements sit behind unique_ptr, so a returned pointer stays good as the list grows. The same
// SQL gives the same Statement, so two live uses of one text on a connection would rewind each
// other.
Statement* Db::prepared(const char* sql) {
  for (auto& [text, st] : prepared_)
    if (text == sql) return st.get();
  auto st = std::make_unique<Statement>(*this, sql);
  if (!st->ok()) return nullptr;  // tried again next time
  prepared_.emplace_back(sql, std::move(st));
  return prepared_.back().second.get();
}

PreparedStatement::PreparedStatement(Db& db, const char* sql) : st_(db.prepared(sql)) {
  if (st_) st_->rewind();
}

PreparedStatement::~PreparedStatement() {
  if (st_) st_->rewind();
}

ReadTransaction::ReadTransaction(Db& db) : db_(db) {
  // Autocommit is off inside an open transaction; the reads then join it, and began_ stays false
  // so that the destructor leaves it to its owner.
  if (!db_.ok() || !sqlite3_get_autocommit(db_.handle())) return;
  PreparedStatement begin(db_, "BEGIN");
  if (!begin.ok()) return;
  begin->step();
  began_ = !begin->failed() && !sqlite3_get_autocommit(db_.handle());
}

ReadTransaction::~ReadTransaction() {
  if (!began_) return;
  {
    PreparedStatement commit(db_, "COMMIT");
    if (commit.ok()) commit->step();
  }
  // A transaction left open would keep this connection on an old snapshot.
  if (!sqlite3_get_autocommit(db_.handle())) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Db::exec(const char* sql) { return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
// IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not at
// the first write in the body.
bool Db::begin() { return exec("BEGIN IMMEDIATE"); }
bool Db::commit() { return exec("COMMIT"); }
void Db::rollback() { exec("ROLLBACK"); }

Statement::Statement(Db& db, const char* sql) {
  if (!db.ok() || sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    failed_ = true;
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so callers may bind temporaries.
  if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindBlob(int index, const void* data, std::size_t size) {
  // A null pointer would bind NULL; a real address with size 0 stores an empty blob.
  static const char empty = 0;
  if (stmt_) sqlite3_bind_blob(stmt_, index, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::u16string_view text) {
  return bindBlob(index, text.data(), text.size() * sizeof(char16_t));
}

// False means either the end of the rows or an error; only failed_ tells them apart.
bool Statement::step() {
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) failed_ = true;
  return false;
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately.
  sqlite3_clear_bindings(stmt_);
}

void Statement::rewind() {
  reset();
  failed_ = false;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* t = sqlite3_column_text(stmt_, column);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::u16string Statement::wide(int column) const {
  const void* b = sqlite3_column_blob(stmt_, column);
  // Counts whole UTF-16 units: a 5-byte blob gives 2, and the odd byte is dropped. NULL gives an
  // empty string.
  std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)) / sizeof(char16_t);
  std::u16string s(n, u'\0');
  if (n) std::memcpy(s.data(), b, n * sizeof(char16_t));
  return s;
}

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Connections are opened with NOMUTEX, so each thread has its own. With four files cached, a fifth
// closes the one added first, which ends references to it.
Db& threadConnection(const std::filesystem::path& file) {
  struct Cached {
    std::filesystem::path file;
    std::unique_ptr<Db> db;
  };
  thread_local std::vector<Cached> cache;  // one per store file (power, sessions)
  for (auto& c : cache)
    if (c.file.native() == file.native()) {  // a path compare splits both
      if (c.db->ok()) return *c.db;
      c.db = std::make_unique<Db>(file);  // retry a failed open
      return *c.db;
    }
  // Roots come and go (tests); keep the few most recent.
  if (cache.size() >= 4) cache.erase(cache.begin());
  cache.push_back({file, std::make_unique<Db>(file)});
  return *cache.back().db;
}

ErrorCode inTransaction(Db& db, const std::function<ErrorCode()>& body) {
  if (!db.ok()) return kErrorStoreUnreadable;
  if (!db.begin()) return kErrorStoreBusy;
  ErrorCode rc = body();
  if (rc != kErrorSuccess) {
    db.rollback();
    return rc;
  }
  if (!db.commit()) {
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN on this
    // connection fail.
    db.rollback();
    return kErrorStoreBusy;
  }
  return kErrorSuccess;
}

}  // namespace plat::power_detail
