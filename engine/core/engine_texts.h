#pragma once
// The engine's own texts: the languages that have a string table for the
// engine program, the current language, and lookups of a string identifier
// through a fixed table of fallback lists. Modules reach GetLocalizedString
// through the callback table; clients list and set the language over RPC.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ky_types.h"

namespace engine {

class EngineTexts {
 public:
  static constexpr const char* kEngineProgram = "TamrelUtility2Service";

  explicit EngineTexts(std::string program = kEngineProgram);

  // Lists the languages with a table and takes the thread's first preferred
  // UI language as the current one. Always true.
  bool InitializeLocalizedStringsEngine();

  // 0 found; 1 not found (the buffer then holds "No translation available",
  // cut to the buffer) or the languages could not be set; 2 no buffer or no
  // room; 12 out of memory. A null locale means the current language.
  _KYStatus GetLocalizedString(const char16_t* locale, std::uint32_t stringId, char16_t* buffer,
                               std::uint32_t bufferChars);

  // The engine language of that index; 2 for a null record or an index
  // beyond the list.
  _KYStatus GetEngineLocaleInfo(std::uint32_t index, _KYLocaleInfo* out) const;

  // 0 when the language (compared without regard to case) has a table; it
  // becomes current with the letter case given. 2 otherwise.
  _KYStatus SetLocale(const char16_t* locale);

  std::uint32_t languageCount() const;
  std::u16string currentLanguage() const;

  // The fallback list of a language ("de-DE;de;en-US;en"); empty when the
  // table has no row for it (exact, case-sensitive).
  static std::u16string fallbackList(std::u16string_view language);

 private:
  const std::string program_;
  mutable std::mutex mutex_;  // guards languages_ and current_
  std::vector<std::u16string> languages_;
  std::u16string current_;
};

}  // namespace engine
