// Both pages against the real engine program, started on a fresh system
// root with the GUI core's test module beside it: edits on the pages must
// reach the engine, refused entries must change nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ky_client.h"
#include "platform/core/registry.h"
#include "platform/ipc/event.h"
#include "platform/service/process.h"
#include "tests/support/engine_process.h"
#include "tests/support/gui_events.h"
#include "tests/support/temp_root.h"
#include "ui/core/engine.h"
#include "ui/core/shell_helpers.h"
#include "ui/core/tuning_ids.h"
#include "ui/core/tests/gui_test_module.h"
#include "ui/pages/tab_dynamic.h"
#include "ui/pages/tab_general.h"
#include "ui/pages/tests/pages_test_module.h"
#include "ui/widgets/auto_clock_dlg.h"
#include "ui/widgets/dialog_support.h"

// Font configuration keeps caches for the life of the process; they are
// not our leaks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its name at run time, so it needs C linkage, must stay
  // visible and must not be dropped as unused.
  return "leak:libfontconfig.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace gui_test;
using ui::pages::CUpDown;
using ui::pages::MessageIcon;

constexpr int kWaitMs = 30000;

using tamrel::test::pumpUntil;

// The engine program beside the GUI core's test module, and with `second` the
// pages' own modules; start() waits until it is ready.
class EngineProgram : public tamrel::test::EngineProcess {
 public:
  // The engine program and the first module come from paths set by the build. The second module is
  // left to start(), since each fixture decides whether it wants it.
  explicit EngineProgram(const fs::path& root)
      : EngineProcess(root, TAMREL_UI_E2E_ENGINE, {TAMREL_UI_E2E_MODULE}) {}
  bool start(bool second) {
    // The module has to be added before the base class starts the process. The result is true only
    // when the process started and also reported ready.
    if (second) addModule(TAMREL_UI_E2E_MODULE2);
    return EngineProcess::start() && waitReady();
  }
};

QApplication& app() {
  // QApplication holds on to argc and argv by reference, so they are static and not locals of the
  // first call.
  static int argc = 1;
  static char name[] = "ui_pages_e2e";
  static char* argv[] = {name, nullptr};
  // Kept to the end of the process: shown windows outlive the tests.
  static QApplication* a = new QApplication(argc, argv);
  return *a;
}

// Gives each test a fresh root, its own engine process, a connected CEngine and the active
// profile. Pages are driven through their controls or handlers, and results are read back with the
// client calls, so a test sees what arrived in the engine and not just what the page shows.
class PagesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    // Messages from CEngine itself are swallowed; those of the pages go through the hook below and
    // are recorded.
    CEngine::SetMessageHandler([](const std::u16string&, const std::u16string&, CEngine::MessageIcon) {});
    ui::pages::PageHooks h;
    h.sound = [this] { ++sounds_; };
    h.messageBox = [this](QWidget*, const std::u16string& text, const std::u16string&, MessageIcon icon, bool) {
      messages_.push_back(text);
      icons_.push_back(icon);
      // The answer is read at the time of the call, so a test can set answer_ to Cancel after
      // SetUp.
      return answer_;
    };
    // Counts the request and reports failure, so the machine is left alone and the flow goes on to
    // its message about the failed restart.
    h.reboot = [this] {
      ++reboots_;
      return false;
    };
    h.exitProcess = [this](int code) { exitCodes_.push_back(code); };
    ui::pages::SetHooks(h);
    const fs::path data = root_.path() / "gui";
    fs::create_directories(data);
    // Maps settings to tabs. The single listed setting goes to tab 0 by its GUIDs; the others are
    // placed by module class: 3 on tab 5, 7 on tab 0 and 8 on tab 6. The tests' tab numbers depend
    // on this table.
    std::ofstream(data / "TabDefinitions.xml")
        << "<TabDefinitions><Guids><Guid SettingGuid=\"" << guidToString(kListed) << "\" GroupGuid=\""
        << guidToString(kGroup) << "\" ModuleGuid=\"" << guidToString(kModule)
        << "\" Tab=\"0\"/></Guids><Classes><Class ModuleClass=\"3\" Tab=\"5\"/><Class ModuleClass=\"7\" Tab=\"0\"/>"
        << "<Class ModuleClass=\"8\" Tab=\"6\"/></Classes></TabDefinitions>";
    // Settings named in this list are shown in minutes while the engine keeps seconds. The number
    // tests on kSeconds rely on it.
    std::ofstream(data / "Seconds2MinList.txt") << guidToString(kSeconds) << ": Seconds\r\n";
    // The engine has to be ready before CEngine connects. A failed ASSERT here leaves SetUp, and
    // gtest then skips the test body but still runs TearDown.
    ASSERT_TRUE(engineProgram_.start(SecondLibrary()));
    engine_ = std::make_unique<CEngine>(data);
    dialog_ = std::make_unique<QObject>();
    // Notifications go to whichever page was made last; with no page yet they are dropped.
    ASSERT_TRUE(engine_->Initialize(dialog_.get(), [this](const _KYNotificationInfo& info) {
      if (notified_ != nullptr) notified_->OnNotification(info);
    }));
    // The active profile's GUID is kept beside the CProfile pointer because the direct engine
    // reads below need the GUID.
    KYGetActiveProfile(&profileGuid_);
    profile_ = engine_->GetProfiles().FindByGuid(profileGuid_);
    ASSERT_NE(profile_, nullptr);
  }

  void TearDown() override {
    // The order matters: first notifications lose their target, then the client lets go of the
    // engine, and then the process is stopped. The hooks go last, as their lambdas hold this
    // fixture's address.
    notified_ = nullptr;
    engine_.reset();
    engineProgram_.stop();
    ui::pages::SetHooks({});
    CEngine::SetMessageHandler(nullptr);
  }

  // SetUp calls this through the virtual table, which works because gtest runs SetUp after the
  // object is fully built; from a constructor the override would not be reached.
  virtual bool SecondLibrary() const { return false; }

  // Makes a page ready for use: engine, then tab, then profile. The new page also becomes the
  // receiver of notifications, so a second call in one test would take them away from the first
  // page.
  std::unique_ptr<CTabDynamic> page(std::int32_t tab, bool mobile) {
    auto p = std::make_unique<CTabDynamic>(mobile, nullptr);
    p->resize(720, 520);
    p->SetEngine(engine_.get());
    p->SetTabIndex(tab);
    p->SetProfile(profile_);
    notified_ = p.get();
    return p;
  }

  // Looks the setting up in the engine's own list for the tab, so the pointer can be compared with
  // the page's selection. Null means that the tab or the property was not found.
  CSetting* setting(std::int32_t tab, const GUID& property) {
    CSettings* list = nullptr;
    CSetting* s = nullptr;
    if (engine_->GetSettings(tab, &list)) list->FindByGuid(property, &s);
    return s;
  }

  // Asks the engine directly, past the page and its list. The value is read as unsigned 32-bit, so
  // this fits settings of that type in the first test module.
  std::uint32_t engineValue(const GUID& property, _KYPowerType pt) {
    _KYPropertyValue v{};
    EXPECT_EQ(KYGetPropertyValue(&profileGuid_, &kModule, &kGroup, &property, pt, &v), STATUS_OK);
    return v.uint32Value;
  }

  // Counts the elements stored for one power source. Mains and battery have separate arrays, which
  // the array test checks against each other.
  std::int32_t engineArrayCount(_KYPowerType pt) {
    std::int32_t n = 0;
    EXPECT_EQ(KYGetPropertyArraySize(&profileGuid_, &kModule, &kGroup, &kArray, pt, &n), STATUS_OK);
    return n;
  }

  // Null when the page has no control with this id or when it is of another class, so a wrong id
  // and a wrong type look the same to the caller.
  template <class T>
  static T* control(CTabDynamic& p, int id) {
    return qobject_cast<T*>(p.Control(id));
  }

  // isVisibleTo asks whether the control would show if the page did. That makes the check work on
  // pages that were never shown, where isVisible would be false throughout.
  static bool shown(CTabDynamic& p, int id) {
    QWidget* w = p.Control(id);
    return w != nullptr && w->isVisibleTo(&p);
  }

  // Must stay above engineProgram_: members are built in this order and the engine's initialiser
  // uses the root's path. Destruction runs the other way, so the root outlasts the engine object.
  tamrel::test::TempRoot root_;
  EngineProgram engineProgram_{root_.path()};
  std::unique_ptr<CEngine> engine_;
  std::unique_ptr<QObject> dialog_;
  GUID profileGuid_{};
  CProfile* profile_ = nullptr;
  CTabDynamic* notified_ = nullptr;
  int sounds_ = 0;
  std::vector<std::u16string> messages_;
  std::vector<MessageIcon> icons_;
  int answer_ = ui::kIdOk;
  int reboots_ = 0;
  std::vector<int> exitCodes_;
};

// Calls the kill-focus handlers directly, so no window or focus is needed. The handlers trim the
// name, ignore a blank one and accept an empty description.
TEST_F(PagesE2E, GeneralPageRenamesAndDescribesTheProfile) {
  CProfiles& profiles = engine_->GetProfiles();
  ASSERT_TRUE(profiles.Duplicate(profile_, u"Copy", u"A copy"));
  // The duplicate is appended, so it is the last entry of the list.
  CProfile* copy = profiles.GetAt(profiles.GetCount() - 1);
  const GUID guid = copy->GetGuid();
  CTabGeneral general;
  general.SetEngine(engine_.get());
  general.SetProfile(copy);
  EXPECT_EQ(general.NameEdit()->text(), "Copy");
  EXPECT_EQ(general.DescriptionEdit()->text(), "A copy");
  EXPECT_EQ(general.NameEdit()->maxLength(), 127);
  EXPECT_EQ(general.DescriptionEdit()->maxLength(), 1023);

  general.NameEdit()->setText("  Renamed \t");
  general.OnNameKillFocus();
  general.NameEdit()->setText("   ");  // an empty name changes nothing
  general.OnNameKillFocus();
  general.DescriptionEdit()->setText("");  // an empty description is sent
  general.OnDescriptionKillFocus();

  // Reading the profiles again from the engine shows that the edits were sent and not just kept in
  // the local object. The copy is looked up by GUID because its earlier pointer may not survive
  // the reload.
  ASSERT_TRUE(engine_->LoadProfiles());
  CProfile* read = engine_->GetProfiles().FindByGuid(guid);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetName(), u"Renamed");
  EXPECT_EQ(read->GetDescription(), u"");
}

// The same edits as above, but sent by real focus changes through the event filter. Each setText
// comes while its field has the focus, and moving on to the other field triggers the send.
TEST_F(PagesE2E, GeneralPageSendsWhenAFieldLosesTheFocus) {
  CProfiles& profiles = engine_->GetProfiles();
  ASSERT_TRUE(profiles.Duplicate(profile_, u"Copy", u"A copy"));
  const GUID guid = profiles.GetAt(profiles.GetCount() - 1)->GetGuid();
  CTabGeneral general;
  general.SetProfile(profiles.GetAt(profiles.GetCount() - 1));
  general.resize(500, 200);
  general.show();
  general.activateWindow();
  general.NameEdit()->setFocus();
  // Activation and focus arrive through the event loop, so the test pumps events until the field
  // has the focus, for five seconds at most.
  ASSERT_TRUE(pumpUntil([&] { return general.NameEdit()->hasFocus(); }, 5000));
  general.NameEdit()->setText("Typed");
  general.DescriptionEdit()->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return general.DescriptionEdit()->hasFocus(); }, 5000));
  general.DescriptionEdit()->setText("Described");
  // Going back to the name field is what makes the description lose the focus; without it the
  // second text would stay unsent.
  general.NameEdit()->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return general.NameEdit()->hasFocus(); }, 5000));

  const fs::path folder = tamrel::test::testBinDir() / "ui_pages_shots";
  fs::create_directories(folder);
  QImage image(general.size(), QImage::Format_ARGB32);
  general.render(&image);
  image.save(QString::fromStdString((folder / "general_page.png").string()));
  // The mask removes the alpha byte so that just the colour is compared. Two pixels in from the
  // corner lies the page's background and no control.
  EXPECT_EQ(image.pixel(image.width() - 2, image.height() - 2) & 0xFFFFFF, 0x313131u);

  ASSERT_TRUE(engine_->LoadProfiles());
  CProfile* read = engine_->GetProfiles().FindByGuid(guid);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetName(), u"Typed");
  EXPECT_EQ(read->GetDescription(), u"Described");
}

// No tab entry leads to tab 3, so the page is empty there. Back on tab 5 the three rows belong to
// one group of one module, which needs no headers, and the editors follow the selected row's type.
TEST_F(PagesE2E, OneModuleWithOneGroupListsWithoutHeadersAndPicksEditors) {
  auto p = page(5, true);
  EXPECT_FALSE(p->HasNoVisibleSetting());
  p->SetTabIndex(3);
  EXPECT_TRUE(p->HasNoVisibleSetting());
  p->SetTabIndex(5);

  EXPECT_TRUE(p->GroupHeaders().isEmpty());
  EXPECT_EQ(p->List()->topLevelItemCount(), 3);
  EXPECT_EQ(p->List()->columnCount(), 3);
  // The first row is selected: seconds shown as minutes in number fields.
  CSetting* seconds = setting(5, kSeconds);
  ASSERT_EQ(p->SelectedSetting(), seconds);
  // The stored 90 seconds are shown as 1, because the division by 60 drops the rest.
  EXPECT_EQ(p->ItemText(seconds, 1), "1");
  EXPECT_TRUE(shown(*p, CTabDynamic::kAcNumber));
  EXPECT_TRUE(shown(*p, CTabDynamic::kDcNumber));
  EXPECT_FALSE(shown(*p, CTabDynamic::kAcRadio0));
  EXPECT_EQ(control<QLabel>(*p, CTabDynamic::kAcHeader)->text(), "Mains power (minutes)");
  EXPECT_EQ(control<QLabel>(*p, CTabDynamic::kName)->text(), "Seconds");

  // A text without possible values has no editor.
  ASSERT_TRUE(p->SelectSetting(setting(5, kText)));
  EXPECT_EQ(p->ItemText(setting(5, kText), 2), "hello");
  for (int id : {CTabDynamic::kAcNumber, CTabDynamic::kAcCombo, CTabDynamic::kAcRadio0, CTabDynamic::kAcElements})
    EXPECT_FALSE(shown(*p, id)) << id;
}

// Typed minutes are sent as seconds: 3 becomes 180 and 4 becomes 240. After each entry the other
// power source is read too, to show that it kept its value.
TEST_F(PagesE2E, TypedMinutesReachTheEngineForMainsAndBattery) {
  auto p = page(5, true);
  auto* ac = control<QLineEdit>(*p, CTabDynamic::kAcNumber);
  auto* dc = control<QLineEdit>(*p, CTabDynamic::kDcNumber);
  ac->setText(" 3 ");
  p->OnEditKillFocus(KY_AC);
  EXPECT_EQ(engineValue(kSeconds, KY_AC), 180u);
  EXPECT_EQ(engineValue(kSeconds, KY_DC), 90u);
  dc->setText("4min");  // digits then letters: the leading number
  p->OnEditKillFocus(KY_DC);
  EXPECT_EQ(engineValue(kSeconds, KY_DC), 240u);
  EXPECT_EQ(engineValue(kSeconds, KY_AC), 180u);
  EXPECT_EQ(sounds_, 0);
  EXPECT_EQ(p->ItemText(setting(5, kSeconds), 1), "3");

  // The up-down steps one minute and sends it.
  auto* spin = control<ui::pages::CUpDown>(*p, CTabDynamic::kAcSpin);
  ASSERT_NE(spin, nullptr);
  // The upper bound is converted as well: 100000 seconds give 1666 whole minutes.
  EXPECT_EQ(spin->High(), 100000 / 60);
  ASSERT_TRUE(pumpUntil([&] { return p->ItemText(setting(5, kSeconds), 1) == "3"; }));
  // Sets the position without sending anything to start from a known place; the step to 4 is what
  // sends 240 seconds.
  spin->SetPos(3);
  spin->Step(1);
  EXPECT_EQ(engineValue(kSeconds, KY_AC), 240u);
}

// Each refused text must give one sound and bring back the old display. The engine must still hold
// 90 and not 60, which it would get if the shown 1 were sent back as a whole minute.
TEST_F(PagesE2E, RefusedNumbersSoundAndKeepTheOldValue) {
  auto p = page(5, true);
  auto* ac = control<QLineEdit>(*p, CTabDynamic::kAcNumber);
  int expectedSounds = 0;
  // 100000 seconds is 1666 whole minutes.
  for (const char* text : {"abc", "-2", "", "   ", "1667", "+5"}) {
    ac->setText(QString::fromUtf8(text));
    p->OnEditKillFocus(KY_AC);
    EXPECT_EQ(sounds_, ++expectedSounds) << text;
    EXPECT_EQ(ac->text(), "1") << text;
    EXPECT_EQ(engineValue(kSeconds, KY_AC), 90u) << text;
  }
  ac->setText("1666");
  p->OnEditKillFocus(KY_AC);
  EXPECT_EQ(sounds_, expectedSounds);
  // The largest minute count is accepted and sent as 1666 * 60 = 99960, just inside the bound of
  // 100000 seconds.
  EXPECT_EQ(engineValue(kSeconds, KY_AC), 99960u);
}

// Radio buttons have consecutive ids per power source, so base + i is the button of possible value
// i. Clicks go through the real buttons, and after each one both power sources are read to catch a
// value sent to the wrong side.
TEST_F(PagesE2E, RadioChoicesReachTheEngineForMainsAndBattery) {
  auto p = page(0, true);
  CSetting* listed = setting(0, kListed);
  ASSERT_EQ(p->SelectedSetting(), listed);
  // Three possible values: three radio buttons, the current one checked.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shown(*p, CTabDynamic::kAcRadio0 + i), i < 3) << i;
    EXPECT_EQ(shown(*p, CTabDynamic::kDcRadio0 + i), i < 3) << i;
  }
  // The engine's current value is 1, so the second button has to be the checked one.
  EXPECT_TRUE(control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 1)->isChecked());
  EXPECT_EQ(control<QLabel>(*p, CTabDynamic::kAcRadioLabel0)->text(), "Low");
  EXPECT_FALSE(shown(*p, CTabDynamic::kAcCombo));

  p->show();
  QCoreApplication::processEvents();
  const fs::path folder = tamrel::test::testBinDir() / "ui_pages_shots";
  fs::create_directories(folder);
  p->RenderImage().save(QString::fromStdString((folder / "radio_page.png").string()));

  control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 2)->click();
  EXPECT_EQ(engineValue(kListed, KY_AC), 2u);
  EXPECT_EQ(engineValue(kListed, KY_DC), 1u);
  control<QRadioButton>(*p, CTabDynamic::kDcRadio0)->click();
  EXPECT_EQ(engineValue(kListed, KY_DC), 0u);
  EXPECT_EQ(engineValue(kListed, KY_AC), 2u);
  // The engine's announcement brings the list up to date.
  ASSERT_TRUE(pumpUntil([&] { return p->ItemText(listed, 2) == "Low"; }));
  // Back to value 1: no question for an ordinary setting.
  control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 1)->click();
  EXPECT_EQ(engineValue(kListed, KY_AC), 1u);
  EXPECT_TRUE(messages_.empty());
}

// A page made for a desktop has no battery controls at all, so looking one up gives null. The
// battery handlers are called directly here and must leave the engine's battery value alone.
TEST_F(PagesE2E, DesktopPageHasNoBatteryColumnAndSendsOnlyMains) {
  auto p = page(0, false);
  EXPECT_EQ(p->List()->columnCount(), 2);
  EXPECT_EQ(p->Control(CTabDynamic::kDcHeader), nullptr);
  EXPECT_EQ(p->Control(CTabDynamic::kDcRadio0), nullptr);
  p->OnRadio(CTabDynamic::kDcRadio0);
  p->OnComboChanged(KY_DC);
  EXPECT_EQ(engineValue(kListed, KY_DC), 1u);
  control<QRadioButton>(*p, CTabDynamic::kAcRadio0)->click();
  EXPECT_EQ(engineValue(kListed, KY_AC), 0u);
  EXPECT_EQ(engineValue(kListed, KY_DC), 1u);
}

// Adds on the mains side and deletes on the battery side, reading both counts, so that an edit on
// the wrong array shows up.
TEST_F(PagesE2E, ArrayElementsAreAddedAndDeletedFromThePage) {
  auto p = page(5, true);
  CSetting* array = setting(5, kArray);
  ASSERT_TRUE(p->SelectSetting(array));
  auto* box = control<QListWidget>(*p, CTabDynamic::kAcElements);
  auto* entry = control<QLineEdit>(*p, CTabDynamic::kAcNewElement);
  ASSERT_TRUE(shown(*p, CTabDynamic::kAcElements));
  EXPECT_EQ(entry->maxLength(), 511);
  EXPECT_EQ(box->count(), 3);
  EXPECT_EQ(p->ItemText(array, 1), "10 20 30");

  entry->setText(" 40 ");
  p->OnAddElement(KY_AC);
  EXPECT_EQ(engineArrayCount(KY_AC), 4);
  EXPECT_EQ(engineArrayCount(KY_DC), 3);
  // The list box, the row's text and the engine must agree after an add, and the entry field is
  // emptied for the next element.
  EXPECT_EQ(box->count(), 4);
  EXPECT_EQ(p->ItemText(array, 1), "10 20 30 40");
  EXPECT_TRUE(entry->text().isEmpty());

  entry->setText("forty");  // not a number: refused, nothing added
  p->OnAddElement(KY_AC);
  EXPECT_EQ(engineArrayCount(KY_AC), 4);

  // Deleting without a chosen element tells the user and deletes nothing.
  box->clearSelection();
  // Clearing the selection leaves the current row in place, so that is reset too; otherwise the
  // page could still see a chosen element.
  box->setCurrentRow(-1);
  p->OnDeleteElement(KY_AC);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(icons_[0], MessageIcon::Information);
  EXPECT_EQ(engineArrayCount(KY_AC), 4);

  // The element editors as a person sees them.
  p->show();
  QCoreApplication::processEvents();
  const QImage image = p->RenderImage();
  const fs::path folder = tamrel::test::testBinDir() / "ui_pages_shots";
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / "elements_page.png").string()));
  const QRect add = p->Control(CTabDynamic::kAcAdd)->geometry();
  // Counts the pixels of the Add button that differ from the page's background. More than half of
  // its area must differ, which tells a drawn button from a bare or missing one.
  int painted = 0;
  for (int y = add.top(); y < add.bottom(); ++y)
    for (int x = add.left(); x < add.right(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) != 0x313131u) ++painted;
  EXPECT_GT(painted, add.width() * add.height() / 2);

  auto* dcBox = control<QListWidget>(*p, CTabDynamic::kDcElements);
  // Row 0 is the 10, so the battery array keeps 20 and 30 while the mains array still shows all
  // four elements.
  dcBox->setCurrentRow(0);
  p->OnDeleteElement(KY_DC);
  EXPECT_EQ(engineArrayCount(KY_DC), 2);
  EXPECT_EQ(p->ItemText(array, 2), "20 30");
  EXPECT_EQ(p->ItemText(array, 1), "10 20 30 40");
}

// Changes a value behind the page's back, straight through the client call. 300 seconds must turn
// up as 5 minutes on the battery side, and the mains side must keep its 1.
TEST_F(PagesE2E, EngineAnnouncementsRefreshTheRow) {
  auto p = page(5, true);
  CSetting* seconds = setting(5, kSeconds);
  const _KYPropertyValue v = makeUInt32Value(300);
  ASSERT_EQ(KYSetPropertyValue(&profileGuid_, &kModule, &kGroup, &kSeconds, KY_DC, &v), STATUS_OK);
  // The notification is delivered through the event loop, so the row is polled while events are
  // pumped instead of being read at once.
  ASSERT_TRUE(pumpUntil([&] { return p->ItemText(seconds, 2) == "5"; }));
  EXPECT_EQ(p->ItemText(seconds, 1), "1");
  // The selected row's editors follow.
  EXPECT_EQ(control<QLineEdit>(*p, CTabDynamic::kDcNumber)->text(), "5");
}

TEST_F(PagesE2E, SettingsPageRendersOnTheDarkBackground) {
  auto p = page(5, true);
  p->show();
  // Lets the pending show and layout events run before the picture is taken.
  QCoreApplication::processEvents();
  const QImage image = p->RenderImage();
  ASSERT_FALSE(image.isNull());
  const fs::path folder = tamrel::test::testBinDir() / "ui_pages_shots";
  fs::create_directories(folder);
  ASSERT_TRUE(image.save(QString::fromStdString((folder / "settings_page.png").string())));
  // The page's own background at a corner away from every control.
  EXPECT_EQ(image.pixelColor(image.width() - 2, image.height() - 2).rgb() & 0xFFFFFF, 0x313131u);
  // The list's rows are white on the dark list.
  const QRect rows = p->List()->geometry();
  // Counts light pixels inside the list. The threshold is low because text covers little of the
  // area, but an empty list or dark text on the dark ground would stay under it.
  int white = 0;
  for (int y = rows.top(); y < rows.bottom(); ++y)
    for (int x = rows.left(); x < rows.right(); ++x)
      if (image.pixelColor(x, y).lightness() > 200) ++white;
  EXPECT_GT(white, 50);
}

// With the pages' own modules: two modules, one of two groups; the clock
// test module; a member of the confirmed family.
class PagesModulesE2E : public PagesE2E {
 protected:
  // Makes SetUp load the pages' own test modules beside the first one.
  bool SecondLibrary() const override { return true; }

  // Like engineValue, but for any module and group, since these tests read from several modules.
  std::uint32_t value(const GUID& module, const GUID& group, const GUID& property, _KYPowerType pt) {
    _KYPropertyValue v{};
    EXPECT_EQ(KYGetPropertyValue(&profileGuid_, &module, &group, &property, pt, &v), STATUS_OK);
    return v.uint32Value;
  }

  // Plays the clock test module's part by writing its state on the mains side. ASSERT in a helper
  // leaves just this helper, so a test goes on after a failure here.
  void setState(std::uint32_t state) {
    const _KYPropertyValue v = makeUInt32Value(state);
    ASSERT_EQ(KYSetPropertyValue(&profileGuid_, &ui::GUID_AUTOCLOCK_MODULE, &ui::GUID_AUTOCLOCK_GROUP,
                                 &ui::GUID_AUTOCLOCK_STATE, KY_AC, &v),
              STATUS_OK);
  }

  std::uint32_t clockSetting() {
    return value(ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_SETTING, KY_AC);
  }

  // The clock setting is on tab 0 beside the listed one, so it has to be selected before its radio
  // buttons appear.
  std::unique_ptr<CTabDynamic> clockPage() {
    auto p = page(0, true);
    EXPECT_TRUE(p->SelectSetting(setting(0, ui::GUID_AUTOCLOCK_SETTING)));
    return p;
  }
};

// Two modules share the tab and one has two groups, so each header carries both names.
TEST_F(PagesModulesE2E, GroupHeadersNameModulesAndGroupsAndAreDrawn) {
  auto p = page(5, true);
  // The modules come in the engine's order; the second module's groups in its own.
  QStringList headers = p->GroupHeaders();
  // The second module's groups must follow each other in its own order. Were both headers missing,
  // the two sides would be 0 and -1, so the check would fail then too.
  EXPECT_EQ(headers.indexOf("Second module - First group") + 1, headers.indexOf("Second module - Second group"));
  // Sorting takes the engine's module order out of the comparison, leaving the names alone to be
  // checked.
  headers.sort();
  EXPECT_EQ(headers, (QStringList{"GUI test module - GUI test group", "Second module - First group",
                                  "Second module - Second group"}));
  p->show();
  QCoreApplication::processEvents();
  const QImage image = p->RenderImage();
  const fs::path folder = tamrel::test::testBinDir() / "ui_pages_shots";
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / "grouped_page.png").string()));
  // Counts pixels in pure green, the colour the headers are drawn in.
  int green = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if ((image.pixel(x, y) & 0xFFFFFF) == 0x00FF00) ++green;
  EXPECT_GT(green, 3 * 100);  // a line either side of three headers
}

// Six possible values are more than radio buttons are used for, so the drop-down appears. The
// choice goes to the battery side, and the mains value must stay 0.
TEST_F(PagesModulesE2E, SixValuesGetADropDownThatSendsTheChoice) {
  auto p = page(5, true);
  CSetting* choice = setting(5, pages_test::kChoice);
  ASSERT_TRUE(p->SelectSetting(choice));
  auto* dc = control<QComboBox>(*p, CTabDynamic::kDcCombo);
  ASSERT_TRUE(shown(*p, CTabDynamic::kDcCombo));
  EXPECT_FALSE(shown(*p, CTabDynamic::kAcRadio0));
  EXPECT_EQ(dc->count(), 6);
  EXPECT_EQ(dc->currentIndex(), 0);
  dc->setCurrentIndex(4);
  // The handler is called by hand after the index is set, and the engine must then hold the value
  // at index 4.
  p->OnComboChanged(KY_DC);
  EXPECT_EQ(value(pages_test::kSecondModule, pages_test::kFirstGroup, pages_test::kChoice, KY_DC), 4u);
  EXPECT_EQ(value(pages_test::kSecondModule, pages_test::kFirstGroup, pages_test::kChoice, KY_AC), 0u);
  EXPECT_EQ(p->ItemText(choice, 2), "Value 4");
}

// Both numbers lie above the signed 32-bit limit of 2147483647, so a signed conversion on the way
// would change or refuse them. 4294967296 is one above the largest unsigned 32-bit value: it must
// sound and leave 4000000000 in place.
TEST_F(PagesModulesE2E, UnsignedBoundsOf2To31AndMoreTakeLargeNumbers) {
  auto p = page(5, true);
  CSetting* level = setting(5, pages_test::kLevel);
  ASSERT_TRUE(p->SelectSetting(level));
  EXPECT_EQ(p->ItemText(level, 1), "3000000000");
  auto* ac = control<QLineEdit>(*p, CTabDynamic::kAcNumber);
  ac->setText("4000000000");
  p->OnEditKillFocus(KY_AC);
  EXPECT_EQ(sounds_, 0);
  EXPECT_EQ(value(pages_test::kSecondModule, pages_test::kSecondGroup, pages_test::kLevel, KY_AC), 4000000000u);
  ac->setText("4294967296");
  p->OnEditKillFocus(KY_AC);
  EXPECT_EQ(sounds_, 1);
  EXPECT_EQ(value(pages_test::kSecondModule, pages_test::kSecondGroup, pages_test::kLevel, KY_AC), 4000000000u);
}

// One click on the up-down moves a large value by one, in the property's own
// type: an unsigned 32-bit value of 2^31 and more, an unsigned 64-bit value
// above the signed range, a negative 64-bit value.
TEST_F(PagesModulesE2E, UpDownStepsLargeValuesByOne) {
  auto p = page(5, true);
  p->show();
  struct Case {
    GUID property;
    std::uint64_t start;  // bits of the value in its own type
  };
  const Case cases[] = {{pages_test::kLevel, 3000000000u},
                        {pages_test::kWide, pages_test::kWideDefault},
                        {pages_test::kSignedWide, static_cast<std::uint64_t>(pages_test::kSignedWideDefault)}};
  // Reads the bits of the union member that fits the property's type. A signed 64-bit value is
  // read as unsigned too, which keeps its bits, so all three cases can be compared as unsigned
  // numbers.
  auto bits = [&](const GUID& property, _KYPowerType pt) {
    _KYPropertyValue v{};
    EXPECT_EQ(KYGetPropertyValue(&profileGuid_, &pages_test::kSecondModule, &pages_test::kSecondGroup, &property, pt,
                                 &v),
              STATUS_OK);
    return v.type == KY_UINT32 ? std::uint64_t{v.uint32Value} : std::uint64_t{v.uint64Value};
  };
  for (const Case& c : cases) {
    CSetting* s = setting(5, c.property);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(p->SelectSetting(s));
    // Checks the starting value first, so that a wrong default is not mistaken for a wrong step.
    ASSERT_EQ(bits(c.property, KY_AC), c.start);
    auto* spin = qobject_cast<CUpDown*>(p->Control(CTabDynamic::kAcSpin));
    auto* dcSpin = qobject_cast<CUpDown*>(p->Control(CTabDynamic::kDcSpin));
    ASSERT_NE(spin, nullptr);
    ASSERT_NE(dcSpin, nullptr);
    // The up-down and the number field must start from the same text, or the first click would
    // jump.
    EXPECT_EQ(spin->PosText(), control<QLineEdit>(*p, CTabDynamic::kAcNumber)->text());
    // One up and two down end at start - 1, so both directions are crossed from a value that the
    // page has itself just sent.
    spin->Step(1);
    EXPECT_EQ(bits(c.property, KY_AC), c.start + 1);
    if (c.property == pages_test::kWide) {
      const QImage image = p->RenderImage();
      const fs::path folder = tamrel::test::testBinDir() / "ui_pages_shots";
      fs::create_directories(folder);
      image.save(QString::fromStdString((folder / "updown_wide.png").string()));
    }
    spin->Step(-1);
    spin->Step(-1);
    EXPECT_EQ(bits(c.property, KY_AC), c.start - 1);
    // The battery side still has its starting value, so one step down is enough to reach start -
    // 1, and the mains value must not move with it.
    dcSpin->Step(-1);
    EXPECT_EQ(bits(c.property, KY_DC), c.start - 1);
    EXPECT_EQ(bits(c.property, KY_AC), c.start - 1);
    EXPECT_EQ(p->ItemText(s, 2), dcSpin->PosText());
  }
  EXPECT_EQ(sounds_, 0);
}

// Runs the whole clock test from the click: the question, the wait dialog, the end reported by the
// module and the restart. The test plays the module's part from timers.
TEST_F(PagesModulesE2E, ClockTestAsksWaitsForItsEndThenRestarts) {
  auto p = clockPage();
  // The module reports progress by its message, then ends the test by its
  // state: the wait dialog shows the one and closes on the other.
  QString statusSeen;
  QTimer poll;
  // The timer must be set before the click, because the click does not return until the wait
  // dialog has closed. The dialog's own event loop is what runs this lambda.
  QTimer::singleShot(300, [this, &poll, &statusSeen] {
    const _KYPropertyValue text = makeStringValue(u"Halfway");
    ASSERT_EQ(KYSetPropertyValue(&profileGuid_, &ui::GUID_AUTOCLOCK_MODULE, &ui::GUID_AUTOCLOCK_GROUP,
                                 &ui::GUID_AUTOCLOCK_MESSAGE, KY_AC, &text),
              STATUS_OK);
    QObject::connect(&poll, &QTimer::timeout, [this, &poll, &statusSeen] {
      auto* wait = qobject_cast<ui::CAutoClockDlg*>(QApplication::activeModalWidget());
      // Repeats every 20 ms until the wait dialog is up and shows the module's text, so the test
      // is not ended before the progress was seen.
      if (wait == nullptr || wait->statusText() != "Halfway") return;
      statusSeen = wait->statusText();
      // Stops the poll before the state is written, so the end is reported once even if events are
      // handled in between.
      poll.stop();
      // State 3 is what ends the test in this flow and lets the dialog close.
      setState(3);
    });
    poll.start(20);
  });
  // Should the end never arrive, close the dialog so the test fails instead of hanging.
  QTimer::singleShot(20000, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  // By the time this click returns, the whole flow has run and the messages can be counted.
  control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 1)->click();
  ASSERT_EQ(messages_.size(), 4u);
  EXPECT_EQ(icons_[0], MessageIcon::Warning);  // the question
  EXPECT_EQ(statusSeen, "Halfway");
  // The module's last message is shown again as the result after the wait dialog has closed.
  EXPECT_EQ(messages_[1], u"Halfway");
  EXPECT_EQ(messages_[2], u"YOUR SYSTEM WILL NOW REBOOT");
  EXPECT_NE(messages_[3].find(u"FAILED TO AUTOMATICALLY RESTART"), std::u16string::npos);
  EXPECT_EQ(reboots_, 1);
  EXPECT_EQ(exitCodes_, std::vector<int>{0});
  // The setting was sent when the test began and still holds 1 at its end.
  EXPECT_EQ(clockSetting(), 1u);
}

// The button was already pressed when the question came up, so on Cancel the page has to check the
// old one again as well as send nothing.
TEST_F(PagesModulesE2E, CancelInTheQuestionSendsNothing) {
  auto p = clockPage();
  answer_ = ui::kIdCancel;
  control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 1)->click();
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(clockSetting(), 0u);
  EXPECT_TRUE(control<QRadioButton>(*p, CTabDynamic::kAcRadio0)->isChecked());
  EXPECT_FALSE(control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 1)->isChecked());
  EXPECT_TRUE(exitCodes_.empty());
}

TEST_F(PagesModulesE2E, NoQuestionAndNoTestWhileATestIsUnderWay) {
  // The state is written before the page is made, so a test is already under way when the button
  // is clicked. The value is still sent, but without a question, a wait or a restart.
  setState(1);
  auto p = clockPage();
  control<QRadioButton>(*p, CTabDynamic::kAcRadio0 + 1)->click();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(clockSetting(), 1u);
  EXPECT_EQ(reboots_, 0);
  EXPECT_TRUE(exitCodes_.empty());
}

// The click is on the battery side and OK is the fixture's default answer, so the value goes to
// battery alone. One message and no exit code show that no clock test was started.
TEST_F(PagesModulesE2E, FamilyMemberAsksWithoutTheFirstParagraphAndRunsNoTest) {
  auto p = page(6, true);
  constexpr GUID confirm = ui::pages::GUID_CONFIRM_SETTING;
  ASSERT_TRUE(p->SelectSetting(setting(6, confirm)));
  control<QRadioButton>(*p, CTabDynamic::kDcRadio0 + 1)->click();
  ASSERT_EQ(messages_.size(), 1u);
  // Runs the shipped question through the same cut and expects the very text that the message box
  // was given.
  EXPECT_EQ(messages_[0], ui::pages::FamilyConfirmText(ui::LoadUiString(150, messages_[0])));
  EXPECT_EQ(value(pages_test::kFamilyModule, GUID_DEFAULT_GROUP, confirm, KY_DC), 1u);
  EXPECT_EQ(value(pages_test::kFamilyModule, GUID_DEFAULT_GROUP, confirm, KY_AC), 0u);
  EXPECT_EQ(reboots_, 0);
  EXPECT_TRUE(exitCodes_.empty());
}

// Guards against a late send: a number typed for one setting must not be stored under the one
// selected after it, although both use the same field.
TEST_F(PagesModulesE2E, ATypedNumberNeverLandsOnTheNextSelectedSetting) {
  auto p = page(5, true);
  p->show();
  p->activateWindow();
  CSetting* seconds = setting(5, kSeconds);
  CSetting* level = setting(5, pages_test::kLevel);
  ASSERT_TRUE(p->SelectSetting(seconds));
  auto* ac = control<QLineEdit>(*p, CTabDynamic::kAcNumber);
  ac->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return ac->hasFocus(); }, 5000));
  ac->setText("7");
  // The selection moves without the field losing the focus first.
  ASSERT_TRUE(p->SelectSetting(level));
  // Runs whatever the change of selection left in the queue, so that a late focus event would have
  // had its chance to send the 7.
  QCoreApplication::processEvents();
  // The level keeps its default and the shared field now shows it in place of the typed text.
  EXPECT_EQ(value(pages_test::kSecondModule, pages_test::kSecondGroup, pages_test::kLevel, KY_AC), 3000000000u);
  EXPECT_EQ(ac->text(), "3000000000");
}

}  // namespace
