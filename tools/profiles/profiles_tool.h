#pragma once
// The profiles tool: reads the default-profile list of one language and
// removes, renames or restores those profiles (their profile files and power
// schemes), stopping a running engine service around the work.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "include/ky_guid.h"
#include "platform/power/power.h"
#include "tools/profiles/notifier.h"

namespace pugi {
class xml_document;
}

namespace profiles_tool {

inline constexpr int kExitFail = static_cast<int>(0x80004005u);  // a needed text is missing
inline constexpr char kProgramName[] = "Profiles";
inline constexpr char16_t kProfileListFileName[] = u"ProfileList.txt";

// Text ids of the tool's string table.
enum TextId : std::uint32_t {
  kTextCaption = 103,
  kTextQuestion = 104,
  kTextMissingText = 105,
  kTextHelp = 106,
  kTextStopFailed = 107,
  kTextStartFailed = 108,
  kTextErrorCaption = 110,
  kTextNoList = 112,
  kTextWorkFailed = 115,
  kTextForegroundEngine = 116,
};

// A text the tool needs is missing; ends the run with kExitFail.
struct MissingTextError : std::runtime_error {
  explicit MissingTextError(std::uint32_t textId) : std::runtime_error("missing text"), id(textId) {}
  std::uint32_t id;
};

// One record of the profile list, cut to the lengths the list allows.
struct ProfileListRecord {
  std::u16string guid;         // 99
  std::u16string name;         // 199
  std::u16string description;  // 1499
  std::u16string className;    // 199
  std::u16string personality;  // 99
};

// An opened profile list, read as Unicode text (UTF-16 with its byte-order
// mark, else UTF-8).
class ProfileListFile {
 public:
  // nullopt when the file cannot be opened or read.
  static std::optional<ProfileListFile> open(const std::filesystem::path& path);
  // The next line without its line break; nullopt at the end of the file.
  std::optional<std::u16string> readLine();

 private:
  std::u16string text_;
  std::size_t pos_ = 0;
};

// The engine service's state, or the service-control failures.
struct EngineServiceControl {
  std::function<int()> queryState;
  std::function<int()> stop;
  std::function<int()> start;
  // Waits until the engine has stopped; false when it has not in time.
  std::function<bool()> waitStopped;
  // Waits until a starting engine runs (it takes no stop before); false
  // when it does not in time.
  std::function<bool()> waitRunning;
  // Takes the engine's single-instance object for the work, waiting up to
  // the given time; false while an engine holds it (one started with
  // "/local" is no service the tool can stop). Released by releaseInstance.
  std::function<bool(std::uint32_t timeoutMs)> takeInstance;
  std::function<void()> releaseInstance;
};
EngineServiceControl defaultEngineServiceControl();

// Texts by id from the tool's string table (the user's UI languages).
using TextLoader = std::function<std::optional<std::u16string>(std::uint32_t id)>;
TextLoader defaultTextLoader();

// "%s", "%d", "%u" and "%ls" in `format` take `arg` (the first one only);
// "%%" is a percent sign. Nothing else in the text is interpreted.
std::u16string formatText(std::u16string_view format, std::u16string_view arg);

// wcstoul(text, base 10) on a 32-bit unsigned long: leading blanks, a sign,
// digits; no digits give 0, too large gives 0xFFFFFFFF.
std::uint32_t parseUnsignedDecimal(std::u16string_view text);

// The display name of a language ("German (Germany)"); nullopt when unknown.
std::optional<std::u16string> languageDisplayName(std::u16string_view language);

class ProfilesTool {
 public:
  struct Options {
    // The folder that holds the language folders with the profile lists and
    // "Profiles/" with the default profile files.
    std::filesystem::path toolFolder;
    // The engine's profiles folder; empty: GetProfilesFolder() finds it.
    std::filesystem::path profilesFolder;
    TextLoader texts = defaultTextLoader();
    EngineServiceControl service = defaultEngineServiceControl();
  };

  ProfilesTool(Options options, Notifier& notifier);

  // The whole flow; args are the words after the program name. Answers the
  // exit code.
  int RunProfilesTool(const std::vector<std::u16string>& args);

  bool LocateProfileList(const std::u16string* language);
  // 0 a record, 1 the end of the list, -1 a record cut short (after its
  // error box).
  int ReadProfileListRecord(ProfileListFile& file, ProfileListRecord& record);
  int QueryEngineServiceState();
  void ShowWarning(const std::u16string& text);
  // The missing-text error box; loadText throws MissingTextError after it.
  void ShowMissingText(std::uint32_t id);

  std::optional<std::filesystem::path> GetProfilesFolder();
  int RemoveAllProfiles();
  int RenameOrRestoreAllProfiles(bool restore);
  int RemoveProfile(const std::u16string& guidText);
  int RenameProfile(const std::u16string& guidText, const std::u16string& name, const std::u16string& description,
                    const std::u16string& className);
  int RestoreProfile(const std::u16string& guidText, const std::u16string& name,
                     const std::u16string& description, const std::u16string& className,
                     const std::u16string& personalityGuidText);
  // Writes the power-settings module's values of `document` into `scheme`;
  // answers the number of values that could not be written.
  int WritePowerSettingsValues(const pugi::xml_document& document, const GUID& scheme);
  // The power-settings module's values of `document`; answers the number of
  // entries that name no setting.
  int collectPowerSettingsValues(const pugi::xml_document& document, std::vector<plat::power::SchemeValue>& values);

  const std::filesystem::path& profileListPath() const { return listPath_; }
  const std::u16string& languageName() const { return languageName_; }

 private:
  std::u16string loadText(std::uint32_t id);
  void showError(const std::u16string& text);
  // Opens the list (then makes Balanced active when asked) and runs the
  // operation on every record; -1 when the list or an operation failed.
  int forEachRecord(bool activateBalanced, const std::function<int(const ProfileListRecord&)>& operation);
  // Makes scheme g a copy of `personality` with the texts and the
  // power-settings values of `document`, in one step. 0 done, 1 done with
  // values that could not be written, -1 g unchanged.
  int recreateScheme(const GUID& g, const GUID& personality, const std::u16string& name,
                     const std::u16string& description, const pugi::xml_document& document);
  void writeSchemeTexts(const GUID& g, const std::u16string& name, const std::u16string& description);

  Options options_;
  Notifier& notifier_;
  std::u16string errorCaption_;
  std::filesystem::path listPath_;
  std::u16string languageName_ = u"English";
  std::optional<std::optional<std::filesystem::path>> profilesFolder_;
  bool restore_ = false, rename_ = false, remove_ = false, restart_ = false;
};

// The folder of shipped data the tool reads: the first resources folder that
// has "profiles".
std::filesystem::path defaultToolFolder();

}  // namespace profiles_tool
