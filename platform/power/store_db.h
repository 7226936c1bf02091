#pragma once
// Internal: the SQLite stores of the power area (power schemes, sessions).
// Each thread of a process keeps its own connection (threadConnection);
// writers serialise on a lock file beside the database, which also orders the change broadcasts,
// so every subscriber sees changes in one order.
//
// Lock order: StoreLock (file lock) before any connection; a connection is
// never shared between threads.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/errors.h"

namespace plat::power_detail {

// Store errors that the public calls turn into codes.
inline constexpr ErrorCode kErrorStoreUnreadable = 1015;  // "registry corrupt" family
inline constexpr ErrorCode kErrorStoreBusy = 1016;

// Exclusive lock on <dir>/lock, held for the object's life.
class StoreLock {
 public:
  explicit StoreLock(const std::filesystem::path& dir);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Statement;

class Db {
 public:
  // Opens (creating) the database file with WAL and a generous busy timeout.
  explicit Db(const std::filesystem::path& file);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool ok() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  const std::filesystem::path& file() const { return file_; }
  bool exec(const char* sql);
  // BEGIN IMMEDIATE / COMMIT / ROLLBACK.
  bool begin();
  bool commit();
  void rollback();

  // The statement of `sql` prepared on this connection, kept for the next
  // use; null when it cannot be prepared. Use it through PreparedStatement.
  Statement* prepared(const char* sql);

 private:
  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> prepared_;  // few: a list
};

class Statement {
 public:
  Statement(Db& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindBlob(int index, const void* data, std::size_t size);
  Statement& bind(int index, std::u16string_view text);  // stored as UTF-16LE bytes
  // True while a row is available; false at the end or on error (see failed()).
  bool step();
  bool failed() const { return failed_; }
  void reset();
  // reset(), and the failure mark cleared: for a statement used again.
  void rewind();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::u16string wide(int column) const;  // from a UTF-16LE blob
  bool isNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// A statement kept on its connection, ready (rewound) on the way in and
// rewound on the way out: one left on a row would hold the connection's read
// snapshot. One handle per text at a time.
class PreparedStatement {
 public:
  PreparedStatement(Db& db, const char* sql);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  bool ok() const { return st_ != nullptr; }
  Statement& operator*() const { return *st_; }
  Statement* operator->() const { return st_; }

 private:
  Statement* st_;
};

// The reads of one call in one snapshot: one read transaction in place of
// one per statement. Does nothing inside a transaction already open.
class ReadTransaction {
 public:
  explicit ReadTransaction(Db& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Db& db_;
  bool began_ = false;
};

// This thread's connection to `file`, opened on first use and kept (a
// connection is never shared between threads). Check ok() before use.
Db& threadConnection(const std::filesystem::path& file);

// Runs `body` in an immediate transaction; commits when it answers success.
ErrorCode inTransaction(Db& db, const std::function<ErrorCode()>& body);

}  // namespace plat::power_detail
