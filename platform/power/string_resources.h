#pragma once
// String resources: one table per program and language under
// resources/strings/<program>/<language>.txt (UTF-8; one entry a line: the
// numeric id, a tab, the text with \n, \t and \\ escapes; '#' lines and
// blank lines are skipped), looked up in the thread's preferred UI languages.
// A table is read on first use and kept for the program's life: the tables
// do not change while a program runs. Safe from any thread.
//
// Preferred languages: those set on the calling thread (as given), then the
// user's from LANGUAGE (a colon list) or else LANG ("de_DE.UTF-8" is
// "de-DE"), each followed by its neutral parent ("de"), then "en-US" and "en".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::res {

// Languages with a table for `program`, sorted by name.
std::vector<std::u16string> programLanguages(std::string_view program);

// The text of `id` in exactly one language's table.
std::optional<std::u16string> findString(std::string_view program, std::u16string_view language, std::uint32_t id);

// The text of `id` in the first language of preferredUiLanguages() whose
// table holds it; nullopt when none does.
std::optional<std::u16string> loadString(std::string_view program, std::uint32_t id);

// Copies the text (cut to chars - 1 and terminated) and answers its copied
// length; 0 when not found or chars is 0 (the buffer is then left as it
// was, or made empty when chars > 0).
std::uint32_t loadString(std::string_view program, std::uint32_t id, char16_t* buffer, std::uint32_t chars);

// The user's languages (from the environment), each with its neutral parent
// after it, then "en-US" and "en"; no repeats.
std::vector<std::u16string> userDefaultLanguages();

// Languages set on the calling thread; empty when none are set.
std::vector<std::u16string> threadPreferredLanguages();

// Sets the calling thread's languages. Names that are not language names
// are skipped; answers false (and changes nothing) when none is left. An
// empty list clears the thread's setting.
bool setThreadPreferredLanguages(const std::vector<std::u16string>& languages);

// The thread's languages, then userDefaultLanguages(); no repeats (compared
// without regard to case). This is the lookup order.
std::vector<std::u16string> preferredUiLanguages();

// The copy of `file` for the first preferred UI language that has one, kept
// as <folder of file>/<language>/<file name>; empty when none has.
std::filesystem::path localizedFile(const std::filesystem::path& file);

// Whether `name` is a language name ("en", "de-DE", "zh-Hans").
bool isLanguageName(std::u16string_view name);

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" give "".
std::u16string languageFromLocale(std::string_view locale);

// Sets the thread's languages for a scope and restores the previous ones.
class ScopedThreadLanguages {
 public:
  explicit ScopedThreadLanguages(const std::vector<std::u16string>& languages);
  ~ScopedThreadLanguages();
  ScopedThreadLanguages(const ScopedThreadLanguages&) = delete;
  ScopedThreadLanguages& operator=(const ScopedThreadLanguages&) = delete;
  bool accepted() const { return accepted_; }

 private:
  std::vector<std::u16string> saved_;
  bool accepted_;
};

}  // namespace plat::res
