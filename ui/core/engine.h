#pragma once
// CEngine: the GUI's one connection to the engine. It connects (retrying
// while the engine starts), chooses the engine's language, sorts every
// module's properties into nine settings lists by "TabDefinitions.xml",
// marks the settings shown in minutes ("Seconds2MinList.txt"), loads the
// profiles, and hands each engine notification to the main dialog's thread,
// waiting until it has been handled there.
#include <QPointer>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ky_types.h"
#include "ui/core/profile.h"
#include "ui/core/setting.h"
#include "ui/core/xml_wrappers.h"

class QObject;

inline constexpr std::int32_t kTabCount = 9;
inline constexpr std::int32_t kDefaultTab = 8;

// The property GUIDs listed in a seconds-to-minutes file, in order. A line
// holds a braced GUID, optionally followed by ":" or "/" and a note; lines
// starting with "/" and blank lines are skipped. One malformed GUID makes
// the whole list empty (no setting is marked).
std::vector<GUID> ReadSecondsToMinutesList(const std::filesystem::path& file);

// The tab of a property by the tab definitions: a rule for the exact
// setting, else the most specific class rule of the module, else 8.
std::int32_t TabIndexFor(const CXmlDocumentWrapper& definitions, const _KYModuleInfo& module,
                         const _KYGroupInfo& group, const _KYPropertyInfo& property);

// The index of the engine locale to use: the first of the user's `preferred`
// names (in the user's order; an empty name ends the list) that an engine
// locale spells exactly, case included. Empty names in `engineLocales` stand
// for locales that could not be read. -1 when none matches.
std::int32_t ChooseLocale(const std::vector<std::u16string>& preferred,
                          const std::vector<std::u16string>& engineLocales);

class CEngine {
 public:
  enum class MessageIcon { Error, Warning };
  // Shows a message without owner; replaceable (the default is a message box).
  using MessageHandler = std::function<void(const std::u16string& caption, const std::u16string& text, MessageIcon)>;
  // Runs on the main dialog's thread for each engine notification.
  using NotificationSink = std::function<void(const _KYNotificationInfo&)>;

  // `dataFolder` holds "TabDefinitions.xml" and "Seconds2MinList.txt"; empty
  // means the program's resources folder.
  explicit CEngine(std::filesystem::path dataFolder = {});
  virtual ~CEngine();
  CEngine(const CEngine&) = delete;
  CEngine& operator=(const CEngine&) = delete;

  // Connects and loads everything; false is a failed start. `mainDialog`
  // is the notification target: `sink` runs on its thread while it exists.
  bool Initialize(QObject* mainDialog, NotificationSink sink);
  // The connection was lost (the engine ended or restarted): lets go of it
  // and runs the connect flow of Initialize again, the crash-recovery
  // message included. The settings lists and the profile list are made
  // anew, so nothing may keep pointers into them across the call.
  bool Reconnect();
  // A call reaches the engine of this process's binding.
  static bool EngineAnswers();
  bool SelectLanguage();
  bool LoadSettings();
  std::int32_t GetTabIndex(const _KYModuleInfo& module, const _KYGroupInfo& group,
                           const _KYPropertyInfo& property) const;
  bool GetSettings(std::int32_t tab, CSettings** list) const;
  bool LoadTabValues(std::int32_t tab, CSettings** list, const GUID& profile);
  bool LoadProfiles();
  CProfiles& GetProfiles() { return profiles_; }
  _KYPowerType GetPowerSource() const;
  void SetEngineShutDown() { engineShutDown_ = true; }
  bool EngineShutDown() const { return engineShutDown_; }
  bool IsConnected() const { return connected_; }
  const std::array<std::int32_t, 4>& EngineVersion() const { return engineVersion_; }
  const std::array<std::int32_t, 4>& InterfaceVersion() const { return interfaceVersion_; }

  static void NotificationCallback(void* context, const _KYNotificationInfo* info);
  static bool IsSecondsToMinutes(const GUID& property);
  static std::int32_t GuidToText(std::u16string& text, const GUID& guid);
  static std::int32_t TextToGuid(std::u16string_view text, GUID* guid);

  // Outside tuning module: the automatic clock test (settings on tab 0).
  std::int32_t GetAutoClockState() const;
  std::u16string GetAutoClockMessage() const;
  void SendAutoClockCancel(const GUID& profile, _KYPowerType powerType);
  std::int32_t GetTuningNumberA() const;
  std::int32_t GetTuningNumberB() const;
  std::int32_t GetTuningNumberC() const;

  static void SetMessageHandler(MessageHandler handler);
  // Retry pause of the connect loops (one second; tests shorten it).
  static void SetRetryPauseMs(std::uint32_t ms);

 private:
  class Relay;
  void LoadSecondsToMinutesList();
  std::filesystem::path dataFile(const char* name) const;
  CSetting* tuningSetting(const GUID& property) const;
  void deliver(const _KYNotificationInfo& info);
  void closeHandOver();

  QPointer<QObject> mainDialog_;
  bool connected_ = false;
  bool engineShutDown_ = false;
  bool bound_ = false;  // KYInitializeTamrelEngine succeeded
  bool handlerRegistered_ = false;
  std::array<std::int32_t, 4> engineVersion_{};
  std::array<std::int32_t, 4> interfaceVersion_{};
  std::map<std::int32_t, std::unique_ptr<CSettings>> settingsByTab_;
  CProfiles profiles_;
  CXmlDocumentWrapper tabDefinitions_;
  std::filesystem::path dataFolder_;
  NotificationSink sink_;
  Relay* relay_ = nullptr;  // lives on the main dialog's thread
};
