#pragma once
// Logger classes: a Logger passes each entry at or above its threshold to the
// appenders it owns; appenders put entries on a file or a console stream.
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/core/critical_section.h"
#include "platform/core/file_lock.h"

// Levels: 0 TRACE .. 5 FATAL, 6 NONE (the initial threshold of everything).
inline constexpr std::int32_t kLogTrace = 0;
inline constexpr std::int32_t kLogDebug = 1;
inline constexpr std::int32_t kLogInfo = 2;
inline constexpr std::int32_t kLogWarn = 3;
inline constexpr std::int32_t kLogError = 4;
inline constexpr std::int32_t kLogFatal = 5;
inline constexpr std::int32_t kLogNone = 6;

// The level's name; empty for a value outside 0..6.
std::u16string GetLevelName(std::int32_t level);

// "[MM/DD/YY hh:mm:ss LEVEL] message\n" in local time; with a logger name
// the stamp reads "...hh:mm:ss(name) LEVEL]".
std::u16string FormatLine(std::u16string_view message, std::u16string_view levelName,
                          std::u16string_view loggerName);

class Appender {
 public:
  explicit Appender(std::u16string name);
  Appender(const Appender& other) = default;
  virtual ~Appender() = default;

  virtual Appender& operator=(const Appender& other);
  // Same object, or equal level and name.
  virtual bool operator==(const Appender& other) const;
  virtual void CopyFrom(const Appender& other);
  virtual std::unique_ptr<Appender> Clone() const = 0;
  virtual void Open() = 0;
  virtual void Write(std::u16string_view message, std::u16string_view levelName,
                     std::u16string_view loggerName) = 0;
  // Writes the entry when `level` is not below this appender's threshold.
  virtual void Log(std::u16string_view message, std::int32_t level, std::u16string_view loggerName) = 0;
  virtual void SetLevel(std::int32_t level) { level_ = level; }

  std::int32_t GetLevel() const { return level_; }
  std::u16string GetName() const { return name_; }

 protected:
  std::int32_t level_;
  std::u16string name_;
};

// One dated line per entry in a log file, rolled into numbered backups.
// Encoding: a file that begins with the byte-order mark FF FE is written in
// UTF-16LE; any other file in UTF-8.
class FileAppender : public Appender {
 public:
  explicit FileAppender(std::u16string name);
  FileAppender(const FileAppender& other);
  ~FileAppender() override;

  using Appender::operator=;
  bool operator==(const Appender& other) const override;
  std::unique_ptr<Appender> Clone() const override;
  // Closes the file, rolls the backups when asked to, opens the file again.
  void Open() override;
  void Write(std::u16string_view message, std::u16string_view levelName,
             std::u16string_view loggerName) override;
  void Log(std::u16string_view message, std::int32_t level, std::u16string_view loggerName) override;

  void Assign(const FileAppender& other);
  bool Equals(const FileAppender& other) const;

  void SetFileName(std::u16string name) { fileName_ = std::move(name); }
  void SetMaxFileSize(std::int32_t bytes) { maxFileSize_ = bytes; }
  void SetAppendMode(bool on) { appendMode_ = on; }
  void SetRollFiles(bool on) { rollFiles_ = on; }
  void SetUnicode(bool on) { unicode_ = on; }
  void SetBackupCount(std::int32_t count) { backupCount_ = count; }

  const std::u16string& GetFileName() const { return fileName_; }
  std::int32_t GetMaxFileSize() const { return maxFileSize_; }
  bool GetAppendMode() const { return appendMode_; }
  bool GetRollFiles() const { return rollFiles_; }
  bool GetUnicode() const { return unicode_; }
  std::int32_t GetBackupCount() const { return backupCount_; }
  bool IsOpen() const { return stream_.is_open(); }

  // Name of backup `index` (1..): "_<index>" before the extension of the
  // file name (not of a folder); at the end when the name has none.
  static std::u16string BackupName(std::u16string_view fileName, std::int32_t index);

 private:
  void close();
  void roll();

  std::int32_t maxFileSize_ = 0xA00000;
  bool appendMode_ = true;
  bool rollFiles_ = true;
  bool unicode_ = true;
  std::u16string fileName_ = u"log.txt";
  std::ofstream stream_;
  plat::FileUseLock use_;  // held shared while stream_ is open
  bool utf16_ = false;  // the open file began with the byte-order mark
  std::int32_t backupCount_ = 3;
};

// Entries on a console stream, as UTF-8. A character the console cannot show
// never fails the stream.
class OStreamAppender : public Appender {
 public:
  OStreamAppender(std::u16string name, std::ostream* stream, bool narrowOnly, bool showLevel);
  OStreamAppender(const OStreamAppender& other) = default;

  using Appender::operator=;
  std::unique_ptr<Appender> Clone() const override;
  void Open() override {}
  // "LEVEL (logger): message\n" (level part only with showLevel). With
  // narrowOnly, every character above 255 is written as "#".
  void Write(std::u16string_view message, std::u16string_view levelName,
             std::u16string_view loggerName) override;
  void Log(std::u16string_view message, std::int32_t level, std::u16string_view loggerName) override;
  // Narrow texts: each byte is taken as the character of that number.
  void WriteA(std::string_view message, std::string_view levelName, std::string_view loggerName);
  void LogA(std::string_view message, std::int32_t level, std::string_view loggerName);

  std::ostream* GetStream() const { return stream_; }
  void SetStream(std::ostream* stream) { stream_ = stream; }
  bool GetNarrowOnly() const { return narrowOnly_; }
  bool GetShowLevel() const { return showLevel_; }

 private:
  std::ostream* stream_;  // not owned
  bool narrowOnly_;
  bool showLevel_;
};

// Owns its appenders (kept by name, written in ascending name order). Every
// operation takes the logger's own re-entrant lock, so appenders may be added
// and removed while other threads log.
class Logger {
 public:
  explicit Logger(std::u16string name = {});
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Nothing when `level` is below the logger's threshold; else every owned
  // appender and, when additive, every root appender gets the entry.
  void Log(std::u16string_view message, std::int32_t level);
  // Replaces the appender of the same name by a copy of `appender` and opens it.
  void AddAppender(const Appender& appender);
  void RemoveAppender(std::u16string_view name);
  bool HasAppender(std::u16string_view name) const;

  void SetLevel(std::int32_t level);
  std::int32_t GetLevel() const;
  void SetAdditive(bool additive);
  const std::u16string& GetName() const { return name_; }

  // The logger's lock (the one named "Logger" for the main logger).
  plat::CriticalSection& Lock() const { return lock_; }

 private:
  mutable plat::CriticalSection lock_;
  std::map<std::u16string, std::unique_ptr<Appender>, std::less<>> appenders_;  // guarded by lock_
  const std::u16string name_;
  std::int32_t level_ = kLogNone;  // guarded by lock_
  bool additive_ = true;           // guarded by lock_
};

// Root appenders: every additive logger also writes to them. Guarded by a
// lock of their own, taken after a logger's lock.
void AddRootAppender(const Appender& appender);
void RemoveRootAppender(std::u16string_view name);

// A string buffer that hands its text to a Logger at every flush. The text
// is UTF-8 (narrow streams format numbers; wide char16_t streams cannot).
class LogBuf : public std::stringbuf {
 public:
  LogBuf(Logger* logger, std::int32_t level) : std::stringbuf(std::ios::out), logger_(logger), level_(level) {}
  ~LogBuf() override;

 protected:
  int sync() override;

 private:
  Logger* logger_;
  std::int32_t level_;
};

// The logger that LogStreams write to unless told otherwise; it has no
// appenders of its own until someone gives it some.
Logger& GetStreamLogger();

// An output stream that logs one entry each time it is flushed.
class LogStream : public std::ostream {
 public:
  explicit LogStream(std::int32_t level, Logger* logger = &GetStreamLogger());
  ~LogStream() override;

 private:
  LogBuf buf_;
};
