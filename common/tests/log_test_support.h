#pragma once
// Helpers of the logging tests: an appender that records what it is given,
// and file readers that undo the two log encodings.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace logtest {

struct Entry {
  std::u16string message;
  std::u16string levelName;
  std::u16string loggerName;
};

// Shared by an appender and all its clones (the logger keeps a clone).
struct Sink {
  std::mutex lock;
  std::vector<Entry> entries;
  int opens = 0;

  std::vector<Entry> snapshot() {
    std::lock_guard guard(lock);
    return entries;
  }
};

class RecordingAppender : public Appender {
 public:
  RecordingAppender(std::u16string name, std::shared_ptr<Sink> sink, std::int32_t level = kLogTrace)
      : Appender(std::move(name)), sink_(std::move(sink)) {
    level_ = level;
  }
  std::unique_ptr<Appender> Clone() const override { return std::make_unique<RecordingAppender>(*this); }
  void Open() override {
    std::lock_guard guard(sink_->lock);
    ++sink_->opens;
  }
  void Write(std::u16string_view message, std::u16string_view levelName,
             std::u16string_view loggerName) override {
    std::lock_guard guard(sink_->lock);
    sink_->entries.push_back({std::u16string(message), std::u16string(levelName), std::u16string(loggerName)});
  }
  void Log(std::u16string_view message, std::int32_t level, std::u16string_view loggerName) override {
    if (level >= level_) Write(message, GetLevelName(level), loggerName);
  }

 private:
  std::shared_ptr<Sink> sink_;
};

std::string readBytes(const std::filesystem::path& path);
// UTF-16LE after a leading FF FE; fails the test when the mark is missing.
std::u16string readUtf16File(const std::filesystem::path& path);
// UTF-8 without a mark; fails the test when the file starts with FF FE.
std::u16string readUtf8File(const std::filesystem::path& path);
std::filesystem::path osPath(std::u16string_view name);

}  // namespace logtest
