/*
 * Formats log entries and carries them from a Logger to files and streams. An entry must pass two
 * thresholds, the logger's and then the appender's; both start at kLogNone, so levels 0 to 5 are
 * dropped until both are lowered. Loggers and the root table hold opened clones, so later changes
 * to the caller's appender do not reach them. Appenders have no lock of their own and rely on the
 * lock of the table that holds them. LogStream feeds the same path: a flush makes LogBuf hand its
 * text to Logger::Log.
 */
#include "common/logger.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/core/text.h"

namespace fs = std::filesystem;

namespace {

constexpr char kBom[2] = {'\xFF', '\xFE'};

fs::path osPath(std::u16string_view name) { return fs::path(plat::toUtf8(name)); }

// Low byte first: U+20AC becomes the bytes AC 20. A surrogate pair is written as its two units in
// order.
void appendUtf16Le(std::string& out, std::u16string_view text) {
  out.reserve(out.size() + text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

void appendTwoDigits(std::u16string& out, int value) {
  if (value < 10) out.push_back(u'0');
  for (char c : std::to_string(value)) out.push_back(static_cast<char16_t>(c));
}

bool beginsWithBom(const fs::path& path) {
  // A missing file, or one shorter than two bytes, fails the read and counts as having no mark.
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == kBom[0] && head[1] == kBom[1];
}

// Root appenders and their lock (taken after any logger's lock).
struct RootAppenderTable {
  std::mutex lock;
  std::map<std::u16string, std::unique_ptr<Appender>, std::less<>> appenders;
};

RootAppenderTable& rootAppenders() {
  // Never destroyed: threads may still log while the process exits.
  static RootAppenderTable* table = new RootAppenderTable;
  return *table;
}

}  // namespace

std::u16string GetLevelName(std::int32_t level) {
  static constexpr const char16_t* kNames[] = {u"TRACE", u"DEBUG", u"INFO", u"WARN", u"ERROR", u"FATAL", u"NONE"};
  // The check also guards the array index; 6, NONE, is the last valid one.
  if (level < 0 || level > kLogNone) return {};
  return kNames[level];
}

std::u16string FormatLine(std::u16string_view message, std::u16string_view levelName,
                          std::u16string_view loggerName) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::u16string line;
  line.reserve(message.size() + 40);
  line += u'[';
  appendTwoDigits(line, local.tm_mon + 1);
  line += u'/';
  appendTwoDigits(line, local.tm_mday);
  line += u'/';
  // tm_year counts from 1900, so 2024 is stored as 124 and comes out as 24.
  appendTwoDigits(line, local.tm_year + 1900 - 2000);
  line += u' ';
  appendTwoDigits(line, local.tm_hour);
  line += u':';
  appendTwoDigits(line, local.tm_min);
  line += u':';
  appendTwoDigits(line, local.tm_sec);
  if (loggerName.empty()) {
    line += u' ';
  } else {
    line += u'(';
    line += loggerName;
    line += u") ";
  }
  line += levelName;
  line += u"] ";
  line += message;
  line += u'\n';
  return line;
}

// --- Appender ---------------------------------------------------------------

Appender::Appender(std::u16string name) : level_(kLogNone), name_(std::move(name)) {}

Appender& Appender::operator=(const Appender& other) {
  // For a FileAppender too this copies just level and name; its file settings are copied by
  // Assign.
  if (this != &other) CopyFrom(other);
  return *this;
}

bool Appender::operator==(const Appender& other) const {
  return this == &other || (level_ == other.level_ && name_ == other.name_);
}

void Appender::CopyFrom(const Appender& other) {
  level_ = other.level_;
  name_ = other.name_;
}

// --- FileAppender -----------------------------------------------------------

FileAppender::FileAppender(std::u16string name) : Appender(std::move(name)) {}

// The stream, the use lock and utf16_ keep their defaults, so a copy starts closed and needs its
// own Open before Write does anything.
FileAppender::FileAppender(const FileAppender& other)
    : Appender(other),
      maxFileSize_(other.maxFileSize_),
      appendMode_(other.appendMode_),
      rollFiles_(other.rollFiles_),
      unicode_(other.unicode_),
      fileName_(other.fileName_),
      backupCount_(other.backupCount_) {}

FileAppender::~FileAppender() { close(); }

bool FileAppender::operator==(const Appender& other) const {
  const auto* file = dynamic_cast<const FileAppender*>(&other);
  return file != nullptr && Equals(*file);
}

bool FileAppender::Equals(const FileAppender& other) const {
  return this == &other ||
         (level_ == other.level_ && name_ == other.name_ && maxFileSize_ == other.maxFileSize_ &&
          appendMode_ == other.appendMode_ && rollFiles_ == other.rollFiles_ && fileName_ == other.fileName_ &&
          backupCount_ == other.backupCount_);
}

void FileAppender::Assign(const FileAppender& other) {
  if (this == &other) return;
  CopyFrom(other);
  maxFileSize_ = other.maxFileSize_;
  fileName_ = other.fileName_;
  backupCount_ = other.backupCount_;
  appendMode_ = other.appendMode_;
  rollFiles_ = other.rollFiles_;
  // The open stream still belongs to the old file name. After this, entries are dropped until the
  // next Open.
  close();
}

std::unique_ptr<Appender> FileAppender::Clone() const { return std::make_unique<FileAppender>(*this); }

std::u16string FileAppender::BackupName(std::u16string_view fileName, std::int32_t index) {
  // Only a dot inside the last path component starts the extension, and a
  // leading dot names a hidden file rather than an extension.
  const std::size_t slash = fileName.find_last_of(u'/');
  const std::size_t nameStart = slash == std::u16string_view::npos ? 0 : slash + 1;
  std::size_t dot = fileName.find_last_of(u'.');
  // "logs/app.txt" with index 2 gives "logs/app_2.txt". In "a.b/log" the dot lies before the name,
  // so index 1 gives "a.b/log_1"; ".log" likewise gives ".log_1".
  if (dot == std::u16string_view::npos || dot <= nameStart) dot = fileName.size();
  std::u16string result(fileName.substr(0, dot));
  result += u'_';
  for (char c : std::to_string(index)) result.push_back(static_cast<char16_t>(c));
  result += fileName.substr(dot);
  return result;
}

void FileAppender::close() {
  if (stream_.is_open()) stream_.close();
  stream_.clear();
  // The hold ends after the stream is closed, so the file is not given up while it is still open
  // here.
  use_.release();
  utf16_ = false;
}

void FileAppender::roll() {
  std::error_code ec;
  // Works from the highest number down, so each rename lands on a name just vacated: with
  // backupCount_ 3, the old _3 is deleted, _2 becomes _3, _1 becomes _2 and the log itself becomes
  // _1. Errors are ignored, since a young log does not have all its backups yet.
  for (std::int32_t i = backupCount_; i >= 1; --i) {
    const fs::path target = osPath(BackupName(fileName_, i));
    const fs::path source = osPath(i >= 2 ? BackupName(fileName_, i - 1) : fileName_);
    fs::remove(target, ec);
    fs::rename(source, target, ec);
  }
}

void FileAppender::Open() {
  // This appender's own shared hold ends first, so that it does not stand in the way of
  // tryHoldAlone below.
  close();
  const fs::path path = osPath(fileName_);
  bool fresh = !appendMode_;
  // A file another live process writes is neither rolled away nor emptied
  // under it: this one appends to it instead.
  plat::FileUseLock alone;
  // Rolling is tried at each Open, not only after the size limit is passed, so a restart in append
  // mode also rolls the old log away when the file can be held alone.
  if ((rollFiles_ && backupCount_ > 0) || fresh) {
    if (alone.tryHoldAlone(path)) {
      if (rollFiles_ && backupCount_ > 0) roll();
    } else {
      fresh = false;
    }
  }
  if (fresh) {
    // A new file; in Unicode mode it begins with the byte-order mark, and
    // then everything after it is UTF-16LE.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // On failure the appender stays closed, and Write drops entries silently.
    if (!file) return;
    if (unicode_) file.write(kBom, sizeof kBom);
    file.close();
    if (!file) return;
  }
  alone.release();
  if (!use_.holdShared(path)) return;
  // Set before open, because the standard library may ignore the request once a file is open.
  stream_.rdbuf()->pubsetbuf(nullptr, 0);  // unbuffered: every entry reaches the file at once
  stream_.open(path, std::ios::binary | std::ios::app);
  if (!stream_.is_open()) {
    stream_.clear();
    use_.release();
    return;
  }
  // Appending to an existing file keeps that file's encoding.
  utf16_ = beginsWithBom(path);
}

void FileAppender::Write(std::u16string_view message, std::u16string_view levelName,
                         std::u16string_view loggerName) {
  if (!stream_.is_open()) return;
  stream_.clear();  // a failed earlier write (disk full) must not silence later entries
  // The end is sought anew for each entry, because another process may have appended to the same
  // file.
  stream_.seekp(0, std::ios::end);
  const std::streamoff size = stream_.tellp();
  // Checked before writing, so a file may pass the limit by one entry: at the default of 10485760
  // bytes, a file of exactly that size still takes one more. When another process keeps the file
  // from being rolled, Open appends to it again and the next entry makes a new attempt.
  if (size > static_cast<std::streamoff>(maxFileSize_)) {
    Open();
    if (!stream_.is_open()) return;
  }
  const std::u16string line = FormatLine(message, levelName, loggerName);
  std::string bytes;
  if (utf16_) {
    appendUtf16Le(bytes, line);
  } else {
    bytes = plat::toUtf8(line);
  }
  stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream_.flush();
}

void FileAppender::Log(std::u16string_view message, std::int32_t level, std::u16string_view loggerName) {
  if (level >= level_) Write(message, GetLevelName(level), loggerName);
}

// --- OStreamAppender --------------------------------------------------------

OStreamAppender::OStreamAppender(std::u16string name, std::ostream* stream, bool narrowOnly, bool showLevel)
    : Appender(std::move(name)), stream_(stream), narrowOnly_(narrowOnly), showLevel_(showLevel) {}

// The clone writes to the same stream, which must outlive both.
std::unique_ptr<Appender> OStreamAppender::Clone() const { return std::make_unique<OStreamAppender>(*this); }

void OStreamAppender::Write(std::u16string_view message, std::u16string_view levelName,
                            std::u16string_view loggerName) {
  if (stream_ == nullptr) return;
  // Everything is turned into UTF-8 bytes first: a byte stream cannot fail
  // on a character it cannot convert.
  std::string out;
  if (showLevel_) {
    out += plat::toUtf8(levelName);
    if (!loggerName.empty()) {
      out += " (";
      out += plat::toUtf8(loggerName);
      out += ')';
    }
    out += ": ";
  }
  if (narrowOnly_) {
    std::u16string shown;
    shown.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
      const char16_t c = message[i];
      // U+00E9 is kept and leaves as the UTF-8 bytes C3 A9. The pair D83D DE00 becomes one "#",
      // and so does a lone surrogate.
      if (c <= 0xFF) {
        shown.push_back(c);
        continue;
      }
      shown.push_back(u'#');
      // A surrogate pair is one character.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < message.size() && message[i + 1] >= 0xDC00 &&
          message[i + 1] <= 0xDFFF)
        ++i;
    }
    out += plat::toUtf8(shown);
  } else {
    out += plat::toUtf8(message);
  }
  out += '\n';
  stream_->write(out.data(), static_cast<std::streamsize>(out.size()));
  stream_->flush();
}

void OStreamAppender::Log(std::u16string_view message, std::int32_t level, std::u16string_view loggerName) {
  if (level >= level_) Write(message, GetLevelName(level), loggerName);
}

namespace {
std::u16string widenBytes(std::string_view text) {
  std::u16string wide;
  wide.reserve(text.size());
  // Goes through unsigned char because, where char is signed, byte E9 would otherwise widen to
  // FFE9 instead of 00E9.
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}
}  // namespace

void OStreamAppender::WriteA(std::string_view message, std::string_view levelName, std::string_view loggerName) {
  Write(widenBytes(message), widenBytes(levelName), widenBytes(loggerName));
}

void OStreamAppender::LogA(std::string_view message, std::int32_t level, std::string_view loggerName) {
  Log(widenBytes(message), level, widenBytes(loggerName));
}

// --- Logger -----------------------------------------------------------------

Logger::Logger(std::u16string name) : name_(std::move(name)) {}

Logger::~Logger() {
  std::lock_guard guard(lock_);
  appenders_.clear();
}

void Logger::Log(std::u16string_view message, std::int32_t level) {
  // Held through all the writes, so entries of one logger keep their order and no appender is
  // removed midway.
  std::lock_guard guard(lock_);
  if (level < level_) return;
  for (auto& [name, appender] : appenders_) appender->Log(message, level, name_);
  if (additive_) {
    RootAppenderTable& root = rootAppenders();
    // Different loggers share these appenders, so their own locks are not enough here. Code that
    // holds this lock must not wait for a logger's lock, or two threads could deadlock.
    std::lock_guard rootGuard(root.lock);
    for (auto& [name, appender] : root.appenders) appender->Log(message, level, name_);
  }
}

void Logger::AddAppender(const Appender& appender) {
  std::unique_ptr<Appender> copy = appender.Clone();
  std::lock_guard guard(lock_);
  // Copied out first, because copy is moved from below.
  const std::u16string name = copy->GetName();
  // The old appender is destroyed before the new one opens, which closes its file and ends its
  // hold. With both alive, the new one might not get the same file alone.
  appenders_.erase(name);
  Appender& stored = *appenders_.emplace(name, std::move(copy)).first->second;
  stored.Open();
}

void Logger::RemoveAppender(std::u16string_view name) {
  std::lock_guard guard(lock_);
  // An unknown name is ignored. Erasing a FileAppender closes its file.
  if (auto it = appenders_.find(name); it != appenders_.end()) appenders_.erase(it);
}

bool Logger::HasAppender(std::u16string_view name) const {
  std::lock_guard guard(lock_);
  return appenders_.find(name) != appenders_.end();
}

void Logger::SetLevel(std::int32_t level) {
  std::lock_guard guard(lock_);
  level_ = level;
}

std::int32_t Logger::GetLevel() const {
  std::lock_guard guard(lock_);
  return level_;
}

void Logger::SetAdditive(bool additive) {
  std::lock_guard guard(lock_);
  additive_ = additive;
}

void AddRootAppender(const Appender& appender) {
  std::unique_ptr<Appender> copy = appender.Clone();
  RootAppenderTable& root = rootAppenders();
  // Unlike a logger's lock this one is not re-entrant, so nothing called under it may log through
  // an additive logger.
  std::lock_guard guard(root.lock);
  const std::u16string name = copy->GetName();
  // As in AddAppender, the old appender must let go of its file before the new one opens it.
  root.appenders.erase(name);
  Appender& stored = *root.appenders.emplace(name, std::move(copy)).first->second;
  stored.Open();
}

void RemoveRootAppender(std::u16string_view name) {
  RootAppenderTable& root = rootAppenders();
  std::lock_guard guard(root.lock);
  if (auto it = root.appenders.find(name); it != root.appenders.end()) root.appenders.erase(it);
}

// --- LogBuf / LogStream -----------------------------------------------------

LogBuf::~LogBuf() {
  // Text that was never flushed is still logged rather than lost.
  try {
    // In a destructor the virtual call stops at this class, so LogBuf::sync runs. An exception
    // must not leave a destructor, hence the catch.
    if (!str().empty()) sync();
  } catch (...) {
  }
}

int LogBuf::sync() {
  const std::string text = str();
  // Emptied before logging, so the next flush does not repeat the text even if Log throws.
  str(std::string());
  if (logger_ != nullptr) logger_->Log(plat::toUtf16(text), level_);
  return 0;
}

// The ostream base is built before buf_, so it starts without a buffer; rdbuf then attaches buf_
// and clears the error state that the null buffer caused.
LogStream::LogStream(std::int32_t level, Logger* logger) : std::ostream(nullptr), buf_(logger, level) {
  rdbuf(&buf_);
}

// Detached because buf_ is destroyed before the ostream base. Text still unflushed is logged by
// the destructor of buf_, so the logger must outlive the stream.
LogStream::~LogStream() { rdbuf(nullptr); }
