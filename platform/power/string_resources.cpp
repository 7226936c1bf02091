#include "platform/power/string_resources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "platform/core/text.h"
#include "platform/power/resources_dir.h"

namespace plat::res {

namespace {
namespace fs = std::filesystem;

thread_local std::vector<std::u16string> tThreadLanguages;

using Table = std::unordered_map<std::uint32_t, std::u16string>;

// Tables are read once and kept: they do not change while a program runs.
// Keyed by program, language and the resources override in force (tests
// point it at tables of their own); a null entry is a table that is absent.
std::shared_mutex gTablesMutex;  // guards gTables; the tables themselves are never changed
std::unordered_map<std::string, std::shared_ptr<const Table>> gTables;
constexpr std::size_t kMaxRemembered = 1024;

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Table parseTable(std::istream& in) {
  Table t;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos || tab > 10) continue;  // not "id<TAB>text"
    std::uint64_t id = 0;
    bool digits = true;
    for (std::size_t i = 0; i < tab; ++i) {
      if (line[i] < '0' || line[i] > '9') digits = false;
      else id = id * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    if (!digits || id > 0xFFFFFFFFull) continue;
    // The first entry of an id wins; a repeat is a slip in the table.
    t.emplace(static_cast<std::uint32_t>(id), toUtf16(unescape(std::string_view(line).substr(tab + 1))));
  }
  return t;
}

bool validProgram(std::string_view program) {
  return !program.empty() && program.find('/') == std::string_view::npos && program.find("..") == std::string_view::npos;
}

fs::path tablePath(std::string_view program, std::u16string_view language) {
  if (!validProgram(program) || !isLanguageName(language)) return {};
  return findResource(fs::path("strings") / std::string(program) / (toUtf8(language) + ".txt"));
}

std::shared_ptr<const Table> loadTable(const fs::path& file) {
  if (file.empty()) return nullptr;
  std::ifstream in(file);
  if (!in) return nullptr;
  return std::make_shared<const Table>(parseTable(in));
}

// The table of `program` in `language`, read on first use; null when none.
std::shared_ptr<const Table> table(std::string_view program, std::u16string_view language) {
  if (!validProgram(program) || !isLanguageName(language)) return nullptr;  // never a table: not kept
  std::string key(program);
  key += '\n';
  key += toUtf8(language);
  key += '\n';
  if (const char* v = std::getenv("TAMREL_RESOURCES_DIR")) key += v;
  {
    std::shared_lock lk(gTablesMutex);
    if (auto it = gTables.find(key); it != gTables.end()) return it->second;
  }
  // Read outside the lock; two first readers both read, the first one in wins.
  std::shared_ptr<const Table> t = loadTable(tablePath(program, language));
  std::lock_guard lk(gTablesMutex);
  // Absent tables are remembered only up to a bound, so that odd language
  // names cannot make the cache grow without end.
  if (!t && gTables.size() >= kMaxRemembered) return nullptr;
  return gTables.emplace(std::move(key), std::move(t)).first->second;
}

bool alnum(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'); }

void addUnique(std::vector<std::u16string>& list, const std::u16string& name) {
  if (name.empty()) return;
  for (const auto& n : list)
    if (equalsIgnoreCase(n, name)) return;
  list.push_back(name);
}

std::u16string neutralParent(const std::u16string& name) {
  std::size_t dash = name.find(u'-');
  return dash == std::u16string::npos ? std::u16string() : name.substr(0, dash);
}
}  // namespace

bool isLanguageName(std::u16string_view name) {
  // A primary tag of 2 or 3 letters, then subtags of 1 to 8 letters or digits.
  if (name.empty() || name.size() > 84) return false;
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < name.size() && name[i] != u'-') {
    char16_t c = name[i];
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
    ++i, ++n;
  }
  if (n < 2 || n > 3) return false;
  while (i < name.size()) {
    ++i;  // the dash
    std::size_t len = 0;
    while (i < name.size() && name[i] != u'-') {
      if (!alnum(name[i])) return false;
      ++i, ++len;
    }
    if (len < 1 || len > 8) return false;
  }
  return true;
}

std::u16string languageFromLocale(std::string_view locale) {
  std::string s(locale.substr(0, locale.find_first_of(".@")));
  if (s.empty() || s == "C" || s == "POSIX") return {};
  std::replace(s.begin(), s.end(), '_', '-');
  std::u16string name = toUtf16(s);
  return isLanguageName(name) ? name : std::u16string();
}

namespace {
std::vector<std::u16string> languagesFrom(const char* lang, const char* language) {
  std::vector<std::u16string> raw;
  // LANGUAGE is honoured only with a real locale, as gettext does.
  std::u16string fromLang = lang ? languageFromLocale(lang) : std::u16string();
  if (language && *language && !fromLang.empty()) {
    std::string_view l(language);
    while (!l.empty()) {
      std::size_t colon = l.find(':');
      raw.push_back(languageFromLocale(l.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      l.remove_prefix(colon + 1);
    }
  }
  if (raw.empty()) raw.push_back(fromLang);
  std::vector<std::u16string> out;
  for (const auto& r : raw) {
    addUnique(out, r);
    addUnique(out, neutralParent(r));
  }
  addUnique(out, u"en-US");
  addUnique(out, u"en");
  return out;
}

// The list for the environment as it is now; every text lookup asks, so it
// is made again only when LANG or LANGUAGE changed.
const std::vector<std::u16string>& defaultLanguagesNow() {
  struct Memo {
    std::optional<std::string> lang, language;
    std::vector<std::u16string> list;
  };
  thread_local std::optional<Memo> memo;
  const char* lang = std::getenv("LANG");
  const char* language = std::getenv("LANGUAGE");
  auto same = [](const std::optional<std::string>& kept, const char* now) {
    return kept ? now && *kept == now : now == nullptr;
  };
  if (!memo || !same(memo->lang, lang) || !same(memo->language, language)) {
    Memo m;
    if (lang) m.lang = lang;
    if (language) m.language = language;
    m.list = languagesFrom(lang, language);
    memo = std::move(m);
  }
  return memo->list;
}
}  // namespace

std::vector<std::u16string> userDefaultLanguages() { return defaultLanguagesNow(); }

std::vector<std::u16string> threadPreferredLanguages() { return tThreadLanguages; }

bool setThreadPreferredLanguages(const std::vector<std::u16string>& languages) {
  if (languages.empty()) {
    tThreadLanguages.clear();
    return true;
  }
  std::vector<std::u16string> accepted;
  for (const auto& l : languages)
    if (isLanguageName(l)) addUnique(accepted, l);
  if (accepted.empty()) return false;
  tThreadLanguages = std::move(accepted);
  return true;
}

std::vector<std::u16string> preferredUiLanguages() {
  std::vector<std::u16string> out = tThreadLanguages;
  for (const auto& l : defaultLanguagesNow()) addUnique(out, l);
  return out;
}

std::vector<std::u16string> programLanguages(std::string_view program) {
  std::vector<std::u16string> out;
  if (!validProgram(program)) return out;
  for (const auto& dir : resourceFolders()) {
    std::error_code ec;
    fs::directory_iterator it(dir / "strings" / std::string(program), ec);
    if (ec) continue;
    for (const auto& e : it) {
      if (e.path().extension() != ".txt") continue;
      std::u16string name = toUtf16(e.path().stem().string());
      if (isLanguageName(name)) addUnique(out, name);
    }
    break;  // the first folder that has the program's tables is the one used
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::u16string> findString(std::string_view program, std::u16string_view language, std::uint32_t id) {
  auto t = table(program, language);
  if (!t) return std::nullopt;
  auto e = t->find(id);
  if (e == t->end()) return std::nullopt;
  return e->second;
}

std::optional<std::u16string> loadString(std::string_view program, std::uint32_t id) {
  // preferredUiLanguages() in order, without building the list.
  for (const auto& lang : tThreadLanguages)
    if (auto s = findString(program, lang, id)) return s;
  for (const auto& lang : defaultLanguagesNow()) {
    bool seen = false;
    for (const auto& t : tThreadLanguages) seen = seen || equalsIgnoreCase(t, lang);
    if (!seen)
      if (auto s = findString(program, lang, id)) return s;
  }
  return std::nullopt;
}

std::uint32_t loadString(std::string_view program, std::uint32_t id, char16_t* buffer, std::uint32_t chars) {
  if (!buffer || chars == 0) return 0;
  auto s = loadString(program, id);
  if (!s) {
    buffer[0] = u'\0';
    return 0;
  }
  std::size_t n = std::min<std::size_t>(s->size(), chars - 1);
  std::memcpy(buffer, s->data(), n * sizeof(char16_t));
  buffer[n] = u'\0';
  return static_cast<std::uint32_t>(n);
}

std::filesystem::path localizedFile(const std::filesystem::path& file) {
  for (const auto& lang : preferredUiLanguages()) {
    fs::path p = file.parent_path() / toUtf8(lang) / file.filename();
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return {};
}

ScopedThreadLanguages::ScopedThreadLanguages(const std::vector<std::u16string>& languages)
    : saved_(tThreadLanguages), accepted_(setThreadPreferredLanguages(languages)) {}

ScopedThreadLanguages::~ScopedThreadLanguages() { tThreadLanguages = saved_; }

}  // namespace plat::res
