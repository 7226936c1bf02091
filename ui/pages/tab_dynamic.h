#pragma once
// The settings page of one tab index: the tab's visible settings of the
// selected profile grouped by module and group, with an AC column (and a
// DC column on mobile product types), and under the list the editor that
// suits the selected setting. Every edit goes to the engine at once.
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ky_types.h"
#include "ui/pages/base_tab.h"

class CSetting;
class CSettings;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ui {
class CTextBitmapButton;
class CAutoClockDlg;
}

namespace ui::pages {

// An up-down control: a range and a position in the property's own type
// (signed or unsigned 64-bit); a step writes the new position into its buddy
// field and then reports it.
class CUpDown : public QWidget {
  Q_OBJECT

 public:
  explicit CUpDown(QWidget* parent = nullptr);
  void SetBuddy(QLineEdit* buddy) { buddy_ = buddy; }
  QLineEdit* Buddy() const { return buddy_; }
  // A signed range and position (INT32, INT64).
  void SetRange(std::int64_t low, std::int64_t high);
  void SetPos(std::int64_t pos);
  std::int64_t Low() const { return signedOf(low_); }
  std::int64_t High() const { return signedOf(high_); }
  std::int64_t Pos() const { return signedOf(pos_); }
  // An unsigned range and position (UINT32, UINT64), up to 2^64 - 1.
  void SetUnsignedRange(std::uint64_t low, std::uint64_t high);
  void SetUnsignedPos(std::uint64_t pos);
  std::uint64_t UnsignedPos() const { return pos_; }
  bool IsUnsigned() const { return unsigned_; }
  // The position as the buddy shows it.
  QString PosText() const;
  // One step up (+1) or down (-1), kept inside the range.
  void Step(int direction);

 signals:
  void stepped();

 private:
  // Positions are kept as ordered keys: an unsigned number as it is, a
  // signed one with its sign bit flipped, so one comparison serves both.
  static constexpr std::uint64_t kSignBit = 0x8000000000000000ull;
  static std::uint64_t keyOf(std::int64_t v) { return static_cast<std::uint64_t>(v) ^ kSignBit; }
  std::int64_t signedOf(std::uint64_t key) const {
    return static_cast<std::int64_t>(unsigned_ ? key : key ^ kSignBit);
  }
  void setKeys(std::uint64_t low, std::uint64_t high);

  QLineEdit* buddy_ = nullptr;
  bool unsigned_ = false;
  std::uint64_t low_ = keyOf(0);
  std::uint64_t high_ = keyOf(100);
  std::uint64_t pos_ = keyOf(0);
};

// Which question comes before possible value 1 of a setting is applied.
enum class ConfirmKind { None, Test, Family };
ConfirmKind ConfirmKindOf(const GUID& module, const GUID& group, const GUID& property);
// The family question: string 150 without its first paragraph (up to and
// including the first ".\n\n"); the whole text when there is none.
std::u16string FamilyConfirmText(const std::u16string& text);
// The editor a setting gets.
enum class EditorKind { None, Radio, DropDown, Elements, Number };
EditorKind EditorKindOf(const CSetting& setting);
// A typed number: trimmed, not empty, first character a digit, and its
// leading decimal number within [low, high] (bounds as the field shows them).
bool AcceptNumberText(std::u16string_view text, std::int64_t low, std::int64_t high);

// The list's group headers for settings of these modules and groups (in
// list order): one per distinct group, in first-seen order of modules and
// then groups; none when there is one module with one group.
struct GroupKey {
  GUID module{};
  std::u16string moduleName;
  GUID group{};
  std::u16string groupName;
};
std::vector<std::u16string> GroupHeadersFor(const std::vector<GroupKey>& settings);

inline constexpr GUID GUID_CONFIRM_MODULE_FAMILY = guidLiteral("{00000000-0F74-4446-B08A-415B206BC0E4}");
inline constexpr GUID GUID_CONFIRM_SETTING = guidLiteral("{41FDE416-4CD5-4A0C-AF30-71B6C7D91521}");

}  // namespace ui::pages

class CTabDynamic : public QWidget, public CBaseTab {
  Q_OBJECT

 public:
  static constexpr int kDialogId = 208;
  enum : int {
    kList = 1022,
    kDescription = 1025,
    kName = 1066,
    kAcHeader = 1067,
    kDcHeader = 1068,
    kAcRadio0 = 1050,
    kAcRadioLabel0 = 1054,
    kDcRadio0 = 1058,
    kDcRadioLabel0 = 1062,
    kAcCombo = 1024,
    kDcCombo = 1034,
    kAcNumber = 1027,
    kAcSpin = 1028,
    kDcNumber = 1030,
    kDcSpin = 1032,
    kAcElements = 1035,
    kDcElements = 1036,
    kAcNewElement = 1039,
    kDcNewElement = 1043,
    kAcAdd = 1040,
    kDcAdd = 1044,
    kAcDelete = 1041,
    kDcDelete = 1046,
    kLayout = 1049,
  };
  static constexpr int kElementChars = 511;
  static constexpr int kAutoClockDone = 0xABCD;

  // `mobile`: shows the DC column and editors; by default the product type decides.
  explicit CTabDynamic(QWidget* parent = nullptr);
  CTabDynamic(bool mobile, QWidget* parent);
  ~CTabDynamic() override;

  void SetProfile(CProfile* profile) override;
  void SetTabIndex(std::int32_t index) { tabIndex_ = index; }
  std::int32_t TabIndex() const { return tabIndex_; }
  bool HasNoVisibleSetting() const;
  bool IsMobilePage() const { return mobile_; }

  // The control with dialog id `id`, or null.
  QWidget* Control(int id) const;
  QTreeWidget* List() const { return list_; }
  // The setting of the selected row, or null.
  CSetting* SelectedSetting() const;
  // Selects the row of `setting` (shows its editors); false when it has none.
  bool SelectSetting(const CSetting* setting);
  // Column 1 (AC) or 2 (DC) of the row of `setting`.
  QString ItemText(const CSetting* setting, int column) const;
  // Group headers in order; empty when group view is off.
  QStringList GroupHeaders() const;

  void Populate();
  void ShowCurrentValues(CSetting* setting);
  void OnNotification(const _KYNotificationInfo& info);
  void OnRadio(int id);
  void OnComboChanged(_KYPowerType powerType);
  void OnEditKillFocus(_KYPowerType powerType);
  void OnSpin(_KYPowerType powerType);
  void OnAddElement(_KYPowerType powerType);
  void OnDeleteElement(_KYPowerType powerType);
  // Answers 1 (OK, run the test), 0 (no question or OK of the family kind), -1 (cancel).
  int ConfirmChoice(CSetting* setting, _KYPowerType powerType);
  void RunAutoClockTest();

  // The page drawn as it is now.
  QImage RenderImage();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct GroupNode;
  struct ModuleNode;
  class GroupDelegate;

  void build();
  void OnItemChanged();
  void showEditors(CSetting* setting);
  void hideEditors();
  void fitColumns();
  void UpdateItemTexts(CSetting* setting, QTreeWidgetItem* item, bool updateAC, bool updateDC);
  void RefreshItem(_KYPowerType powerType, CSetting* setting, QTreeWidgetItem* item);
  void saveSetting(CSetting* setting, _KYPowerType powerType);
  QTreeWidgetItem* itemOf(const CSetting* setting) const;
  QTreeWidgetItem* selectedItem() const;
  void fillElements(CSetting* setting, _KYPowerType powerType);
  QString joinedElements(CSetting* setting, _KYPowerType powerType) const;
  std::int64_t shownLow(const CSetting& setting) const;
  std::int64_t shownHigh(const CSetting& setting) const;
  // Range and position of an up-down in the setting's own type.
  void setUpDown(ui::pages::CUpDown* spin, const CSetting& setting, _KYPowerType powerType, bool range) const;
  static int side(_KYPowerType powerType) { return powerType == KY_DC ? 1 : 0; }

  bool mobile_ = false;
  bool ready_ = false;
  std::int32_t tabIndex_ = 8;
  CSettings* settings_ = nullptr;
  QFont* groupFont_ = nullptr;

  QTreeWidget* list_ = nullptr;
  QLabel* description_ = nullptr;
  QLabel* name_ = nullptr;
  std::array<QLabel*, 2> header_{};
  std::array<std::array<QRadioButton*, 4>, 2> radio_{};
  std::array<std::array<QLabel*, 4>, 2> radioLabel_{};
  std::array<QComboBox*, 2> combo_{};
  std::array<QLineEdit*, 2> number_{};
  std::array<ui::pages::CUpDown*, 2> spin_{};
  std::array<QListWidget*, 2> elements_{};
  std::array<QLineEdit*, 2> newElement_{};
  std::array<ui::CTextBitmapButton*, 2> add_{};
  std::array<ui::CTextBitmapButton*, 2> delete_{};
  QWidget* layoutControl_ = nullptr;
  static ui::CAutoClockDlg* waitDialog_;
  static bool waitDialogOpen_;
};
