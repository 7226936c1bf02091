/*
 * Runs the profile tool from its arguments to its exit code, with the engine kept stopped while
 * profiles change. RunProfilesTool settles the operation, finds the profile list and asks the user
 * if needed before it touches the service. Then it stops the engine service, takes the engine's
 * instance mutex, works through the list, releases the mutex and starts the service again. The
 * service and the texts are reached through functions in the options, for which the defaults are
 * built here. A text that cannot be loaded travels as MissingTextError and decides the exit code.
 */
#include "tools/profiles/profiles_tool.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "common/logging.h"
#include "common/service_helpers.h"
#include "platform/core/text.h"
#include "platform/power/resources_dir.h"
#include "platform/power/string_resources.h"
#include "platform/ipc/mutex.h"
#include "platform/service/service_control.h"

namespace profiles_tool {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGroupInit = 11;
constexpr std::uint32_t kGroupLocalization = 14;
// How long the engine gets to stop before the tool edits what it owns.
constexpr std::uint32_t kStopWaitMs = 60000;
// The engine's single-instance mutex (the engine program's own name).
constexpr std::u16string_view kEngineInstanceMutexName = u"Global\\TamrelUtility2InstanceMutex";
// How long a just stopped engine service gets to let go of it.
constexpr std::uint32_t kInstanceWaitMs = 10000;
// LoadString's buffer of 512 characters.
constexpr std::size_t kMaxTextChars = 511;

void logInfo(std::uint32_t group, const std::u16string& text) { AddLogEntry(group, text.c_str()); }

// The limit counts UTF-16 code units, not characters.
std::u16string cut(std::u16string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

std::u16string pathText(const fs::path& p) { return plat::toUtf16(p.string()); }

// The language folder under `folder` whose name is `language` (compared
// without regard to case) and that holds a profile list.
std::optional<fs::path> listIn(const fs::path& folder, std::u16string_view language) {
  std::error_code ec;
  fs::path exact = folder / plat::toUtf8(language) / plat::toUtf8(kProfileListFileName);
  // The direct path is tried first; the scan below is for file systems that tell case apart, where
  // "de-at" has to find a folder "de-AT". A folder whose name matches but that holds no list is
  // passed over, and a folder that cannot be read gives no result.
  if (fs::is_regular_file(exact, ec)) return exact;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& e : it) {
    if (!plat::equalsIgnoreCase(plat::toUtf16(e.path().filename().string()), language)) continue;
    fs::path p = e.path() / plat::toUtf8(kProfileListFileName);
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace

// ---- Helpers -------------------------------------------------------------

std::u16string formatText(std::u16string_view format, std::u16string_view arg) {
  // Puts arg in place of the first %s, %d, %u, %i or %ls; arg is text already, so the letter makes
  // no difference. "100%% of %s" with "x" gives "100% of x". A second placeholder, an unknown one
  // and a lone % at the end are copied as they stand, and a % inside arg is not interpreted.
  std::u16string out;
  bool used = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char16_t c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char16_t n = format[i + 1];
    if (n == u'%') {
      out += u'%';
      ++i;
    } else if (!used && (n == u's' || n == u'd' || n == u'u' || n == u'i')) {
      out += arg;
      used = true;
      ++i;
    } else if (!used && n == u'l' && i + 2 < format.size() && format[i + 2] == u's') {
      out += arg;
      used = true;
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Skips leading blanks, takes one sign and stops at the first character that is not a digit: "
// +42abc" gives 42, and text without digits gives 0. A minus wraps around, so "-1" gives
// 4294967295. Too large a number gives 4294967295 with either sign.
std::uint32_t parseUnsignedDecimal(std::u16string_view text) {
  std::size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::uint64_t value = 0;
  bool overflow = false, digits = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    digits = true;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - u'0');
    // Holding the value at the 32-bit limit keeps the next multiplication by ten well within 64
    // bits, however many digits follow.
    if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull;
  }
  if (!digits) return 0;
  if (overflow) return 0xFFFFFFFFu;
  auto v = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

// "de" gives "German" and "de-AT" gives "German (Austria)". An unknown language or region gives
// nothing instead of half a name, and the caller then shows the code itself.
std::optional<std::u16string> languageDisplayName(std::u16string_view language) {
  struct Name {
    const char* code;
    const char* name;
  };
  static constexpr Name kLanguages[] = {
      {"ar", "Arabic"},    {"cs", "Czech"},     {"da", "Danish"},   {"de", "German"},   {"el", "Greek"},
      {"en", "English"},   {"es", "Spanish"},   {"fi", "Finnish"},  {"fr", "French"},   {"he", "Hebrew"},
      {"hu", "Hungarian"}, {"it", "Italian"},   {"ja", "Japanese"}, {"ko", "Korean"},   {"nb", "Norwegian Bokmal"},
      {"nl", "Dutch"},     {"pl", "Polish"},    {"pt", "Portuguese"}, {"ro", "Romanian"}, {"ru", "Russian"},
      {"sk", "Slovak"},    {"sv", "Swedish"},   {"th", "Thai"},     {"tr", "Turkish"},  {"uk", "Ukrainian"},
      {"zh", "Chinese"},
  };
  static constexpr Name kRegions[] = {
      {"AT", "Austria"},  {"AU", "Australia"},     {"BE", "Belgium"},        {"BR", "Brazil"},
      {"CA", "Canada"},   {"CH", "Switzerland"},   {"CN", "China"},          {"CZ", "Czech Republic"},
      {"DE", "Germany"},  {"DK", "Denmark"},       {"ES", "Spain"},          {"FI", "Finland"},
      {"FR", "France"},   {"GB", "United Kingdom"}, {"GR", "Greece"},        {"HK", "Hong Kong SAR"},
      {"HU", "Hungary"},  {"IE", "Ireland"},       {"IL", "Israel"},         {"IT", "Italy"},
      {"JP", "Japan"},    {"KR", "Korea"},         {"MX", "Mexico"},         {"NL", "Netherlands"},
      {"NO", "Norway"},   {"PL", "Poland"},        {"PT", "Portugal"},       {"RO", "Romania"},
      {"RU", "Russia"},   {"SA", "Saudi Arabia"},  {"SE", "Sweden"},         {"SK", "Slovakia"},
      {"TH", "Thailand"}, {"TR", "Turkey"},        {"TW", "Taiwan"},         {"UA", "Ukraine"},
      {"US", "United States"},
  };
  std::string tag = plat::toUtf8(language);
  std::string lang = tag.substr(0, tag.find('-'));
  // Everything after the first hyphen is the region, so a tag with a script part such as
  // "zh-Hant-TW" looks up "Hant-TW" and finds no name.
  std::string region = tag.find('-') == std::string::npos ? std::string() : tag.substr(tag.find('-') + 1);
  const char* langName = nullptr;
  for (const auto& n : kLanguages)
    if (plat::equalsIgnoreCase(std::string_view(n.code), lang)) langName = n.name;
  if (!langName) return std::nullopt;
  if (region.empty()) return plat::toUtf16(langName);
  for (const auto& n : kRegions)
    if (plat::equalsIgnoreCase(std::string_view(n.code), region))
      return plat::toUtf16(std::string(langName) + " (" + n.name + ")");
  return std::nullopt;
}

TextLoader defaultTextLoader() {
  return [](std::uint32_t id) -> std::optional<std::u16string> {
    auto s = plat::res::loadString(kProgramName, id);
    if (s) *s = cut(std::move(*s), kMaxTextChars);
    return s;
  };
}

EngineServiceControl defaultEngineServiceControl() {
  EngineServiceControl c;
  // The negative codes tell which step failed: the service manager, the service or the status
  // query. RunProfilesTool acts on none of them, so a service that cannot be queried is neither
  // stopped nor started.
  c.queryState = [] {
    if (plat::svc::openServiceManager() != 0) return -1;
    if (plat::svc::openService(kEngineServiceName) != 0) return -2;
    plat::svc::StatusInfo st;
    if (plat::svc::queryServiceStatus(kEngineServiceName, &st) != 0) return -3;
    return static_cast<int>(st.currentState);
  };
  c.stop = [] { return StopEngineService(); };
  c.start = [] { return StartEngineService(); };
  c.waitStopped = [] {
    return plat::svc::waitForServiceState(kEngineServiceName, plat::svc::kStateStopped, kStopWaitMs) == 0;
  };
  c.waitRunning = [] {
    return plat::svc::waitForServiceState(kEngineServiceName, plat::svc::kStateRunning, kStopWaitMs) == 0;
  };
  // Held by the thread that runs the work; while the tool holds it no
  // engine can start under it.
  auto held = std::make_shared<std::optional<plat::Mutex>>();
  // Both functions share one holder, so releaseInstance unlocks the very mutex taken here, even if
  // the control object has been copied in between.
  c.takeInstance = [held](std::uint32_t timeoutMs) {
    plat::ErrorCode rc = 0;
    auto m = plat::Mutex::create(kEngineInstanceMutexName, false, plat::ObjectAccess::Private, rc);
    // One this user may not open is held by an engine of another user.
    if (!m) return false;
    const plat::WaitStatus w = m->lock(timeoutMs);
    // An abandoned mutex counts as taken: its last owner ended without releasing it, and the wait
    // has still made this thread the owner. On a timeout the local mutex object goes away and the
    // holder stays empty.
    if (w != plat::WaitStatus::Signaled && w != plat::WaitStatus::Abandoned) return false;
    *held = std::move(m);
    return true;
  };
  c.releaseInstance = [held] {
    // Unlocked before the object is dropped. With nothing held the call does nothing.
    if (*held) (*held)->unlock();
    held->reset();
  };
  return c;
}

fs::path defaultToolFolder() {
  auto folders = plat::res::resourceFolders();
  for (const auto& dir : folders) {
    std::error_code ec;
    // The first resource folder that has such a subfolder wins. If none has, the path under the
    // first one is returned although it does not exist, and the later search for a list fails;
    // without any resource folder the path is empty.
    if (fs::is_directory(dir / "profiles", ec)) return dir / "profiles";
  }
  return folders.empty() ? fs::path() : folders.front() / "profiles";
}

// ---- The profile list ------------------------------------------------------

std::optional<ProfileListFile> ProfileListFile::open(const fs::path& path) {
  // Reads the whole file at once and converts it to UTF-16, so readLine does not have to know the
  // encoding. A file that cannot be opened or read gives nothing; an empty file is valid and has
  // no lines.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  ProfileListFile f;
  auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && ((u8(0) == 0xFF && u8(1) == 0xFE) || (u8(0) == 0xFE && u8(1) == 0xFF))) {
    bool little = u8(0) == 0xFF;
    // Starts behind the two bytes of the mark and joins pairs by its byte order: 41 00 after FF FE
    // and 00 41 after FE FF both give "A". An odd byte at the end is ignored.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      unsigned lo = little ? u8(i) : u8(i + 1), hi = little ? u8(i + 1) : u8(i);
      f.text_ += static_cast<char16_t>(lo | (hi << 8));
    }
  } else {
    std::string_view v(bytes);
    if (v.size() >= 3 && u8(0) == 0xEF && u8(1) == 0xBB && u8(2) == 0xBF) v.remove_prefix(3);
    // Without a UTF-16 mark the text is taken as UTF-8, with or without its own mark.
    f.text_ = plat::toUtf16(v);
  }
  return f;
}

std::optional<std::u16string> ProfileListFile::readLine() {
  if (pos_ >= text_.size()) return std::nullopt;
  std::size_t end = text_.find(u'\n', pos_);
  if (end == std::u16string::npos) end = text_.size();
  std::u16string line = text_.substr(pos_, end - pos_);
  // Steps over the line feed, so the position may end up one past the text, which the test at the
  // top allows for. "a\n" gives "a" and then the end, with no empty line after it; an empty line
  // in the middle comes back as an empty string, which differs from the end.
  pos_ = end + 1;
  if (!line.empty() && line.back() == u'\r') line.pop_back();
  return line;
}

// Returns 0 for a complete record, 1 at the end of the list and -1 when the list ends inside a
// record. Only the search for the GUID line skips empty and indented lines; the four lines after
// it are taken as they come, so an empty description still uses up its line.
int ProfilesTool::ReadProfileListRecord(ProfileListFile& file, ProfileListRecord& record) {
  std::optional<std::u16string> line;
  for (;;) {
    line = file.readLine();
    if (!line) return 1;
    if (!line->empty() && (*line)[0] != u' ' && (*line)[0] != u'\t') break;
  }
  // The GUID is the first word of the line, and whatever follows a blank or tab is ignored.
  record.guid = cut(line->substr(0, line->find_first_of(u" \t")), 99);

  struct Field {
    std::u16string* target;
    std::size_t max;
    const char16_t* missing;
  };
  // The order here is the order of the lines in the list. Longer lines are cut to the limit, not
  // refused.
  const Field fields[] = {
      {&record.name, 199, u"Failed to read localized name!"},
      {&record.description, 1499, u"Failed to read localized description!"},
      {&record.className, 199, u"Failed to read localized class name!"},
      {&record.personality, 99, u"Failed to read GUID personality"},
  };
  for (const auto& f : fields) {
    auto l = file.readLine();
    if (!l) {
      showError(f.missing);
      return -1;
    }
    *f.target = cut(std::move(*l), f.max);
  }
  // A GUID line may carry trailing blanks; the GUID itself has none.
  while (!record.personality.empty() && (record.personality.back() == u' ' || record.personality.back() == u'\t'))
    record.personality.pop_back();
  return 0;
}

// ---- The flow ----------------------------------------------------------------

ProfilesTool::ProfilesTool(Options options, Notifier& notifier) : options_(std::move(options)), notifier_(notifier) {}

void ProfilesTool::ShowMissingText(std::uint32_t id) {
  // Asks for the texts directly and not through loadText, which calls this method for a missing
  // text and would go round without end. If these two texts are missing as well, a fixed message
  // is shown.
  auto format = options_.texts(kTextMissingText);
  auto caption = options_.texts(kTextErrorCaption);
  if (!format || !caption) {
    notifier_.show(u"ERROR", u"LoadString() failed!", BoxIcon::Error);
    return;
  }
  notifier_.show(*caption, formatText(*format, plat::toUtf16(std::to_string(id))), BoxIcon::Error);
}

std::u16string ProfilesTool::loadText(std::uint32_t id) {
  auto s = options_.texts(id);
  if (!s) {
    logInfo(kGroupLocalization, u"Text " + plat::toUtf16(std::to_string(id)) + u" is missing");
    ShowMissingText(id);
    // The user has been told before the throw, so whoever catches this only has to remember it and
    // tidy up.
    throw MissingTextError(id);
  }
  return *s;
}

void ProfilesTool::ShowWarning(const std::u16string& text) {
  notifier_.show(loadText(kTextCaption), text, BoxIcon::Warning);
}

// Uses the caption loaded at the start of the run, so showing an error in the middle of the work
// cannot itself fail over a missing text.
void ProfilesTool::showError(const std::u16string& text) { notifier_.show(errorCaption_, text, BoxIcon::Error); }

int ProfilesTool::QueryEngineServiceState() {
  // Without a query function the state is -1, which RunProfilesTool treats as no service to stop.
  int state = options_.service.queryState ? options_.service.queryState() : -1;
  logInfo(kGroupInit, u"Engine service state: " + plat::toUtf16(std::to_string(state)));
  return state;
}

// A language given by the user is the only one tried; there is no falling back to the preferred
// languages if it has no list. Without one, the first preferred language that has a list wins.
// When nothing is found, the list path and language name stay as they were.
bool ProfilesTool::LocateProfileList(const std::u16string* language) {
  std::optional<fs::path> found;
  if (language) {
    // The name becomes a folder name: only a language name may.
    if (plat::res::isLanguageName(*language)) {
      found = listIn(options_.toolFolder, *language);
    } else {
      logInfo(kGroupLocalization, u"Not a language name: " + *language);
    }
  } else {
    for (const auto& lang : plat::res::preferredUiLanguages()) {
      if (!plat::res::isLanguageName(lang)) continue;
      if ((found = listIn(options_.toolFolder, lang))) break;
    }
  }
  if (!found) return false;
  listPath_ = *found;
  // The folder's own spelling names the language found.
  std::u16string foundLanguage = plat::toUtf16(found->parent_path().filename().string());
  logInfo(kGroupLocalization, u"Current language: " + pathText(listPath_));
  if (auto name = languageDisplayName(foundLanguage)) {
    languageName_ = cut(*name, 254);
  } else {
    // A language without a known name appears by its folder name, for example
    // "{locale:zh-Hant-TW}".
    languageName_ = cut(u"{locale:" + foundLanguage + u"}", 254);
  }
  return true;
}

int ProfilesTool::RunProfilesTool(const std::vector<std::u16string>& args) {
  bool askUser = false;
  try {
    errorCaption_ = loadText(kTextErrorCaption);
    std::optional<std::u16string> language;
    // The first argument that is no option is the language, and it ends the scan: in "-restore de
    // -remove" the last word is not looked at. A help option returns at once, before the list is
    // searched or the service touched.
    for (const auto& a : args) {
      if (plat::equalsIgnoreCase(a, u"-h") || plat::equalsIgnoreCase(a, u"/h") || a == u"-?" || a == u"/?") {
        std::u16string caption = loadText(kTextCaption);
        notifier_.show(caption, loadText(kTextHelp), BoxIcon::None);
        return 0;
      }
      if (plat::equalsIgnoreCase(a, u"-restore")) {
        restore_ = true;
      } else if (plat::equalsIgnoreCase(a, u"-rename")) {
        rename_ = true;
      } else if (plat::equalsIgnoreCase(a, u"-remove")) {
        remove_ = true;
      } else {
        language = a;
        break;
      }
    }
    // Equal flags mean that neither or both of -restore and -rename were given, and both cases are
    // put to the user. -remove outranks the other two and asks nothing. From here on restore_
    // alone separates restoring from renaming, so it is cleared until the user says Yes.
    if (!remove_ && restore_ == rename_) {
      askUser = true;
      restore_ = false;
    }

    if (!LocateProfileList(language ? &*language : nullptr)) {
      ShowWarning(loadText(kTextNoList));
      return -1;
    }

    // The question comes before the service is stopped, so a Cancel leaves the engine running
    // undisturbed.
    if (askUser) {
      std::u16string caption = loadText(kTextCaption);
      std::u16string question = formatText(loadText(kTextQuestion), languageName_);
      switch (notifier_.ask(caption, question)) {
        case BoxAnswer::Yes: restore_ = true; break;
        case BoxAnswer::No: rename_ = true; break;
        default: logInfo(kGroupInit, u"Cancelled; nothing changed"); return 0;
      }
    }
  } catch (const MissingTextError&) {
    // The engine has not been stopped yet, so there is nothing to undo before leaving.
    return kExitFail;
  }

  // From here on a missing text is kept instead of ending the run at once, so that the release and
  // the restart below still happen.
  std::optional<MissingTextError> missing;
  int state = QueryEngineServiceState();
  if (state == 2 || state == 4 || state == 5 || state == 6 || state == 7) {
    restart_ = true;
    // A starting or continuing engine refuses a stop until it runs.
    if (state == 2 || state == 5) {
      bool running = options_.service.waitRunning();
      logInfo(kGroupInit, running ? u"Engine service running" : u"Engine service did not reach running in time");
    }
    // The result of the wait above is only logged; the stop is requested even if the engine did
    // not reach running in time.
    bool stopped = options_.service.stop() == 0;
    logInfo(kGroupInit, stopped ? u"Engine service stop requested" : u"Engine service stop request failed");
    // The engine must have let go of its files and schemes before they change.
    if (stopped) {
      stopped = options_.service.waitStopped();
      logInfo(kGroupInit, stopped ? u"Engine service stopped" : u"Engine service did not stop in time");
    }
    // A failed stop is a warning and does not end the run. Whether the work may go on is decided
    // by the instance mutex below.
    if (!stopped) {
      try {
        ShowWarning(loadText(kTextStopFailed));
      } catch (const MissingTextError& e) {
        missing = e;
      }
    }
  }

  // An engine that is not the service (started with /local) still runs
  // after the stop: it keeps its single-instance object. Nothing may change
  // under it.
  bool instanceTaken = false;
  int result = 0;
  if (!missing) {
    // An engine service that was just stopped gets up to 10 seconds to give up the mutex; if none
    // was stopped, a wait of 0 only tests it. Service controls without a takeInstance function
    // count as having it.
    instanceTaken = !options_.service.takeInstance || options_.service.takeInstance(restart_ ? kInstanceWaitMs : 0);
    if (!instanceTaken) {
      logInfo(kGroupInit, u"An engine outside the engine service is running; nothing changed");
      result = -1;
      try {
        ShowWarning(loadText(kTextForegroundEngine));
      } catch (const MissingTextError& e) {
        missing = e;
      }
    }
  }
  if (!missing && instanceTaken) {
    bool failedWithError = false;
    try {
      // The flag for removal is looked at first, so it wins over a -restore given with it.
      result = remove_ ? RemoveAllProfiles() : RenameOrRestoreAllProfiles(restore_);
    } catch (const MissingTextError& e) {
      // Everything thrown by the work is caught here, because an exception that left this method
      // would skip the release of the mutex and the restart of the service. A missing text has its
      // own branch: it has already been shown and leads to kExitFail, while other errors are
      // reported below and give -1.
      missing = e;
    } catch (const std::exception& e) {
      logInfo(kGroupInit, u"The work ended with an error: " + plat::toUtf16(e.what()));
      failedWithError = true;
    } catch (...) {
      logInfo(kGroupInit, u"The work ended with an unknown error");
      failedWithError = true;
    }
    if (failedWithError) {
      result = -1;
      try {
        ShowWarning(loadText(kTextWorkFailed));
      } catch (const MissingTextError& e) {
        missing = e;
      }
    }
  }

  // Has to come before the start, since no engine can start while the tool still holds its
  // instance mutex.
  if (instanceTaken && options_.service.releaseInstance) options_.service.releaseInstance();
  // Started again even when a missing text ends the run, so a stopped engine
  // is never left behind.
  if (restart_) {
    bool started = options_.service.start() == 0;
    logInfo(kGroupInit, started ? u"Engine service start requested" : u"Engine service start failed");
    // If a text was already missing, no further box is tried; the failed start is in the log.
    if (!started && !missing) {
      try {
        ShowWarning(loadText(kTextStartFailed));
      } catch (const MissingTextError& e) {
        missing = e;
      }
    }
  }
  // A missing text outranks the result of the work, even when every profile was changed.
  if (missing) return kExitFail;
  logInfo(kGroupInit, u"Result: " + plat::toUtf16(std::to_string(result)));
  return result;
}

}  // namespace profiles_tool
