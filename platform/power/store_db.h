#pragma once
// Internal: the SQLite stores of the power area (power schemes, sessions).
// Every process opens its own connection per operation; writers serialise on
// a lock file beside the database, which also orders the change broadcasts,
// so every subscriber sees changes in one order.
//
// Lock order: StoreLock (file lock) before any connection; a connection is
// never shared between threads.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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
  bool exec(const char* sql);
  // BEGIN IMMEDIATE / COMMIT / ROLLBACK.
  bool begin();
  bool commit();
  void rollback();

 private:
  sqlite3* db_ = nullptr;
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

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::u16string wide(int column) const;  // from a UTF-16LE blob
  bool isNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

// This thread's connection to `file`, opened on first use and kept (a
// connection is never shared between threads). Check ok() before use.
Db& threadConnection(const std::filesystem::path& file);

// Runs `body` in an immediate transaction; commits when it answers success.
ErrorCode inTransaction(Db& db, const std::function<ErrorCode()>& body);

}  // namespace plat::power_detail
