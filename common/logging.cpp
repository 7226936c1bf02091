/*
 * Builds one process-wide set of loggers, appenders and settings on first use and routes log
 * entries through it. InitializeLogging fills the settings and the file appender from the
 * registry, then gives the appender to the main logger; AddLogEntry tests the group mask, builds
 * the text and passes it on. The critical section in the shared state guards set-up, entries and
 * appender changes, while the threshold and the mask are atomics read without it. SetLogThreshold
 * stores a number alone: the main logger takes its level from it when InitializeLogging runs.
 */
#include "common/logging.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"

namespace fs = std::filesystem;
namespace reg = plat::reg;

namespace {

struct LoggingGlobals {
  NamedCriticalSection section{u"Logger"};
  Logger mainLogger;
  Logger streamLogger;
  FileAppender fileAppender{kFileAppenderName};
  OStreamAppender screenAppender{kScreenAppenderName, &std::cerr, true, true};
  std::atomic<std::int32_t> threshold{0};
  std::atomic<std::uint32_t> groupMask{0xFFFFFFFFu};
};

// The language makes concurrent first callers wait for the construction, so even a static
// initialiser in another file gets a complete object.
LoggingGlobals& globals() {
  // Never destroyed: threads and static destructors may still log at exit.
  static LoggingGlobals* g = new LoggingGlobals;
  return *g;
}

struct GroupRow {
  std::uint32_t group;
  const char16_t* name;
};
// GetGroupName matches these numbers whole, but AddLogEntry tests them as bits: group 3 passes a
// mask of 1 or 2, and 11 (binary 1011) shares bits with 1, 2 and 3.
constexpr GroupRow kGroups[] = {
    {1, u"PROXY_INIT"},        {2, u"PROXY_CALLBACK"},        {3, u"PROXY_SCHEMES"},
    {4, u"PROXY_LOCALIZATION"}, {11, u"PROFILETOOL_INIT"},     {12, u"PROFILETOOL_CALLBACK"},
    {13, u"PROFILETOOL_SCHEMES"}, {14, u"PROFILETOOL_LOCALIZATION"},
};

// A REG_SZ of at most 260 characters (terminator included); nullopt when
// missing, of another type, too long or empty.
std::optional<std::u16string> readShortString(std::u16string_view name) {
  char16_t buffer[kDataPathChars] = {};
  // The size is in bytes, 520 for 260 characters, so it is divided before it serves as a character
  // count.
  std::uint32_t size = sizeof buffer;
  reg::Type type = reg::Type::None;
  if (reg::queryValue(reg::Hive::Machine, kEngineRegistryKey, name, &type, buffer, &size) != plat::kErrorSuccess ||
      type != reg::Type::Sz)
    return std::nullopt;
  std::u16string text(buffer, plat::boundedLength(buffer, size / sizeof(char16_t)));
  if (text.empty()) return std::nullopt;
  return text;
}

// InitializeLogging falls back to a default on Missing, stores a Value as read, and leaves the
// current setting alone on OtherType.
enum class DwordRead { Missing, Value, OtherType };

DwordRead readDwordValue(std::u16string_view name, std::uint32_t& value) {
  reg::Type type = reg::Type::None;
  std::uint32_t size = 0;
  // The first query passes no buffer and learns just type and size; the number is fetched once
  // both fit a 4-byte DWORD.
  if (reg::queryValue(reg::Hive::Machine, kEngineRegistryKey, name, &type, nullptr, &size) != plat::kErrorSuccess)
    return DwordRead::Missing;
  if (type != reg::Type::Dword || size != sizeof value) return DwordRead::OtherType;
  size = sizeof value;
  if (reg::queryValue(reg::Hive::Machine, kEngineRegistryKey, name, &type, &value, &size) != plat::kErrorSuccess)
    return DwordRead::Missing;
  return DwordRead::Value;
}

void appendDecimal(std::u16string& out, std::uint32_t value) {
  for (char c : std::to_string(value)) out.push_back(static_cast<char16_t>(c));
}

}  // namespace

Logger& GetMainLogger() { return globals().mainLogger; }
Logger& GetStreamLogger() { return globals().streamLogger; }
NamedCriticalSection& GetLoggerSection() { return globals().section; }
FileAppender& GetFileAppender() { return globals().fileAppender; }
OStreamAppender& GetScreenAppender() { return globals().screenAppender; }

LogStream& GetLogStream(std::int32_t level) {
  // One set per thread: a stream's buffer and format state are not shared.
  thread_local LogStream streams[] = {LogStream(kLogTrace), LogStream(kLogDebug), LogStream(kLogInfo),
                                      LogStream(kLogWarn),  LogStream(kLogError), LogStream(kLogFatal)};
  // The level is the array index, so the streams above must stay in numeric order. Level 6 (NONE)
  // has a name but no stream and throws.
  if (level < kLogTrace || level > kLogFatal) throw std::out_of_range("no log stream for this level");
  return streams[level];
}

std::int32_t GetLogThreshold() { return globals().threshold.load(); }
void SetLogThreshold(std::int32_t level) { globals().threshold.store(level); }
std::uint32_t GetLogGroupMask() { return globals().groupMask.load(); }
void SetLogGroupMask(std::uint32_t mask) { globals().groupMask.store(mask); }

std::u16string GetGroupName(std::uint32_t group) {
  for (const GroupRow& row : kGroups)
    if (row.group == group) return row.name;
  return {};
}

std::u16string defaultDataPath() {
  if (auto configured = readShortString(u"DefaultDataPath")) return *configured;
  // "<ProgramData>\ORV\TamrelUtility2\" is the folder
  // <root>/ProgramData/ORV/TamrelUtility2/ here: each backslash of the
  // Windows form is a path separator.
  const fs::path programData = plat::knownFolder(plat::KnownFolder::ProgramData);
  if (programData.empty()) throw std::runtime_error("Could not retrieve the Program Data directory for Profiles");
  // Joining paths leaves no separator at the end, and InitializeLogging appends the file name
  // directly; without this slash folder and file name would run together.
  return plat::toUtf16((programData / "ORV" / "TamrelUtility2").string()) + u"/";
}

int GetDefaultDataPath(char16_t* buffer) {
  if (buffer == nullptr) return 0;
  const std::u16string path = defaultDataPath();
  // The terminator needs a place too: 259 characters fit, 260 do not.
  if (path.size() >= kDataPathChars) throw std::runtime_error("The data folder path is too long");
  plat::copyToFixed(buffer, kDataPathChars, path);
  return 1;
}

void InitializeLogging(std::u16string_view programFileName) {
  LoggingGlobals& g = globals();
  std::optional<std::u16string> path;
  // Without the key, threshold and mask keep what they hold, including values set earlier through
  // the setters.
  if (reg::keyExists(reg::Hive::Machine, kEngineRegistryKey)) {
    path = readShortString(u"LogFilePath");
    std::uint32_t value = 0;
    switch (readDwordValue(u"LogLevel", value)) {
      case DwordRead::Missing: g.threshold.store(kLogError); break;
      case DwordRead::Value: g.threshold.store(static_cast<std::int32_t>(value)); break;
      case DwordRead::OtherType: break;
    }
    switch (readDwordValue(u"LogGroup", value)) {
      case DwordRead::Missing: g.groupMask.store(0xFFFFFFFFu); break;
      case DwordRead::Value: g.groupMask.store(value); break;
      case DwordRead::OtherType: break;
    }
  }

  bool defaultFolder = false;
  if (!path) {
    try {
      path = defaultDataPath() + std::u16string(programFileName);
      // Also true when DefaultDataPath supplied the folder; it means only that LogFilePath did not
      // name the file.
      defaultFolder = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s; logging to the file is off\n", e.what());
    }
  }

  // Taken after the registry and folder lookups, so that these do not hold up threads waiting for
  // the section.
  NamedLock lock(u"InitializeLogging", &g.section);
  if (path) {
    // No installer makes the default data folder here; a missing one would
    // lose every entry. A configured LogFilePath is used as it stands.
    if (defaultFolder) {
      std::error_code ec;
      // With an error code a failure does not throw and start-up goes on; an appender whose folder
      // is missing stays closed and writes nothing.
      fs::create_directories(fs::path(plat::toUtf8(*path)).parent_path(), ec);
    }
    FileAppender& file = g.fileAppender;
    // Settings must be complete before AddAppender, which clones the appender and opens the clone;
    // later changes here do not reach that clone.
    file.SetFileName(*path);
    // 1,048,575 bytes. A write rolls only when it finds the file already longer, so the last entry
    // may pass the limit.
    file.SetMaxFileSize(0xFFFFF);
    file.SetAppendMode(true);
    file.SetRollFiles(true);
    // The file accepts TRACE and up, which leaves the filtering to the main logger's level.
    file.SetLevel(kLogTrace);
    g.mainLogger.AddAppender(file);
  }
  g.mainLogger.SetLevel(g.threshold.load());
}

int AddLogEntry(std::uint32_t group, const char16_t* message, std::int32_t level) {
  LoggingGlobals& g = globals();
  // A filtered entry also answers 1, so 1 does not prove that something was written. Group 0 has
  // no bits and never passes.
  if ((group & g.groupMask.load()) == 0) return 1;
  try {
    const std::u16string name = GetGroupName(group);
    NamedLock lock(u"AddLogEntry", &g.section);
    std::u16string text = u"[Tid: ";
    appendDecimal(text, plat::currentThreadId());
    text += u"] ";
    if (name.empty()) {
      text += u"<Unknown group>";
    } else {
      text += u'<';
      text += name;
      text += u'>';
    }
    text += u'\n';
    if (message != nullptr) text += message;
    text += u'\n';
    g.mainLogger.Log(text, level);
    return 1;
  } catch (...) {
    // Plain stdio, because the logger itself may be what threw.
    std::fputs("We caught an exception in the AddLogEntry function\n", stderr);
    return 0;
  }
}

int AddLogEntry(std::uint32_t group, const char16_t* message) { return AddLogEntry(group, message, kLogInfo); }

void AddAppender(const Appender& appender) {
  NamedLock lock(u"AddAppender", &GetLoggerSection());
  GetMainLogger().AddAppender(appender);
}

void RemoveAppender(std::u16string_view name) {
  NamedLock lock(u"RemoveAppender", &GetLoggerSection());
  GetMainLogger().RemoveAppender(name);
}
