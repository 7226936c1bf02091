#pragma once
// The program's logging set-up and entry point on top of the logger classes:
// one main logger, the global file and screen appenders, the level threshold
// and the group mask.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "common/named_lock.h"

inline constexpr char16_t kEngineRegistryKey[] = u"SOFTWARE\\ORV\\TamrelUtility2";
inline constexpr char16_t kEngineLogFileName[] = u"TamrelServiceLog.txt";
inline constexpr char16_t kProfileToolLogFileName[] = u"ProfileToolLog.txt";
inline constexpr char16_t kFileAppenderName[] = u"Tamrel Service File Logger";
inline constexpr char16_t kScreenAppenderName[] = u"Tamrel Service Screen Logger";
inline constexpr std::size_t kDataPathChars = 260;

// The logger of AddLogEntry, AddAppender and RemoveAppender.
Logger& GetMainLogger();
// The critical section "Logger" that serialises whole entries. Hold it while
// changing the global file appender and handing it to the main logger, when
// other threads may do the same.
NamedCriticalSection& GetLoggerSection();
// "Tamrel Service File Logger": the template that set-ups configure and hand
// to the main logger (which keeps its own copy).
FileAppender& GetFileAppender();
// "Tamrel Service Screen Logger": standard error, narrow only, with levels.
OStreamAppender& GetScreenAppender();
// The stream of a level 0..5 for the calling thread, bound to the stream
// logger; each flush logs one entry. Throws std::out_of_range otherwise.
LogStream& GetLogStream(std::int32_t level);

// Process-wide settings: the threshold (initially 0) and the group mask
// (initially all bits). An entry passes when group AND mask is non-zero.
std::int32_t GetLogThreshold();
void SetLogThreshold(std::int32_t level);
std::uint32_t GetLogGroupMask();
void SetLogGroupMask(std::uint32_t mask);

// The name of a named group (1-4, 11-14); empty for every other number.
std::u16string GetGroupName(std::uint32_t group);

// Reads LogFilePath, LogLevel and LogGroup from the engine key, configures
// the file appender (the data folder + `programFileName` unless LogFilePath
// names the file) and hands it to the main logger, which rolls the backups
// and opens the log. Call once at program start, before other threads log.
// If the data folder cannot be determined, the program runs without a file
// log and a message goes to standard error.
void InitializeLogging(std::u16string_view programFileName = kEngineLogFileName);

// One entry: "[Tid: <id>] <group name>\n<message>\n" at `level`. Answers 1,
// or 0 when logging failed with an exception. A null message logs an empty one.
int AddLogEntry(std::uint32_t group, const char16_t* message, std::int32_t level);
// The same at INFO (the profiles tool's form).
int AddLogEntry(std::uint32_t group, const char16_t* message);

// On the main logger, under the "Logger" section.
void AddAppender(const Appender& appender);
void RemoveAppender(std::u16string_view name);

// The data folder, ending with '/': registry DefaultDataPath, else the
// ProgramData known folder + "ORV/TamrelUtility2/". Throws std::runtime_error
// when the folder cannot be determined.
std::u16string defaultDataPath();
// The same into a buffer of kDataPathChars (terminated): 0 for a null
// buffer, else 1. Throws std::runtime_error when the folder cannot be
// determined or does not fit the buffer (a cut path would name another folder).
int GetDefaultDataPath(char16_t* buffer);
