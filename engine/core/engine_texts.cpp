/*
 * Looks up the engine's strings by steering the calling thread's preferred UI languages.
 * Initialization stores the languages that have a table and picks a current one; SetLocale changes
 * that choice later. A lookup turns its language into a fallback list, sets that list on the
 * thread and then loads the string. The stored languages are shared between threads under one
 * mutex, which is not held while a string is loaded.
 */
#include "engine/core/engine_texts.h"

#include <new>

#include "engine/core/engine_log.h"
#include "platform/core/text.h"
#include "platform/power/string_resources.h"

namespace engine {
namespace {

struct FallbackRow {
  const char16_t* language;
  const char16_t* list;
};

// Each list runs from the most specific language to the most general, as in "pt-BR;pt;en-US;en",
// and every list ends in English.
constexpr FallbackRow kFallbacks[] = {
    {u"cs", u"cs;en-US;en"},
    {u"cs-CZ", u"cs-CZ;cs;en-US;en"},
    {u"de", u"de;en-US;en"},
    {u"de-DE", u"de-DE;de;en-US;en"},
    {u"en", u"en"},
    {u"en-US", u"en-US;en"},
    {u"es", u"es;en-US;en"},
    {u"es-ES", u"es-ES;es;en-US;en"},
    {u"fr", u"fr;en-US;en"},
    {u"fr-FR", u"fr-FR;fr;en-US;en"},
    {u"it", u"it;en-US;en"},
    {u"it-IT", u"it-IT;fr;en-US;en"},
    {u"ja", u"ja;en-US;en"},
    {u"ja-JP", u"ja-JP;ja;en-US;en"},
    {u"ko", u"ko;en-US;en"},
    {u"ko-KR", u"ko-KR;ko;en-US;en"},
    {u"nl", u"nl;en-US;en"},
    {u"nl-NL", u"nl-NL;nl;en-US;en"},
    {u"pl", u"pl;en-US;en"},
    {u"pl-PL", u"pl-PL;pl;en-US;en"},
    {u"pt", u"pt;en-US;en"},
    {u"pt-BR", u"pt-BR;pt;en-US;en"},
    {u"ru", u"ru;en-US;en"},
    {u"ru-RU", u"ru-RU;ru;en-US;en"},
    {u"sv", u"sv;en-US;en"},
    {u"sv-SE", u"sv-SE;sv;en-US;en"},
    {u"zh-Hans", u"zh-Hans;en-US;en"},
    {u"zh-CN", u"zh-CN;zh-Hans;en-US;en"},
};

// A language name from outside is read no further than the 85 units a
// language buffer holds; a longer text names no language.
constexpr std::size_t kLanguageChars = 85;

// Empty pieces are dropped, so "de;;en" gives two entries and an empty list gives none. The loop
// ends because start moves one past the last separator or past the end.
std::vector<std::u16string> splitList(std::u16string_view list) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(u';', start);
    if (end == std::u16string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

EngineTexts::EngineTexts(std::string program) : program_(std::move(program)) {}

std::u16string EngineTexts::fallbackList(std::u16string_view language) {
  for (const auto& row : kFallbacks)
    if (language == row.language) return row.list;
  return {};
}

// Both queries run before the lock is taken, so other callers wait only for the assignments. With
// no preferred language the current one stays as it was.
bool EngineTexts::InitializeLocalizedStringsEngine() {
  auto languages = plat::res::programLanguages(program_);
  auto preferred = plat::res::preferredUiLanguages();
  std::lock_guard<std::mutex> lock(mutex_);
  languages_ = std::move(languages);
  if (!preferred.empty()) current_ = preferred.front();
  return true;
}

_KYStatus EngineTexts::GetLocalizedString(const char16_t* locale, std::uint32_t stringId, char16_t* buffer,
                                          std::uint32_t bufferChars) {
  if (!buffer || bufferChars == 0) return STATUS_INVALID_ARG;
  try {
    std::vector<std::u16string> saved;
    std::u16string language;
    if (locale) {
      saved = plat::res::threadPreferredLanguages();
      // The text need not be terminated within the limit; at most kLanguageChars units are taken
      // from it.
      language.assign(locale, plat::boundedLength(locale, kLanguageChars));
    } else {
      language = currentLanguage();
    }
    const std::u16string list = fallbackList(language);
    // A language without a row leaves the thread's languages untouched, and the string is then
    // looked up with whatever the thread already prefers.
    if (!list.empty() && !plat::res::setThreadPreferredLanguages(splitList(list))) {
      engineLog(kGroupTexts, kError, u"Engine Localization: Failed to set Preferred UI language: " + list);
      return STATUS_FAILED;
    }
    _KYStatus result = STATUS_OK;
    // A zero length counts as not found. The status is kept in result instead of being returned
    // here, so that the thread's languages are still restored below.
    if (plat::res::loadString(program_, stringId, buffer, bufferChars) == 0) {
      plat::copyToFixed(buffer, bufferChars, u"No translation available");
      result = STATUS_FAILED;
    }
    // A caller's own locale is for this lookup only.
    if (locale) plat::res::setThreadPreferredLanguages(saved);
    return result;
  } catch (const std::bad_alloc&) {
    return STATUS_OUT_OF_MEMORY;
  }
}

_KYStatus EngineTexts::GetEngineLocaleInfo(std::uint32_t index, _KYLocaleInfo* out) const {
  if (!out) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  if (index >= languages_.size()) return STATUS_INVALID_ARG;
  plat::copyToFixed(out->localeName, languages_[index]);
  return STATUS_OK;
}

_KYStatus EngineTexts::SetLocale(const char16_t* locale) {
  // The text is made before the null check so that a refused null call also shows in the log.
  std::u16string requested = locale ? std::u16string(locale, plat::boundedLength(locale, kLanguageChars)) : u"(null)";
  engineLog(kGroupTexts, kInfo, u"Engine Localization: SetLocale(" + requested + u")");
  if (!locale) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& l : languages_) {
    // Only a language from the list built at initialization is accepted; before that the list is
    // empty and every locale is refused.
    if (plat::equalsIgnoreCase(l, requested)) {
      current_ = requested;
      return STATUS_OK;
    }
  }
  return STATUS_INVALID_ARG;
}

std::uint32_t EngineTexts::languageCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::uint32_t>(languages_.size());
}

std::u16string EngineTexts::currentLanguage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

}  // namespace engine
