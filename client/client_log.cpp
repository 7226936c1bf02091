/*
 * Chooses where the client log goes from machine-wide registry values and attaches the file
 * appender to the logging library, or detaches it when no path comes out. setUpClientLog stores
 * its choice in lastPath, which clientLogPath reads under the same mutex. The two log functions go
 * straight to the library and never look at that path.
 */
#include "client/client_log.h"

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "common/logging.h"
#include "platform/core/known_folders.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"

namespace client {
namespace {

namespace reg = plat::reg;
namespace fs = std::filesystem;

constexpr std::size_t kPathChars = 260;

std::mutex pathLock;  // guards lastPath
fs::path lastPath;

// A REG_SZ value that fits the Part's 260-character buffers; anything else
// counts as missing.
std::optional<std::u16string> readPathValue(std::u16string_view name) {
  reg::Type type = reg::Type::None;
  std::uint32_t size = 0;
  if (reg::queryValue(reg::Hive::Machine, kEngineRegistryKey, name, &type, nullptr, &size) != 0 ||
      type != reg::Type::Sz)
    return std::nullopt;
  auto text = reg::readString(reg::Hive::Machine, kEngineRegistryKey, name);
  // The limit leaves room for a terminator: 259 units pass, 260 count as missing.
  if (!text || text->empty() || text->size() >= kPathChars) return std::nullopt;
  return text;
}

// Gives nullopt for an absent value or another type, so the caller keeps the setting in force
// instead of applying zero.
std::optional<std::uint32_t> readDwordValue(std::u16string_view name) {
  reg::Type type = reg::Type::None;
  std::uint32_t size = 0;
  if (reg::queryValue(reg::Hive::Machine, kEngineRegistryKey, name, &type, nullptr, &size) != 0 ||
      type != reg::Type::Dword)
    return std::nullopt;
  return reg::readDword(reg::Hive::Machine, kEngineRegistryKey, name);
}

}  // namespace

void setUpClientLog() {
  try {
    std::optional<std::u16string> filePath;
    if (reg::keyExists(reg::Hive::Machine, kEngineRegistryKey)) {
      filePath = readPathValue(u"PerUserFilePath");
      if (auto level = readDwordValue(u"LogLevel")) SetLogThreshold(static_cast<std::int32_t>(*level));
      if (auto mask = readDwordValue(u"LogGroup")) SetLogGroupMask(*mask);
    }
    fs::path path;
    if (filePath) {
      // A full file path wins over the folder values and is used as it stands; no directory is
      // created for it.
      path = fs::path(plat::toUtf8(*filePath));
    } else {
      fs::path folder;
      if (auto perUser = readPathValue(u"PerUserPath")) {
        folder = fs::path(plat::toUtf8(*perUser));
      } else {
        const fs::path local = plat::knownFolder(plat::KnownFolder::LocalAppData);
        if (!local.empty()) folder = local / "ORV" / "TamrelUtility2";
      }
      if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        path = folder / kClientLogFileName;
        // The joined path has its own limit check: a 240-unit folder plus separator and
        // 18-character name makes 259 and stays, 241 makes 260 and leaves no file.
        if (path.native().size() >= kPathChars) path.clear();
      }
    }
    {
      // Released before the named lock is taken, so the two are never held together.
      std::lock_guard guard(pathLock);
      lastPath = path;
    }
    // The template and the hand-over are shared with threads that log now.
    NamedLock lock(u"ClientLogSetUp", &GetLoggerSection());
    if (!path.empty()) {
      FileAppender& file = GetFileAppender();
      file.SetFileName(plat::toUtf16(path.string()));
      file.SetMaxFileSize(0xFFFFF);
      file.SetAppendMode(false);
      file.SetLevel(0);
      AddAppender(file);
    } else {
      RemoveAppender(kFileAppenderName);
    }
    GetMainLogger().SetLevel(GetLogThreshold());
  } catch (...) {
    // A log that cannot be set up loses its entries; the connect goes on.
  }
}

fs::path clientLogPath() {
  std::lock_guard guard(pathLock);
  return lastPath;
}

void logLocalization(std::u16string_view message) {
  // A view need not end in a terminator, which the c_str() call below needs.
  const std::u16string text(message);
  AddLogEntry(kGroupProxyLocalization, text.c_str(), kLevelError);
}

void logClientMessage(std::u16string_view message) {
  const std::u16string text(message);
  AddLogEntry(kGroupProxyInit, text.c_str(), kLevelError);
}

}  // namespace client
