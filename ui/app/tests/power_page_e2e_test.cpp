// The GUI's "Power" page with the shipped tab definitions and minutes list,
// against the real engine program beside the power-settings module: edits on
// the page reach the profile's power scheme, seconds are shown in minutes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/power/power.h"
#include "tests/support/engine_process.h"
#include "tests/support/gui_events.h"
#include "tests/support/power_store.h"
#include "tests/support/temp_root.h"
#include "ui/app/main_dlg.h"
#include "ui/core/engine.h"
#include "ui/core/profile.h"
#include "ui/pages/tab_dynamic.h"
#include "ui/widgets/tab_control.h"

// Font configuration keeps caches for the life of the process; they are
// not our leaks.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

namespace fs = std::filesystem;
namespace power = plat::power;

constexpr int kPowerPage = 0x82;  // strip label 130, "Power"; tab index 4
using namespace tamrel::test::power_ids;

using tamrel::test::pumpUntil;

// In the active scheme.
std::uint32_t schemeIndex(const GUID& sub, const GUID& setting, _KYPowerType pt) {
  GUID scheme{};
  power::getActiveScheme(&scheme);
  return tamrel::test::powerIndex(scheme, sub, setting, pt);
}

class PowerPageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tamrel::test::makeApplication(app_, "ui_power_page_e2e");
    CEngine::SetMessageHandler([](const std::u16string&, const std::u16string&, CEngine::MessageIcon) {});
    CMainDlg::SetFailureNotice([](QWidget*, const QString&, const QString&) {});
    // The GUI's own data files, as shipped.
    data_ = root_.path() / "gui";
    fs::create_directories(data_);
    for (const char* f : {"TabDefinitions.xml", "Seconds2MinList.txt"})
      fs::copy_file(tamrel::test::sourceDir() / "resources" / f, data_ / f);
    ASSERT_EQ(power::setSupplyMode(power::SupplyMode::Simulated), 0u);
    ASSERT_EQ(power::setSimulatedBatteryPercent(80), 0u);  // a battery: the page shows both columns
    ASSERT_TRUE(engine_.start());
    ASSERT_TRUE(engine_.waitReady());
  }
  void TearDown() override {
    dialog_.reset();
    engine_.stop();
    CEngine::SetMessageHandler(nullptr);
    CMainDlg::SetFailureNotice(nullptr);
  }

  CSetting* setting(const GUID& property) {
    CSettings* list = nullptr;
    CSetting* s = nullptr;
    if (dialog_->Engine()->GetSettings(4, &list)) list->FindByGuid(property, &s);
    return s;
  }
  template <class T>
  static T* control(CTabDynamic& p, int id) {
    return qobject_cast<T*>(p.Control(id));
  }

  tamrel::test::TempRoot root_;
  tamrel::test::EngineProcess engine_{root_.path(), tamrel::test::binDir() / "TamrelUtility2Service",
                                      {tamrel::test::binDir() / "PowerSettings.so"}};
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<CMainDlg> dialog_;
  fs::path data_;
};

TEST_F(PowerPageE2E, ThePowerPageEditsTheSchemeAndShowsSecondsAsMinutes) {
  dialog_ = std::make_unique<CMainDlg>(1, data_);
  ASSERT_TRUE(dialog_->Start());
  bool powerTab = false;
  for (const auto& item : dialog_->Tabs()->items()) powerTab = powerTab || item.id == kPowerPage;
  ASSERT_TRUE(powerTab);
  dialog_->ShowPage(kPowerPage);
  auto* page = qobject_cast<CTabDynamic*>(dialog_->PageOf(kPowerPage));
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(dialog_->CurrentPage(), page);
  GUID active{};
  ASSERT_EQ(power::getActiveScheme(&active), 0u);
  ASSERT_NE(page->Profile(), nullptr);
  EXPECT_EQ(page->Profile()->GetGuid(), active);
  // Every setting of the store is on the page.
  CSettings* list = nullptr;
  ASSERT_TRUE(dialog_->Engine()->GetSettings(4, &list));
  EXPECT_EQ(list->GetCount(), 15);

  // "Turn off display after": 600 and 300 seconds read as 10 and 5 minutes.
  CSetting* displayOff = setting(kDisplayOff);
  ASSERT_NE(displayOff, nullptr);
  EXPECT_TRUE(displayOff->ShowsMinutes());
  ASSERT_TRUE(page->SelectSetting(displayOff));
  EXPECT_EQ(page->ItemText(displayOff, 1), "10");
  EXPECT_EQ(page->ItemText(displayOff, 2), "5");
  EXPECT_TRUE(control<QLabel>(*page, CTabDynamic::kAcHeader)->text().contains("minutes"));
  auto* ac = control<QLineEdit>(*page, CTabDynamic::kAcNumber);
  auto* dc = control<QLineEdit>(*page, CTabDynamic::kDcNumber);
  ASSERT_NE(ac, nullptr);
  ASSERT_NE(dc, nullptr);
  ac->setText("15");
  page->OnEditKillFocus(KY_AC);
  dc->setText("7");
  page->OnEditKillFocus(KY_DC);
  EXPECT_EQ(schemeIndex(kDisplay, kDisplayOff, KY_AC), 900u);
  EXPECT_EQ(schemeIndex(kDisplay, kDisplayOff, KY_DC), 420u);
  EXPECT_EQ(page->ItemText(displayOff, 1), "15");

  // A percentage stays a number; a value past the range changes nothing.
  CSetting* brightness = setting(kBrightness);
  ASSERT_NE(brightness, nullptr);
  EXPECT_FALSE(brightness->ShowsMinutes());
  ASSERT_TRUE(page->SelectSetting(brightness));
  ac->setText("55");
  page->OnEditKillFocus(KY_AC);
  EXPECT_EQ(schemeIndex(kDisplay, kBrightness, KY_AC), 55u);
  ac->setText("120");
  page->OnEditKillFocus(KY_AC);
  EXPECT_EQ(schemeIndex(kDisplay, kBrightness, KY_AC), 55u);

  // A listed setting offers the store's texts.
  CSetting* lid = setting(kLidAction);
  ASSERT_NE(lid, nullptr);
  ASSERT_TRUE(page->SelectSetting(lid));
  auto* combo = control<QComboBox>(*page, CTabDynamic::kAcCombo);
  if (combo != nullptr && combo->isVisibleTo(page)) {
    EXPECT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->itemText(3), "Shut down");
    combo->setCurrentIndex(3);
    page->OnComboChanged(KY_AC);
  } else {
    // Few values: radio buttons.
    page->OnRadio(CTabDynamic::kAcRadio0 + 3);
  }
  EXPECT_EQ(schemeIndex(kButtons, kLidAction, KY_AC), 3u);
  // The engine's announcement of the change refreshes the row.
  EXPECT_TRUE(pumpUntil([&] { return page->ItemText(lid, 1) == "Shut down"; }));
  EXPECT_EQ(page->ItemText(lid, 2), "Sleep");

  ASSERT_TRUE(page->SelectSetting(displayOff));
  dialog_->resize(900, 640);
  dialog_->show();
  ASSERT_TRUE(pumpUntil([&] { return dialog_->isVisible(); }));
  QCoreApplication::processEvents();
  const QImage shot = dialog_->grab().toImage();
  const fs::path folder = tamrel::test::testBinDir() / "ui_app_shots";
  fs::create_directories(folder);
  EXPECT_TRUE(shot.save(QString::fromStdString((folder / "power_page.png").string())));
}

}  // namespace
