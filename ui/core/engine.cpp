/*
 * Connects the GUI to the engine through the KY client calls and keeps what the pages work with,
 * above all the settings sorted by tab and the profiles. Initialize binds, retrying while the
 * engine is not ready, then sets the language, reads settings and profiles, and finally opens the
 * way for notifications; the destructor and Reconnect undo this. A notification from another
 * thread is posted to a relay object on the dialog's thread, and the sender waits until it is
 * handled or dropped. The seconds-to-minutes list, the message handler and the notification hub
 * are shared by the whole process.
 */
#include "ui/core/engine.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>

#include "ky_client.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/power/resources_dir.h"
#include "platform/power/string_resources.h"
#include "ui/core/shell_helpers.h"
#include "ui/core/tuning_ids.h"

namespace {

// ---- Process-wide state -----------------------------------------------------

// Guards secondsToMinutes.
std::mutex secondsLock;
std::vector<GUID> secondsToMinutes;

std::mutex messageLock;  // guards messageHandler
CEngine::MessageHandler messageHandler;

std::atomic<std::uint32_t> retryPauseMs{1000};

// The handler is copied under the lock and called after the lock is released, so a handler may
// itself call SetMessageHandler without a deadlock. Without a handler the text goes to a message
// box, or to stderr when no widget application exists.
void showMessage(const std::u16string& caption, const std::u16string& text, CEngine::MessageIcon icon) {
  CEngine::MessageHandler h;
  {
    std::lock_guard g(messageLock);
    h = messageHandler;
  }
  if (h) {
    h(caption, text, icon);
    return;
  }
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    const QString c = QString::fromStdU16String(caption), t = QString::fromStdU16String(text);
    if (icon == CEngine::MessageIcon::Error) QMessageBox::critical(nullptr, c, t);
    else QMessageBox::warning(nullptr, c, t);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", plat::toUtf8(caption).c_str(), plat::toUtf8(text).c_str());
}

void retryPause() { std::this_thread::sleep_for(std::chrono::milliseconds(retryPauseMs.load())); }

// ---- Notification hand-over ---------------------------------------------------
// The receiver thread posts the record to the engine's relay object and waits
// until the relay's thread has handled it, or the relay is gone (a posted
// event of a destroyed object is deleted, which releases the waiter). The hub
// says which engine may receive: the callback's context is compared, never
// dereferenced, so a callback that comes late finds nobody.

// Guards hubOwner and hubRelay; held only to post, never while waiting.
std::mutex hubLock;
// Set and cleared together with hubRelay. One engine at a time receives records; a later
// Initialize with a dialog takes the hub over.
const CEngine* hubOwner = nullptr;
QObject* hubRelay = nullptr;

const QEvent::Type kHandOverEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Carries a borrowed pointer to the record. The posting thread waits in NotificationCallback until
// this event is destroyed, so the record has to last only as long as that call.
class HandOverEvent : public QEvent {
 public:
  HandOverEvent(const _KYNotificationInfo* info, std::shared_ptr<std::binary_semaphore> done)
      : QEvent(kHandOverEvent), info_(info), done_(std::move(done)) {}
  // Qt deletes a posted event after delivery and also when its receiver is destroyed, so releasing
  // here wakes the waiter in both cases.
  ~HandOverEvent() override { done_->release(); }
  const _KYNotificationInfo* info() const { return info_; }

 private:
  const _KYNotificationInfo* info_;
  std::shared_ptr<std::binary_semaphore> done_;
};

}  // namespace

class CEngine::Relay : public QObject {
 public:
  explicit Relay(CEngine* owner) : owner_(owner) {}
  bool event(QEvent* e) override {
    if (e->type() != kHandOverEvent) return QObject::event(e);
    owner_->deliver(*static_cast<HandOverEvent*>(e)->info());
    return true;
  }

 private:
  CEngine* owner_;
};

// ---- Seconds-to-minutes list ------------------------------------------------------

std::vector<GUID> ReadSecondsToMinutesList(const std::filesystem::path& file) {
  std::vector<GUID> list;
  std::ifstream in(file);
  if (!in) return list;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark belongs only at the start of the file; left in place it would become
    // part of the first token.
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    first = false;
    std::string kept;
    for (char c : line) {
      // Blanks, tabs and the CR of a CRLF file are dropped.
      if (c != ' ' && c != '\t' && c != '\r') kept += c;
    }
    if (kept.empty() || kept[0] == '/') continue;
    // The token ends at the first colon or slash, so whatever follows the GUID on the line, such
    // as a name or a remark, is ignored.
    std::string token = kept.substr(0, kept.find_first_of(":/\n"));
    for (char& c : token) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    auto guid = parseGuid(token);
    // One unreadable GUID discards the whole list, including the entries already read.
    if (!guid) return {};
    list.push_back(*guid);
  }
  return list;
}

// ---- Tab rules ------------------------------------------------------------------

namespace {

// The "Tab" text as a decimal number (leading digits; none count as 0).
std::int32_t tabNumber(const std::u16string& text) {
  // " 12x" gives 12, and "-3" gives -3, which validTab refuses. An empty text gives 0, which is a
  // real tab and not the default one.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  std::int64_t n = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    n = n * 10 + (text[i] - u'0');
    // Stopping here also keeps n from overflowing on a long run of digits: "4000" passes the limit
    // at its fourth digit and yields -1.
    if (n > 1000) return -1;  // far outside the tabs either way
  }
  return static_cast<std::int32_t>(negative ? -n : n);
}

bool validTab(std::int32_t tab) { return tab >= 0 && tab < kTabCount; }

// Keeps the low byte only, so callers first shift down the byte they want. The digits are lower
// case and the rules compare them as text, so 0x1A matches "0x1a" but not "0x1A".
std::u16string hexByte(std::uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFFu);
  return plat::toUtf16(buf);
}

// An attribute that must be absent or empty for a less specific rule.
std::u16string unset(const char16_t* name) {
  return std::u16string(u"(not(@") + name + u") or @" + name + u"=\"\")";
}

}  // namespace

std::int32_t TabIndexFor(const CXmlDocumentWrapper& definitions, const _KYModuleInfo& module,
                         const _KYGroupInfo& group, const _KYPropertyInfo& property) {
  // The rule for the exact GUIDs is tried first, then the class rules. A tab out of range in the
  // GUID rule moves on to the class rules, while one in a class rule ends the search with
  // kDefaultTab.
  if (!definitions.HasDocument()) return kDefaultTab;
  CXmlNodeWrapper root = definitions.RootNode();
  if (!root.HasNode()) return kDefaultTab;
  // The selections start at the document: "//TabDefinitions/..." from the root element finds the same.
  const std::u16string guidRule = u"//TabDefinitions/Guids/Guid[@SettingGuid=\"" +
                                  guidToU16String(property.propertyId) + u"\" and @GroupGuid=\"" +
                                  guidToU16String(group.groupId) + u"\" and @ModuleGuid=\"" +
                                  guidToU16String(module.moduleId) + u"\"]";
  CXmlNodeWrapper hit = root.SelectFirst(guidRule);
  if (hit.HasNode() && !hit.IsAttribute()) {
    const std::int32_t tab = tabNumber(hit.GetAttributeText(u"Tab"));
    if (validTab(tab)) return tab;
  }

  const std::u16string cls = plat::toUtf16(std::to_string(module.moduleClass));
  // A subclass value of 0x01030200 gives device "0x01", class "0x03" and subclass "0x02"; the
  // lowest byte takes no part in the choice.
  const std::u16string device = hexByte(module.moduleSubClass >> 24);
  const std::u16string pciClass = hexByte(module.moduleSubClass >> 16);
  const std::u16string pciSub = hexByte(module.moduleSubClass >> 8);
  const std::u16string base = u"//TabDefinitions/Classes/Class[@ModuleClass=\"" + cls + u"\"";
  // Each less specific rule selects only nodes without the more specific
  // attributes, so a rule for another subclass never hides the class rule.
  const std::u16string rules[] = {
      base + u" and @DeviceType=\"" + device + u"\" and @PciClass=\"" + pciClass + u"\" and @PciSubclass=\"" +
          pciSub + u"\"]",
      base + u" and @DeviceType=\"" + device + u"\" and @PciClass=\"" + pciClass + u"\" and " +
          unset(u"PciSubclass") + u"]",
      base + u" and @DeviceType=\"" + device + u"\" and " + unset(u"PciClass") + u" and " + unset(u"PciSubclass") +
          u"]",
      base + u" and " + unset(u"DeviceType") + u" and " + unset(u"PciClass") + u" and " + unset(u"PciSubclass") +
          u"]",
  };
  for (const std::u16string& rule : rules) {
    CXmlNodeWrapper node = root.SelectFirst(rule);
    if (!node.HasNode() || node.IsAttribute()) continue;
    const std::int32_t tab = tabNumber(node.GetAttributeText(u"Tab"));
    return validTab(tab) ? tab : kDefaultTab;
  }
  return kDefaultTab;
}

// ---- CEngine ------------------------------------------------------------------------

CEngine::CEngine(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) { LoadSecondsToMinutesList(); }

CEngine::~CEngine() {
  // Nobody may receive a record any more; a receiver waiting on the relay is released.
  closeHandOver();
  if (connected_) settingsByTab_.clear();
  // The callback is unregistered before the binding is released. When connected_ and
  // engineShutDown_ are both set, neither branch runs and the destructor makes no client call.
  if (connected_ && !engineShutDown_) {
    KYClientInactive();
    if (KYUnregisterNotificationHandler(&CEngine::NotificationCallback, this) != STATUS_OK) {
      const std::u16string text = ui::LoadUiString(142, u"Tamrel Utility");
      showMessage(text, text, MessageIcon::Error);
    }
    KYUninitializeTamrelEngine();
  } else if (bound_ && !connected_) {
    // A start that failed after binding still releases the binding.
    KYUninitializeTamrelEngine();
  }
}

// The hub is emptied before the relay is deleted, so NotificationCallback, which posts under the
// same lock, cannot post to a deleted object. The owner check leaves the hub alone when another
// engine has taken it over.
void CEngine::closeHandOver() {
  {
    std::lock_guard g(hubLock);
    if (hubOwner == this) {
      hubOwner = nullptr;
      hubRelay = nullptr;
    }
  }
  delete relay_;  // deletes records still queued for it
  relay_ = nullptr;
}

std::filesystem::path CEngine::dataFile(const char* name) const {
  if (!dataFolder_.empty()) return dataFolder_ / name;
  return plat::res::findResource(name);
}

void CEngine::LoadSecondsToMinutesList() {
  std::vector<GUID> list = ReadSecondsToMinutesList(dataFile("Seconds2MinList.txt"));
  std::lock_guard g(secondsLock);
  secondsToMinutes = std::move(list);
}

bool CEngine::IsSecondsToMinutes(const GUID& property) {
  std::lock_guard g(secondsLock);
  for (const GUID& g2 : secondsToMinutes) {
    if (g2 == property) return true;
  }
  return false;
}

void CEngine::SetMessageHandler(MessageHandler handler) {
  std::lock_guard g(messageLock);
  messageHandler = std::move(handler);
}

void CEngine::SetRetryPauseMs(std::uint32_t ms) { retryPauseMs = ms; }

bool CEngine::Initialize(QObject* mainDialog, NotificationSink sink) {
  // The value counts extra tries: 30 with the default pause of 1000 ms means up to 31 tries and
  // about 30 seconds of pauses, all on the calling thread.
  const std::uint32_t retries = ReadServiceStartupTimeout();
  _KYStatus status = KYInitializeTamrelEngine();
  for (std::uint32_t i = 0; i < retries && (status == STATUS_ENGINE_NOT_RUNNING || status == STATUS_ENGINE_UNREACHABLE);
       ++i) {
    retryPause();
    status = KYInitializeTamrelEngine();
  }
  if (status == STATUS_UNSUPPORTED_PROCESSOR) {
    showMessage(ui::LoadUiString(142, u"Tamrel Utility"),
                ui::LoadUiString(143, u"This processor is not supported."), MessageIcon::Error);
  } else if (status == STATUS_ENGINE_RECOVERING) {
    showMessage(ui::LoadUiString(144, u"Tamrel Utility"),
                ui::LoadUiString(145, u"The engine is recovering from a crash."), MessageIcon::Warning);
    // Called only after the warning has been shown. If the resume succeeds, binding is retried
    // while the status is still STATUS_ENGINE_RECOVERING; if not, the start fails below.
    if (KYResumeAfterCrash() == STATUS_OK) {
      for (std::uint32_t i = 0; i < retries && status == STATUS_ENGINE_RECOVERING; ++i) {
        retryPause();
        status = KYInitializeTamrelEngine();
      }
    }
  }
  if (status != STATUS_OK) return false;
  // Set before the steps that can still fail, so that the destructor or Reconnect releases the
  // binding after a partial start.
  bound_ = true;

  mainDialog_ = mainDialog;
  sink_ = std::move(sink);
  KYGetTamrelEngineVersion(&engineVersion_[0], &engineVersion_[1], &engineVersion_[2], &engineVersion_[3]);
  KYGetTamrelInterfaceVersion(&interfaceVersion_[0], &interfaceVersion_[1], &interfaceVersion_[2],
                              &interfaceVersion_[3]);
  bool ok = SelectLanguage();
  if (ok) {
    // The start goes on even if the settings cannot be read, whereas a failure with the language
    // or the profiles ends it.
    LoadSettings();
    ok = LoadProfiles();
  }
  if (!ok) return false;

  if (mainDialog != nullptr && QCoreApplication::instance() != nullptr) {
    relay_ = new Relay(this);
    if (mainDialog->thread() != relay_->thread()) relay_->moveToThread(mainDialog->thread());
    // The hub opens after the relay has its thread and before the callback is registered, so the
    // first record already finds a receiver.
    std::lock_guard g(hubLock);
    hubOwner = this;
    hubRelay = relay_;
  }
  // A receiver left from a lost connection listens to the old engine's
  // channel: take it down first (the new engine answers the unregistration).
  if (handlerRegistered_) KYUnregisterNotificationHandler(&CEngine::NotificationCallback, this);
  // Without registration the GUI runs without notifications.
  handlerRegistered_ = KYRegisterNotificationHandler(&CEngine::NotificationCallback, this) == STATUS_OK;
  KYClientActive();
  connected_ = true;
  return true;
}

// The dialog and the sink are copied first because Initialize overwrites both members. Clearing
// settingsByTab_ frees the settings, so pointers got from GetSettings before this call must be
// fetched again. handlerRegistered_ keeps its value, since Initialize uses it to take down the old
// receiver.
bool CEngine::Reconnect() {
  const QPointer<QObject> dialog = mainDialog_;
  NotificationSink sink = sink_;
  closeHandOver();
  settingsByTab_.clear();
  connected_ = false;
  engineShutDown_ = false;
  if (bound_) KYUninitializeTamrelEngine();
  bound_ = false;
  return Initialize(dialog.data(), std::move(sink));
}

bool CEngine::EngineAnswers() {
  std::array<std::int32_t, 4> v{};
  return KYGetTamrelEngineVersion(&v[0], &v[1], &v[2], &v[3]) != STATUS_FAILED;
}

std::int32_t ChooseLocale(const std::vector<std::u16string>& preferred,
                          const std::vector<std::u16string>& engineLocales) {
  // The order of the preferred names outranks the engine's: with de-DE, en-US preferred and engine
  // locales en-US, fr-FR, de-DE the result is 2; without de-DE in the engine it is 0. Names must
  // match exactly, and an empty preferred name ends the search.
  for (const std::u16string& name : preferred) {
    if (name.empty()) break;
    for (std::size_t i = 0; i < engineLocales.size(); ++i) {
      if (!engineLocales[i].empty() && engineLocales[i] == name) return static_cast<std::int32_t>(i);
    }
  }
  return -1;
}

bool CEngine::SelectLanguage() {
  std::int32_t count = 0;
  if (KYGetLocalesCount(&GUID_NULL, &count) != STATUS_OK) return false;
  // The clamp turns a negative count into an empty list and caps the allocation at 4096 entries.
  std::vector<_KYLocaleInfo> locales(static_cast<std::size_t>(std::clamp(count, 0, 4096)));
  std::vector<std::u16string> names(locales.size());
  for (std::size_t i = 0; i < locales.size(); ++i) {
    // A locale that cannot be read keeps its empty name, so the indexes of locales and names stay
    // in step and ChooseLocale passes over it.
    if (KYGetLocaleInfo(&GUID_NULL, static_cast<std::int32_t>(i), &locales[i]) == STATUS_OK) {
      names[i] = std::u16string(plat::fixedView(locales[i].localeName));
    }
  }
  const std::int32_t choice = ChooseLocale(plat::res::preferredUiLanguages(), names);
  if (choice < 0) return false;
  return KYSetLocale(&GUID_NULL, &locales[static_cast<std::size_t>(choice)]) == STATUS_OK;
}

bool CEngine::LoadSettings() {
  std::int32_t modules = 0;
  if (KYGetModulesCount(&modules) != STATUS_OK) return false;
  tabDefinitions_.LoadFile(dataFile("TabDefinitions.xml"));  // unreadable: everything on tab 8
  settingsByTab_.clear();
  // Each tab gets a list, even if it stays empty, so that the lookup by tab index below finds one
  // and GetSettings succeeds for it.
  for (std::int32_t t = 0; t < kTabCount; ++t) settingsByTab_[t] = std::make_unique<CSettings>(this);
  const std::u16string minutes = ui::LoadUiString(155, u"minutes");
  for (std::int32_t m = 0; m < modules; ++m) {
    _KYModuleInfo module{};
    if (KYGetModuleInfoByIndex(m, &module) != STATUS_OK) continue;
    std::int32_t groups = 0;
    if (KYGetGroupsCount(&module.moduleId, &groups) != STATUS_OK) continue;
    for (std::int32_t g = 0; g < groups; ++g) {
      _KYGroupInfo group{};
      if (KYGetGroupInfoByIndex(&module.moduleId, g, &group) != STATUS_OK) continue;
      std::int32_t properties = 0;
      if (KYGetPropertiesCount(&module.moduleId, &group.groupId, &properties) != STATUS_OK) continue;
      for (std::int32_t p = 0; p < properties; ++p) {
        _KYPropertyInfo info{};
        if (KYGetPropertyInfoByIndex(&module.moduleId, &group.groupId, p, &info) != STATUS_OK) continue;
        const bool inMinutes = IsSecondsToMinutes(info.propertyId);
        // The unit text is replaced before CSetting is built from info, so the setting's units and
        // its minutes flag agree.
        if (inMinutes) plat::copyToFixed(info.unitsString, minutes);
        auto setting = std::make_unique<CSetting>(info, module.moduleId, group.groupId, inMinutes);
        settingsByTab_[GetTabIndex(module, group, info)]->Add(std::move(setting));
      }
    }
  }
  return true;
}

std::int32_t CEngine::GetTabIndex(const _KYModuleInfo& module, const _KYGroupInfo& group,
                                  const _KYPropertyInfo& property) const {
  return TabIndexFor(tabDefinitions_, module, group, property);
}

// The engine keeps ownership of the list, which lasts until the settings are loaded again or
// cleared. Passing null for list just tests whether the tab exists.
bool CEngine::GetSettings(std::int32_t tab, CSettings** list) const {
  auto it = settingsByTab_.find(tab);
  if (it == settingsByTab_.end()) {
    if (list != nullptr) *list = nullptr;
    return false;
  }
  if (list != nullptr) *list = it->second.get();
  return true;
}

bool CEngine::LoadTabValues(std::int32_t tab, CSettings** list, const GUID& profile) {
  CSettings* found = nullptr;
  if (!GetSettings(tab, &found)) {
    if (list != nullptr) *list = nullptr;
    return false;
  }
  found->LoadValues(profile);
  if (list != nullptr) *list = found;
  return true;
}

bool CEngine::LoadProfiles() { return profiles_.Load(); }

_KYPowerType CEngine::GetPowerSource() const {
  plat::power::SystemPowerStatus s{};
  // Only a line status of 0 means battery; a failed query or another status counts as mains power.
  if (plat::power::getSystemPowerStatus(&s) != 0) return KY_AC;
  return s.ACLineStatus == 0 ? KY_DC : KY_AC;
}

void CEngine::NotificationCallback(void* context, const _KYNotificationInfo* info) {
  if (info == nullptr) return;
  auto done = std::make_shared<std::binary_semaphore>(0);
  QObject* relay = nullptr;
  {
    std::lock_guard g(hubLock);
    if (hubOwner == nullptr || hubOwner != context || hubRelay == nullptr) return;
    relay = hubRelay;
    // A thread that posted to itself and then waited would block for ever, since only it can
    // handle the event.
    if (QThread::currentThread() != relay->thread()) {
      // Posted under hubLock, so closeHandOver cannot delete the relay between the check and the
      // post.
      QCoreApplication::postEvent(relay, new HandOverEvent(info, done));
    } else {
      relay = nullptr;
    }
  }
  if (relay == nullptr) {
    // Already on the dialog's thread: hand over directly.
    static_cast<CEngine*>(context)->deliver(*info);
    return;
  }
  // The wait is outside hubLock; otherwise closeHandOver could not take the lock and go on to
  // delete the relay, which is what releases this thread when the engine object goes away first.
  done->acquire();
}

void CEngine::deliver(const _KYNotificationInfo& info) {
  if (mainDialog_.isNull() || !sink_) return;  // the dialog has gone
  sink_(info);
}

std::int32_t CEngine::GuidToText(std::u16string& text, const GUID& guid) {
  text = guidToU16String(guid);
  return 0;
}

std::int32_t CEngine::TextToGuid(std::u16string_view text, GUID* guid) {
  if (guid == nullptr) return ui::kEFail;
  auto parsed = parseGuid(text);
  if (!parsed) return static_cast<std::int32_t>(0x800401F3u);  // not a GUID text
  *guid = *parsed;
  return 0;
}

// The tuning settings are looked up on tab 0 only. Null means the tab or the property is missing;
// the callers below turn that into 0, an empty text or no action.
CSetting* CEngine::tuningSetting(const GUID& property) const {
  CSettings* list = nullptr;
  if (!GetSettings(0, &list) || list == nullptr) return nullptr;
  CSetting* found = nullptr;
  return list->FindByGuid(property, &found) ? found : nullptr;
}

std::int32_t CEngine::GetAutoClockState() const {
  CSetting* s = tuningSetting(ui::GUID_AUTOCLOCK_STATE);
  return s ? s->GetActiveACNumber() : 0;
}

std::u16string CEngine::GetAutoClockMessage() const {
  CSetting* s = tuningSetting(ui::GUID_AUTOCLOCK_MESSAGE);
  return s ? s->GetActiveACText() : std::u16string();
}

void CEngine::SendAutoClockCancel(const GUID& profile, _KYPowerType powerType) {
  if (CSetting* s = tuningSetting(ui::GUID_AUTOCLOCK_CANCEL)) s->Save(profile, powerType);
}

std::int32_t CEngine::GetTuningNumberA() const {
  CSetting* s = tuningSetting(ui::GUID_TUNING_NUMBER_A);
  return s ? s->GetActiveACNumber() : 0;
}

std::int32_t CEngine::GetTuningNumberB() const {
  CSetting* s = tuningSetting(ui::GUID_TUNING_NUMBER_B);
  return s ? s->GetActiveACNumber() : 0;
}

std::int32_t CEngine::GetTuningNumberC() const {
  CSetting* s = tuningSetting(ui::GUID_TUNING_NUMBER_C);
  return s ? s->GetActiveACNumber() : 0;
}
