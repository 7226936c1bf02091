// CEngine and the setting and profile model against the real engine
// program, started on a fresh system root with the GUI test module beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QApplication>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ky_client.h"
#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/power/power.h"
#include "platform/service/process.h"
#include "tests/support/engine_process.h"
#include "tests/support/gui_events.h"
#include "tests/support/temp_root.h"
#include "ui/core/engine.h"
#include "ui/core/shell_helpers.h"
#include "ui/core/tests/gui_test_module.h"

namespace {

namespace fs = std::filesystem;
using namespace gui_test;

constexpr int kWaitMs = 30000;

using tamrel::test::pumpUntil;

// The engine program beside the GUI test module.
class EngineProgram : public tamrel::test::EngineProcess {
 public:
  explicit EngineProgram(const fs::path& root)
      : EngineProcess(root, TAMREL_UI_E2E_ENGINE, {TAMREL_UI_E2E_MODULE}) {}
};

// gtest builds a new fixture for each test, so messages, records and tab files never carry over.
// SetUp does not start the engine, because some tests need it absent, late or crashed.
class EngineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tamrel::test::makeApplication(app_, "ui_core_e2e");
    // Collects the message texts so that tests can check what the user would be told, and how
    // often.
    CEngine::SetMessageHandler([this](const std::u16string&, const std::u16string& text, CEngine::MessageIcon) {
      messages_.push_back(text);
    });
    data_ = root_.path() / "gui";
    fs::create_directories(data_);
    // An exact rule sends kListed to tab 0, and a class rule sends the module's other settings to
    // tab 5. The stream is a temporary, so the file is closed and complete at the end of the
    // statement.
    std::ofstream(data_ / "TabDefinitions.xml")
        << "<TabDefinitions><Guids><Guid SettingGuid=\"" << guidToString(kListed) << "\" GroupGuid=\""
        << guidToString(kGroup) << "\" ModuleGuid=\"" << guidToString(kModule)
        << "\" Tab=\"0\"/></Guids><Classes><Class ModuleClass=\"3\" Tab=\"5\"/></Classes></TabDefinitions>";
    // Marks kSeconds as shown in minutes. The comment line, the blank line and the CRLF ends also
    // make the reader cope with each of them.
    std::ofstream(data_ / "Seconds2MinList.txt")
        << "// shown in minutes\r\n\r\n" << guidToString(kSeconds) << ": Seconds\r\n";
  }

  // The handler is static and captures `this`, so it must be gone before the fixture is destroyed.
  void TearDown() override { CEngine::SetMessageHandler(nullptr); }

  bool startEngine() { return engine_.start() && engine_.waitReady(); }

  // A connected wrapper whose notifications land in `received_`.
  std::unique_ptr<CEngine> connect() {
    // The wrapper is owned by the test body, so it ends before the fixture's dialog and
    // application. Null means Initialize failed, which callers must check first.
    auto e = std::make_unique<CEngine>(data_);
    dialog_ = std::make_unique<QObject>();
    if (!e->Initialize(dialog_.get(), [this](const _KYNotificationInfo& info) {
          // Once false it stays false, so a single record handled on a wrong thread is enough to
          // fail the later check.
          onGuiThread_ = onGuiThread_ && QThread::currentThread() == QCoreApplication::instance()->thread();
          received_.push_back(info);
        })) {
      return nullptr;
    }
    return e;
  }

  // Null when the tab cannot be read or does not hold the property. The setting still belongs to
  // its list, so the pointer must not outlive the wrapper.
  static CSetting* find(CEngine& e, std::int32_t tab, const GUID& property) {
    CSettings* list = nullptr;
    if (!e.GetSettings(tab, &list)) return nullptr;
    CSetting* s = nullptr;
    list->FindByGuid(property, &s);
    return s;
  }

  // Asks the engine through the client binding and not through CEngine's profile list, so the
  // answer does not depend on the code under test.
  static GUID activeProfile() {
    GUID g{};
    KYGetActiveProfile(&g);
    return g;
  }

  // Declared before `engine_`, whose initialiser uses its path. Destruction runs in reverse, so
  // the engine object goes before the root it ran on.
  tamrel::test::TempRoot root_;
  EngineProgram engine_{root_.path()};
  // Stands before `dialog_`, so the dialog object is destroyed while the application still exists.
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QObject> dialog_;
  fs::path data_;
  std::vector<std::u16string> messages_;
  std::vector<_KYNotificationInfo> received_;
  bool onGuiThread_ = true;
};

TEST_F(EngineE2E, InitializeSortsEverySettingByTheTabDefinitions) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->IsConnected());
  EXPECT_TRUE(messages_.empty());

  std::int32_t total = 0;
  for (std::int32_t tab = 0; tab < kTabCount; ++tab) {
    CSettings* list = nullptr;
    ASSERT_TRUE(e->GetSettings(tab, &list)) << tab;
    total += list->GetCount();
  }
  // A tab out of range must be refused before anything is written through the null pointer.
  EXPECT_FALSE(e->GetSettings(9, nullptr));
  // The module's four settings are each found below; a total of 4 over all tabs shows that none is
  // listed twice.
  EXPECT_EQ(total, 4);
  ASSERT_NE(find(*e, 0, kListed), nullptr);  // the exact rule
  for (const GUID& p : {kSeconds, kArray, kText}) EXPECT_NE(find(*e, 5, p), nullptr);  // the class rule

  CSetting* seconds = find(*e, 5, kSeconds);
  ASSERT_NE(seconds, nullptr);
  EXPECT_TRUE(seconds->ShowsMinutes());
  EXPECT_TRUE(CEngine::IsSecondsToMinutes(kSeconds));
  // The unit text comes from the GUI's own table, since the module's unit would no longer fit a
  // value shown in minutes.
  EXPECT_EQ(seconds->GetUnits(), ui::LoadUiString(155, u"minutes"));
  EXPECT_EQ(seconds->GetModuleName(), u"GUI test module");
  EXPECT_EQ(seconds->GetGroupName(), u"GUI test group");
  EXPECT_FALSE(find(*e, 5, kText)->ShowsMinutes());

  CProfiles& profiles = e->GetProfiles();
  ASSERT_GT(profiles.GetCount(), 0);
  int active = 0;
  for (std::int32_t i = 0; i < profiles.GetCount(); ++i) active += profiles.GetAt(i)->IsActive() ? 1 : 0;
  EXPECT_EQ(active, 1);
  EXPECT_NE(e->EngineVersion(), (std::array<std::int32_t, 4>{}));

  // Outside tuning settings are not there: the helpers answer nothing.
  EXPECT_EQ(e->GetAutoClockState(), 0);
  EXPECT_EQ(e->GetAutoClockMessage(), u"");
  // Has no result to check; the call only has to return when there is no such setting to write.
  e->SendAutoClockCancel(activeProfile(), KY_AC);
}

TEST_F(EngineE2E, MinutesListedValuesAndTextsRoundTripThroughTheEngine) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  const GUID profile = activeProfile();
  CSettings* page = nullptr;
  // Reads the values of the whole tab for this profile, which the shown numbers and texts below
  // depend on.
  ASSERT_TRUE(e->LoadTabValues(5, &page, profile));
  ASSERT_NE(page, nullptr);

  CSetting* seconds = find(*e, 5, kSeconds);
  // The division drops the remainder: 90 / 60 shows as 1.
  EXPECT_EQ(seconds->GetShownNumber(KY_AC), 1);  // 90 seconds
  ASSERT_TRUE(seconds->SetEditValueFromText(u"2", KY_AC));
  EXPECT_EQ(seconds->Save(profile, KY_AC), STATUS_OK);
  // Reads back from the engine, so the checks that follow see what it stored, 2 * 60 = 120
  // seconds, and not the local edit value.
  seconds->Reload();
  EXPECT_EQ(seconds->GetValue(KY_AC).uint32Value, 120u);
  EXPECT_EQ(seconds->GetShownText(KY_AC), u"2");
  EXPECT_EQ(seconds->GetShownText(KY_DC), u"1");  // the DC value is its own

  CSetting* text = find(*e, 5, kText);
  EXPECT_EQ(text->GetShownText(KY_DC), u"hello");
  ASSERT_TRUE(text->SetEditValueFromText(u"changed", KY_DC));
  EXPECT_EQ(text->Save(profile, KY_DC), STATUS_OK);
  text->Reload();
  EXPECT_EQ(text->GetShownText(KY_DC), u"changed");

  ASSERT_TRUE(e->LoadTabValues(0, &page, profile));
  CSetting* listed = find(*e, 0, kListed);
  EXPECT_EQ(listed->FindPossibleValueIndex(KY_AC), 1);
  EXPECT_EQ(listed->GetPossibleValueText(0, KY_AC), u"Low");
  // Changes only the edit value; nothing reaches the engine until Save.
  ASSERT_TRUE(listed->SelectPossibleValue(2, KY_AC));
  // The refused index must leave the earlier choice in place: the save below still stores possible
  // value 2.
  EXPECT_FALSE(listed->SelectPossibleValue(7, KY_AC));
  EXPECT_EQ(listed->Save(profile, KY_AC), STATUS_OK);
  listed->Reload();
  EXPECT_EQ(listed->FindPossibleValueIndex(KY_AC), 2);
  // A value the list does not hold.
  _KYPropertyValue odd = makeUInt32Value(9);
  // Replaces only the setting's local copy, so a value outside the list can be tried without the
  // engine having to accept it.
  listed->SetLoadedValue(KY_DC, odd);
  EXPECT_EQ(listed->FindPossibleValueIndex(KY_DC), -1);
}

TEST_F(EngineE2E, ArrayElementsAreAppendedDeletedAndSaved) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  const GUID profile = activeProfile();
  CSetting* array = find(*e, 5, kArray);
  ASSERT_NE(array, nullptr);
  // For an array property this also builds the element settings that are counted next.
  array->Load(profile);
  ASSERT_EQ(array->GetArrayCount(KY_DC), 3);
  EXPECT_EQ(array->GetArrayElement(2, KY_DC)->GetShownText(KY_DC), u"30");
  EXPECT_EQ(array->GetArrayElement(2, KY_DC)->GetElementIndex(KY_DC), 2u);

  // The new element shows up without another Load, so the append itself must bring the element
  // list up to date.
  EXPECT_EQ(array->AppendArrayValue(u"40", KY_DC), STATUS_OK);
  ASSERT_EQ(array->GetArrayCount(KY_DC), 4);
  EXPECT_EQ(array->GetArrayElement(3, KY_DC)->GetShownText(KY_DC), u"40");
  // AC and DC keep separate element lists, so the append to DC leaves AC at 3.
  EXPECT_EQ(array->GetArrayCount(KY_AC), 3);

  // Not a number, so it is refused before anything is sent and the count stays at 4.
  EXPECT_EQ(array->AppendArrayValue(u"forty", KY_DC), STATUS_INVALID_ARG);
  EXPECT_EQ(array->GetArrayCount(KY_DC), 4);

  EXPECT_EQ(array->DeleteArrayValue(0, KY_DC), STATUS_OK);
  ASSERT_EQ(array->GetArrayCount(KY_DC), 3);
  // The later elements move down: 20, 30, 40 remain, and index 0 now holds 20. Elements are
  // fetched again each time because an append or delete invalidates earlier pointers.
  EXPECT_EQ(array->GetArrayElement(0, KY_DC)->GetShownText(KY_DC), u"20");
  EXPECT_EQ(array->DeleteArrayValue(7, KY_DC), STATUS_OK);  // no such element: nothing sent
  EXPECT_EQ(array->GetArrayCount(KY_DC), 3);

  // Every element is saved at its own index.
  for (std::int32_t i = 0; i < 3; ++i) {
    // Builds the one-character texts "1", "2" and "3". The edits stay in the elements until the
    // array setting itself is saved.
    ASSERT_TRUE(array->GetArrayElement(i, KY_DC)->SetEditValueFromText(std::u16string(1, u'1' + i), KY_DC));
  }
  EXPECT_EQ(array->Save(profile, KY_DC), STATUS_OK);
  // Loads afresh, so the values compared below come from the engine and not from the edited
  // elements.
  array->Load(profile);
  ASSERT_EQ(array->GetArrayCount(KY_DC), 3);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(array->GetArrayElement(i, KY_DC)->GetValue(KY_DC).uint32Value, static_cast<std::uint32_t>(i + 1));
  }
}

TEST_F(EngineE2E, ProfilesAreDuplicatedRenamedMarkedAndDeleted) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  CProfiles& profiles = e->GetProfiles();
  const std::int32_t before = profiles.GetCount();
  CProfile* source = profiles.GetAt(0);
  ASSERT_TRUE(profiles.Duplicate(source, u"Copy", u"A copy"));
  ASSERT_EQ(profiles.GetCount(), before + 1);
  // A duplicate is added at the end, so the old count is its index.
  CProfile* copy = profiles.GetAt(before);
  EXPECT_EQ(copy->GetName(), u"Copy");
  EXPECT_FALSE(copy->IsActive());
  copy->SetName(u"Renamed");
  EXPECT_EQ(copy->GetName(), u"Renamed");
  copy->SetDescription(u"Described");
  EXPECT_EQ(copy->GetDescription(), u"Described");

  // The mark moves instead of being added: the first profile must not be active afterwards.
  profiles.MarkActive(copy->GetGuid());
  EXPECT_TRUE(copy->IsActive());
  EXPECT_FALSE(profiles.GetAt(0)->IsActive());

  // Copied out first, so the lookup after the delete does not go through `copy`.
  const GUID gone = copy->GetGuid();
  EXPECT_EQ(profiles.Delete(copy), STATUS_OK);
  EXPECT_EQ(profiles.GetCount(), before);
  EXPECT_EQ(profiles.FindByGuid(gone), nullptr);
  // Reads the list from the engine again, which shows that the profile is gone there and not just
  // from the local list.
  ASSERT_TRUE(e->LoadProfiles());
  EXPECT_EQ(profiles.GetCount(), before);
}

TEST_F(EngineE2E, NotificationsAreHandledOnTheDialogThreadAndStopWithTheDialog) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  const GUID profile = activeProfile();
  const _KYPropertyValue v = makeUInt32Value(300);
  // Set through the binding, past the wrapper, so the GUI can learn of the change only from a
  // notification.
  ASSERT_EQ(KYSetPropertyValue(&profile, &kModule, &kGroup, &kSeconds, KY_AC, &v), STATUS_OK);
  // Events must be pumped while waiting, since records are handled on this thread. Other records
  // may arrive first, so the whole list is searched for the right one.
  ASSERT_TRUE(pumpUntil([&] {
    for (const auto& n : received_) {
      if (n.notificationType == PropertyValueChanged && n.propertyGuid == kSeconds) return true;
    }
    return false;
  }));
  EXPECT_TRUE(onGuiThread_);

  // The dialog goes first: later records find no target, and nothing waits on it.
  dialog_.reset();
  const std::size_t seen = received_.size();
  const _KYPropertyValue w = makeUInt32Value(360);
  ASSERT_EQ(KYSetPropertyValue(&profile, &kModule, &kGroup, &kSeconds, KY_AC, &w), STATUS_OK);
  // The condition is never true, so this pumps for the full 1500 ms: that nothing arrives can only
  // be shown by waiting.
  pumpUntil([] { return false; }, 1500);
  EXPECT_EQ(received_.size(), seen);
  e.reset();  // unregisters without a message
  EXPECT_TRUE(messages_.empty());
}

TEST_F(EngineE2E, ARecordQueuedForTheDialogDoesNotHoldUpTheEnd) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  const GUID profile = activeProfile();
  const _KYPropertyValue v = makeUInt32Value(420);
  ASSERT_EQ(KYSetPropertyValue(&profile, &kModule, &kGroup, &kSeconds, KY_AC, &v), STATUS_OK);
  // The GUI thread handles no events, so the record (once it arrives) stays
  // queued with the receiver waiting; the end must release it, not hang.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  e.reset();
  EXPECT_TRUE(received_.empty());
  EXPECT_TRUE(messages_.empty());
  // Handles whatever is still queued after the wrapper has ended; a leftover record must not reach
  // the handler any more.
  QCoreApplication::processEvents();
  EXPECT_TRUE(received_.empty());
}

TEST_F(EngineE2E, PowerSourceFollowsTheMainsLine) {
  // Neither the engine nor Initialize is needed: the power source is available without a
  // connection.
  CEngine e(data_);
  ASSERT_EQ(plat::power::setSimulatedPowerSource(plat::power::PowerSource::Dc), 0u);
  EXPECT_EQ(e.GetPowerSource(), KY_DC);
  ASSERT_EQ(plat::power::setSimulatedPowerSource(plat::power::PowerSource::Ac), 0u);
  EXPECT_EQ(e.GetPowerSource(), KY_AC);
}

TEST_F(EngineE2E, AnEngineThatStartsLateIsWaitedFor) {
  // A short pause allows several tries, the first of them during the 1.5 seconds in which no
  // engine runs.
  CEngine::SetRetryPauseMs(200);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    engine_.start();
  });
  auto e = connect();
  // Must come before the assertion: a failed ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the whole program.
  late.join();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->IsConnected());
}

TEST_F(EngineE2E, NoRetriesWhenTheTimeoutIsZeroAndNoEngineRuns) {
  // An explicit 0 is needed, because a missing value would read as the default of 30.
  ASSERT_EQ(plat::reg::writeDword(plat::reg::Hive::User, ui::kUserKey, u"ServiceStartupTimeout", 0), 0u);
  const auto start = std::chrono::steady_clock::now();
  CEngine e(data_);
  EXPECT_FALSE(e.Initialize(nullptr, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(e.IsConnected());
  CSettings* list = nullptr;
  // A failed call must also leave the caller's pointer null.
  EXPECT_FALSE(e.GetSettings(0, &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(EngineE2E, AfterACrashTheUserIsToldOnceAndTheEngineResumes) {
  ASSERT_TRUE(startEngine());
  // Killed without an orderly shutdown, so the next start goes into recovery. That is why the test
  // waits for the recovering state and does not call startEngine again.
  engine_.kill();
  ASSERT_TRUE(engine_.start());
  ASSERT_TRUE(engine_.waitRecovering());
  CEngine::SetRetryPauseMs(200);
  auto e = connect();
  ASSERT_NE(e, nullptr);
  // Exactly one message, however many tries the connection takes while the engine recovers.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], ui::LoadUiString(145));
  // The engine made the recovery profile active; it shows the GUI's texts.
  CProfile* recovery = e->GetProfiles().FindByGuid(GUID_RECOVERY_PROFILE);
  ASSERT_NE(recovery, nullptr);
  EXPECT_EQ(recovery->GetName(), ui::LoadUiString(167));
  // Refreshing the profile must not replace the GUI's own texts for it.
  recovery->Refresh();
  EXPECT_EQ(recovery->GetName(), ui::LoadUiString(167));
  EXPECT_EQ(recovery->GetDescription(), ui::LoadUiString(168));
}

TEST_F(EngineE2E, AnUnsupportedProcessorIsReportedWithoutRetrying) {
  // No engine is started here, so this stored status alone has to lead to the message.
  ASSERT_EQ(plat::reg::writeDword(plat::reg::Hive::Machine, ui::kMachineKey, u"ServiceStatus", 4), 0u);
  CEngine e(data_);
  EXPECT_FALSE(e.Initialize(nullptr, nullptr));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], ui::LoadUiString(143));
}

TEST_F(EngineE2E, ShutDownEngineIsNotUnregisteredAgain) {
  ASSERT_TRUE(startEngine());
  auto e = connect();
  ASSERT_NE(e, nullptr);
  // As the main dialog does on Engine_Shutdown: mark, release the binding, quit.
  e->SetEngineShutDown();
  // The order matters: the wrapper is marked first, so when it is destroyed below it knows that
  // the binding is already released and does not unregister through it.
  KYUninitializeTamrelEngine();
  e.reset();
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
