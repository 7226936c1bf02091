/*
 * Shows the settings of one engine tab for the current profile as a list, and edits the selected
 * one for mains power and, on mobile machines, for battery power. SetProfile() runs Populate(),
 * which groups the settings, fills the rows and selects the first; the selection then shows the
 * editors that fit. Radio, drop-down and number edits change the CSetting and go to saveSetting(),
 * and OnNotification() refreshes rows when the engine reports a change. Rows hold raw CSetting
 * pointers, and ready_ is false while code changes controls, so that handlers do not take this for
 * user input.
 */
#include "ui/pages/tab_dynamic.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QRadioButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

#include "ui/core/engine.h"
#include "ui/core/profile.h"
#include "ui/core/setting.h"
#include "ui/core/shell_helpers.h"
#include "ui/core/tuning_ids.h"
#include "ui/widgets/auto_clock_dlg.h"
#include "ui/widgets/dialog_support.h"
#include "ui/widgets/text_bitmap_button.h"

namespace ui::pages {

namespace {

constexpr QRgb kBackground = 0x313131;
// Holds a row's CSetting pointer as an integer. Header rows leave it unset, so reading it there
// gives null.
constexpr int kSettingRole = Qt::UserRole + 1;
// True only on header rows; GroupDelegate, GroupHeaders() and Populate() tell them from settings
// by it.
constexpr int kGroupRole = Qt::UserRole + 2;

QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }

void whiteText(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::ButtonText, Qt::white);
  p.setColor(QPalette::Text, Qt::white);
  w->setPalette(p);
}

}  // namespace

// ---- Free rules -------------------------------------------------------------------

ConfirmKind ConfirmKindOf(const GUID& module, const GUID& group, const GUID& property) {
  if (module == ui::GUID_AUTOCLOCK_MODULE && group == ui::GUID_AUTOCLOCK_GROUP &&
      property == ui::GUID_AUTOCLOCK_SETTING) {
    return ConfirmKind::Test;
  }
  GUID family = module;
  // Module GUIDs of the family may differ in Data1, so that part is cleared before comparing. The
  // other fields must match exactly.
  family.Data1 = 0;
  if (family == GUID_CONFIRM_MODULE_FAMILY && group == GUID_DEFAULT_GROUP && property == GUID_CONFIRM_SETTING) {
    return ConfirmKind::Family;
  }
  return ConfirmKind::None;
}

// Drops everything up to and including the first ".\n\n": "A.\n\nB" becomes "B". A text without
// that break is returned whole.
std::u16string FamilyConfirmText(const std::u16string& text) {
  const auto at = text.find(u".\n\n");
  return at == std::u16string::npos ? text : text.substr(at + 3);
}

// The order of the tests matters: a setting with possible values gets a choice editor even if it
// is an array, and only then do arrays and plain numbers follow.
EditorKind EditorKindOf(const CSetting& setting) {
  if (setting.GetPossibleValueCount() != 0) {
    // There are four radio buttons per side, so 1 to 4 values use them and 5 or more use the
    // drop-down.
    return setting.GetPossibleValueCount() < 5 ? EditorKind::Radio : EditorKind::DropDown;
  }
  if (setting.IsArray()) return EditorKind::Elements;
  // Relies on the enum order: types up to KY_INT64 are taken as numbers, and setUpDown() handles
  // the 32 and 64 bit ones.
  if (setting.Info().propertyType <= KY_INT64) return EditorKind::Number;
  return EditorKind::None;
}

// Gives one header per distinct group, modules in order of first appearance and groups likewise
// within each. Populate() numbers its groups in the same order and uses the number as an index
// into this result, so the two must stay in step. An empty result means a flat list.
std::vector<std::u16string> GroupHeadersFor(const std::vector<GroupKey>& settings) {
  struct Module {
    GUID guid;
    std::u16string name;
    std::vector<std::pair<GUID, std::u16string>> groups;
  };
  std::vector<Module> modules;
  for (const GroupKey& k : settings) {
    auto m = std::find_if(modules.begin(), modules.end(), [&](const Module& n) { return n.guid == k.module; });
    if (m == modules.end()) {
      modules.push_back({k.module, k.moduleName, {}});
      m = modules.end() - 1;
    }
    if (std::none_of(m->groups.begin(), m->groups.end(), [&](const auto& g) { return g.first == k.group; }))
      m->groups.emplace_back(k.group, k.groupName);
  }
  // Decides for all modules at once: one module with two groups is enough to put group names in
  // every header when there are several modules.
  const bool someModuleHasGroups =
      std::any_of(modules.begin(), modules.end(), [](const Module& m) { return m.groups.size() > 1; });
  std::vector<std::u16string> headers;
  // One module with a single group needs no header.
  if (modules.size() <= 1 && !someModuleHasGroups) return headers;
  for (const Module& m : modules) {
    for (const auto& g : m.groups) {
      // Modules A and B with one group each give "A" and "B"; if A has groups x and y and B has z,
      // the headers are "A - x", "A - y" and "B - z". A single module with two groups shows just
      // the group names.
      if (modules.size() > 1) headers.push_back(someModuleHasGroups ? m.name + u" - " + g.second : m.name);
      else headers.push_back(g.second);
    }
  }
  return headers;
}

// Only the leading digits count, so " 12 min " is read as 12 and then checked against the bounds,
// both inclusive.
bool AcceptNumberText(std::u16string_view raw, std::int64_t low, std::int64_t high) {
  const std::u16string text = Trimmed(raw);
  if (text.empty() || text[0] < u'0' || text[0] > u'9') return false;
  // The leading decimal number; one too large for 64 bits is out of any range.
  std::int64_t n = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    const int d = c - u'0';
    // Tested before multiplying, so n never overflows. With n at 922337203685477580 a further 7
    // still fits and gives the largest 64-bit value, while an 8 is refused.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  return n >= low && n <= high;
}

// ---- Up-down --------------------------------------------------------------------

CUpDown::CUpDown(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* up = new QToolButton(this);
  up->setArrowType(Qt::UpArrow);
  // A held button repeats its click, so each repeat runs Step() and may emit stepped() again.
  up->setAutoRepeat(true);
  auto* down = new QToolButton(this);
  down->setArrowType(Qt::DownArrow);
  down->setAutoRepeat(true);
  for (QToolButton* b : {up, down}) {
    b->setFixedSize(18, 12);
    QPalette p = b->palette();
    p.setColor(QPalette::ButtonText, Qt::black);
    p.setColor(QPalette::WindowText, Qt::black);
    b->setPalette(p);
  }
  layout->addWidget(up);
  layout->addWidget(down);
  connect(up, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down, &QToolButton::clicked, this, [this] { Step(-1); });
}

// Common end of both range setters: accepts the bounds in either order and pulls the position
// inside them.
void CUpDown::setKeys(std::uint64_t low, std::uint64_t high) {
  low_ = std::min(low, high);
  high_ = std::max(low, high);
  pos_ = std::clamp(pos_, low_, high_);
}

// In signed mode bounds and position are stored as keyOf() keys, in unsigned mode as the numbers
// themselves, so one unsigned comparison serves both.
void CUpDown::SetRange(std::int64_t low, std::int64_t high) {
  if (unsigned_) {
    unsigned_ = false;
    // A position left from unsigned mode means nothing as a key, so it starts again at zero;
    // setKeys() then clamps it.
    pos_ = keyOf(0);
  }
  setKeys(keyOf(low), keyOf(high));
}

void CUpDown::SetPos(std::int64_t pos) {
  // In unsigned mode a negative position is taken as 0 before the clamp.
  pos_ = std::clamp(unsigned_ ? static_cast<std::uint64_t>(std::max<std::int64_t>(pos, 0)) : keyOf(pos), low_, high_);
}

void CUpDown::SetUnsignedRange(std::uint64_t low, std::uint64_t high) {
  if (!unsigned_) {
    unsigned_ = true;
    pos_ = 0;
  }
  // The values are used as they are, which lets the range reach the upper half of 64 bits that no
  // signed number can hold.
  setKeys(low, high);
}

void CUpDown::SetUnsignedPos(std::uint64_t pos) {
  // In signed mode the position is capped at the largest signed value first, since the cast would
  // otherwise turn it negative.
  pos_ = std::clamp(unsigned_ ? pos : keyOf(static_cast<std::int64_t>(std::min<std::uint64_t>(pos, std::numeric_limits<std::int64_t>::max()))),
                    low_, high_);
}

QString CUpDown::PosText() const {
  return unsigned_ ? QString::number(static_cast<qulonglong>(pos_)) : QString::number(static_cast<qlonglong>(Pos()));
}

// At a bound nothing changes and no signal is sent, so holding the button there causes no further
// saves.
void CUpDown::Step(int direction) {
  const std::uint64_t before = pos_;
  if (direction > 0 && pos_ < high_) ++pos_;
  if (direction < 0 && pos_ > low_) --pos_;
  if (pos_ == before) return;
  // The field must be written before the signal: OnSpin() reads the new value from the text, not
  // from this control.
  if (buddy_ != nullptr) buddy_->setText(PosText());
  emit stepped();
}

}  // namespace ui::pages

using namespace ui::pages;

// ---- Grouping of one fill ---------------------------------------------------------

struct CTabDynamic::GroupNode {
  GUID guid{};
  std::u16string name;
  // Not owned; these are the pointers that settings_ handed out.
  std::vector<CSetting*> settings;
  // Index into the headers from GroupHeadersFor(); stays -1 when the list is shown without
  // headers.
  int listGroupId = -1;
};

// Modules and their groups keep the order in which the settings list first names them.
struct CTabDynamic::ModuleNode {
  GUID guid{};
  std::u16string name;
  std::vector<GroupNode> groups;
};

// Draws the group header rows: the header text in the group font, white,
// 20 pixels in, with a green line either side at mid height.
class CTabDynamic::GroupDelegate : public QStyledItemDelegate {
 public:
  GroupDelegate(const QFont* font, QObject* parent) : QStyledItemDelegate(parent), font_(font) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!index.data(kGroupRole).toBool()) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    const QRect r = option.rect;
    painter->save();
    painter->fillRect(r, QColor(kBackground));
    painter->setFont(*font_);
    painter->setPen(Qt::white);
    const QString text = index.data(Qt::DisplayRole).toString();
    const QFontMetrics fm(*font_);
    // The text starts 20 pixels in, and the left line runs from 2 to 18. With a text 100 pixels
    // wide the right line starts at 122.
    const int textLeft = r.left() + 20;
    const int textWidth = fm.horizontalAdvance(text);
    painter->drawText(QRect(textLeft, r.top(), std::max(0, r.right() - textLeft), r.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    QPen pen(QColor(0x00, 0xFF, 0x00));
    pen.setWidth(1);
    painter->setPen(pen);
    const int y = r.top() + r.height() / 2;
    painter->drawLine(r.left() + 2, y, textLeft - 2, y);
    // Left out when a long text leaves no room, as the line would otherwise run backwards into it.
    if (textLeft + textWidth + 2 < r.right() - 2) painter->drawLine(textLeft + textWidth + 2, y, r.right() - 2, y);
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // Header rows grow to the group font plus 6 pixels, because the base size knows nothing of
    // that font.
    if (index.data(kGroupRole).toBool()) s.setHeight(std::max(s.height(), QFontMetrics(*font_).height() + 6));
    return s;
  }

 private:
  // Borrowed from CTabDynamic, which creates it before the delegate and deletes it in its
  // destructor.
  const QFont* font_;
};

// Static, so the notification handler of any CTabDynamic can reach the open dialog. It stays null
// when a hook stands in for the dialog.
ui::CAutoClockDlg* CTabDynamic::waitDialog_ = nullptr;
// True while the wait runs, with the real dialog or a hook; only then does OnNotification() treat
// the clock test messages apart.
bool CTabDynamic::waitDialogOpen_ = false;

CTabDynamic::CTabDynamic(QWidget* parent) : CTabDynamic(::IsMobile(), parent) {}

CTabDynamic::CTabDynamic(bool mobile, QWidget* parent) : QWidget(parent), mobile_(mobile) { build(); }

CTabDynamic::~CTabDynamic() { delete groupFont_; }

// Creates the controls once; later code only fills, shows and hides them. Each gets its numeric id
// as object name, which is how Control() finds it. The battery side is created only on mobile
// machines, so code that visits both sides must allow for it being absent.
void CTabDynamic::build() {
  ui::applyDialogColours(this);
  setAutoFillBackground(true);
  QFont menu = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  menu.setWeight(QFont::Bold);
  menu.setItalic(true);
  groupFont_ = new QFont(menu);

  auto* outer = new QVBoxLayout(this);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QString::number(kList));
  list_->setRootIsDecorated(false);
  list_->setIndentation(0);
  list_->setItemsExpandable(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // The list does not take ownership of a delegate, so it is passed as the parent too, which
  // deletes the delegate with it.
  list_->setItemDelegate(new GroupDelegate(groupFont_, list_));
  {
    QPalette p = list_->palette();
    p.setColor(QPalette::Base, QColor(kBackground));
    p.setColor(QPalette::Window, QColor(kBackground));
    p.setColor(QPalette::Text, Qt::white);
    list_->setPalette(p);
  }
  QStringList columns{qs(ui::LoadUiString(141, u"Setting")), qs(ui::LoadUiString(139, u"Mains power"))};
  if (mobile_) columns << qs(ui::LoadUiString(140, u"Battery power"));
  list_->setColumnCount(static_cast<int>(columns.size()));
  list_->setHeaderLabels(columns);
  outer->addWidget(list_, 1);

  name_ = new QLabel(this);
  name_->setObjectName(QString::number(kName));
  QFont bold = name_->font();
  bold.setWeight(QFont::Bold);
  name_->setFont(bold);
  description_ = new QLabel(this);
  description_->setObjectName(QString::number(kDescription));
  description_->setWordWrap(true);
  whiteText(name_);
  whiteText(description_);
  outer->addWidget(name_);
  outer->addWidget(description_);

  auto* editors = new QHBoxLayout();
  outer->addLayout(editors);
  const auto buttons = ui::makeButtonImageList();
  for (int s = 0; s < (mobile_ ? 2 : 1); ++s) {
    const bool dc = s == 1;
    auto* column = new QVBoxLayout();
    editors->addLayout(column, 1);
    header_[s] = new QLabel(qs(ui::LoadUiString(dc ? 140 : 139, dc ? u"Battery power" : u"Mains power")), this);
    header_[s]->setObjectName(QString::number(dc ? kDcHeader : kAcHeader));
    whiteText(header_[s]);
    column->addWidget(header_[s]);
    // All radio buttons share this widget as parent and would exclude one another across both
    // sides. A group per side keeps the mains and battery choices apart.
    auto* group = new QButtonGroup(this);
    for (int i = 0; i < 4; ++i) {
      auto* row = new QHBoxLayout();
      radio_[s][i] = new QRadioButton(this);
      radio_[s][i]->setObjectName(QString::number((dc ? kDcRadio0 : kAcRadio0) + i));
      radioLabel_[s][i] = new QLabel(this);
      radioLabel_[s][i]->setObjectName(QString::number((dc ? kDcRadioLabel0 : kAcRadioLabel0) + i));
      whiteText(radioLabel_[s][i]);
      // The button's control id doubles as its group id, from which OnRadio() works out side and
      // index.
      group->addButton(radio_[s][i], (dc ? kDcRadio0 : kAcRadio0) + i);
      row->addWidget(radio_[s][i]);
      row->addWidget(radioLabel_[s][i], 1);
      column->addLayout(row);
    }
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { OnRadio(id); });

    combo_[s] = new QComboBox(this);
    combo_[s]->setObjectName(QString::number(dc ? kDcCombo : kAcCombo));
    column->addWidget(combo_[s]);
    // activated comes only from the user, not from setCurrentIndex(), so filling the box does not
    // save anything.
    connect(combo_[s], &QComboBox::activated, this, [this, dc](int) { OnComboChanged(dc ? KY_DC : KY_AC); });

    auto* numberRow = new QHBoxLayout();
    number_[s] = new QLineEdit(this);
    number_[s]->setObjectName(QString::number(dc ? kDcNumber : kAcNumber));
    // The filter passes loss of focus to OnEditKillFocus(), which is when a typed number is taken
    // over.
    number_[s]->installEventFilter(this);
    spin_[s] = new CUpDown(this);
    spin_[s]->setObjectName(QString::number(dc ? kDcSpin : kAcSpin));
    spin_[s]->SetBuddy(number_[s]);
    connect(spin_[s], &CUpDown::stepped, this, [this, dc] { OnSpin(dc ? KY_DC : KY_AC); });
    numberRow->addWidget(number_[s], 1);
    numberRow->addWidget(spin_[s]);
    column->addLayout(numberRow);

    elements_[s] = new QListWidget(this);
    elements_[s]->setObjectName(QString::number(dc ? kDcElements : kAcElements));
    elements_[s]->setMaximumHeight(90);
    {
      QPalette p = elements_[s]->palette();
      p.setColor(QPalette::Base, QColor(kBackground));
      p.setColor(QPalette::Text, Qt::white);
      elements_[s]->setPalette(p);
    }
    column->addWidget(elements_[s]);
    newElement_[s] = new QLineEdit(this);
    newElement_[s]->setObjectName(QString::number(dc ? kDcNewElement : kAcNewElement));
    // Limits what can be typed for one array element to kElementChars characters.
    newElement_[s]->setMaxLength(kElementChars);
    column->addWidget(newElement_[s]);
    auto* buttonRow = new QHBoxLayout();
    add_[s] = new ui::CTextBitmapButton(QStringLiteral("Add"), this);
    add_[s]->setObjectName(QString::number(dc ? kDcAdd : kAcAdd));
    delete_[s] = new ui::CTextBitmapButton(QStringLiteral("Delete"), this);
    delete_[s]->setObjectName(QString::number(dc ? kDcDelete : kAcDelete));
    for (auto* b : {add_[s], delete_[s]}) {
      b->SetImageList(buttons);
      buttonRow->addWidget(b);
    }
    buttonRow->addStretch(1);
    column->addLayout(buttonRow);
    column->addStretch(1);
    connect(add_[s], &QPushButton::clicked, this, [this, dc] { OnAddElement(dc ? KY_DC : KY_AC); });
    connect(delete_[s], &QPushButton::clicked, this, [this, dc] { OnDeleteElement(dc ? KY_DC : KY_AC); });
  }
  layoutControl_ = new QWidget(this);
  layoutControl_->setObjectName(QString::number(kLayout));
  layoutControl_->hide();

  // Installed for resize events, on which the columns are fitted again.
  list_->installEventFilter(this);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { OnItemChanged(); });
  hideEditors();
  ready_ = true;
}

// Prefers a direct child and searches deeper only if there is none. Null when no control has the
// id.
QWidget* CTabDynamic::Control(int id) const {
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly) != nullptr
             ? findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly)
             : findChild<QWidget*>(QString::number(id));
}

// ---- Filling ----------------------------------------------------------------------

void CTabDynamic::SetProfile(CProfile* profile) {
  profile_ = profile;
  Populate();
}

// Uses the same filter as Populate() but does not load values, so it needs no profile. Without an
// engine or a list the answer is true.
bool CTabDynamic::HasNoVisibleSetting() const {
  CSettings* list = nullptr;
  if (engine_ == nullptr || !engine_->GetSettings(tabIndex_, &list)) list = nullptr;
  if (list == nullptr) return true;
  for (std::int32_t i = 0; i < list->GetCount(); ++i) {
    const CSetting* s = list->GetAt(i);
    if (s != nullptr && !s->IsReadOnly() && !s->IsVolatile()) return false;
  }
  return true;
}

void CTabDynamic::Populate() {
  // Clearing the rows can change the selection; with ready_ off, OnItemChanged() ignores that.
  ready_ = false;
  // The rows go before LoadTabValues() is called, so none of them still points to settings from an
  // earlier load.
  list_->clear();
  hideEditors();
  ready_ = true;
  if (engine_ == nullptr || profile_ == nullptr) return;
  if (!engine_->LoadTabValues(tabIndex_, &settings_, profile_->GetGuid()) || settings_ == nullptr) return;

  // The settings are sorted into modules and groups first, because whether headers are needed is
  // known only when all have been seen.
  std::vector<ModuleNode> modules;
  for (std::int32_t i = 0; i < settings_->GetCount(); ++i) {
    CSetting* s = settings_->GetAt(i);
    if (s == nullptr || s->IsReadOnly() || s->IsVolatile()) continue;
    auto m = std::find_if(modules.begin(), modules.end(), [&](const ModuleNode& n) { return n.guid == s->GetModuleGuid(); });
    if (m == modules.end()) {
      modules.push_back({s->GetModuleGuid(), s->GetModuleName(), {}});
      m = modules.end() - 1;
    }
    auto g = std::find_if(m->groups.begin(), m->groups.end(), [&](const GroupNode& n) { return n.guid == s->GetGroupGuid(); });
    if (g == m->groups.end()) {
      m->groups.push_back({s->GetGroupGuid(), s->GetGroupName(), {}, -1});
      g = m->groups.end() - 1;
    }
    g->settings.push_back(s);
  }
  std::vector<GroupKey> keys;
  for (const auto& m : modules)
    for (const auto& g : m.groups) keys.push_back({m.guid, m.name, g.guid, g.name});
  const std::vector<std::u16string> headers = GroupHeadersFor(keys);
  const bool groupView = !headers.empty();

  // Off again while rows are added, since no editor should appear before the list is complete.
  ready_ = false;
  int nextGroupId = 0;
  for (auto& m : modules) {
    for (auto& g : m.groups) {
      QTreeWidgetItem* parent = nullptr;
      if (groupView) {
        g.listGroupId = nextGroupId++;
        // The running number matches the header order because keys were collected by the same
        // nested loops.
        parent = new QTreeWidgetItem(list_, QStringList{qs(headers[static_cast<std::size_t>(g.listGroupId)])});
        parent->setData(0, kGroupRole, true);
        // Enabled but not selectable, so a header never becomes the selected setting.
        parent->setFlags(Qt::ItemIsEnabled);
        parent->setFirstColumnSpanned(true);
      }
      for (CSetting* s : g.settings) {
        auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(list_);
        item->setText(0, qs(s->GetName()));
        item->setText(1, QString());
        if (mobile_) item->setText(2, QString());
        // The row keeps only the address, so it must not outlive the object behind it.
        item->setData(0, kSettingRole, QVariant::fromValue(reinterpret_cast<quintptr>(s)));
        UpdateItemTexts(s, item, true, true);
      }
      if (parent != nullptr) parent->setExpanded(true);
    }
  }
  // Must be on before the first row is selected below, or OnItemChanged() would return without
  // showing the editors.
  ready_ = true;
  fitColumns();

  // The first setting row is selected, which shows its editors.
  QTreeWidgetItem* first = list_->topLevelItemCount() == 0 ? nullptr : list_->topLevelItem(0);
  // With headers the first top level row is a header, so its first child is taken.
  if (first != nullptr && first->data(0, kGroupRole).toBool()) first = first->childCount() > 0 ? first->child(0) : nullptr;
  if (first != nullptr) {
    list_->setCurrentItem(first);
    first->setSelected(true);
    list_->scrollToItem(first);
  }
}

// Elements are joined with single blanks in array order, so 1, 2 and 3 show as "1 2 3". If the
// setting has possible values, each element shows the text of its value instead of the raw one.
QString CTabDynamic::joinedElements(CSetting* setting, _KYPowerType powerType) const {
  QStringList texts;
  const bool listed = setting->GetPossibleValueCount() != 0;
  for (std::int32_t i = 0; i < setting->GetArrayCount(powerType); ++i) {
    CSetting* e = setting->GetArrayElement(i, powerType);
    if (e == nullptr) continue;
    texts << qs(listed ? setting->GetPossibleValueText(e->FindPossibleValueIndex(powerType), powerType)
                       : e->GetShownText(powerType));
  }
  return texts.join(QLatin1Char(' '));
}

// The two flags matter for arrays only; for other settings the columns are written together. The
// battery column is touched only on mobile machines, where it exists.
void CTabDynamic::UpdateItemTexts(CSetting* setting, QTreeWidgetItem* item, bool updateAC, bool updateDC) {
  if (setting == nullptr || item == nullptr) return;
  if (setting->IsArray()) {
    if (updateAC) item->setText(1, joinedElements(setting, KY_AC));
    if (updateDC && mobile_) item->setText(2, joinedElements(setting, KY_DC));
    return;
  }
  // A value that matches no possible value shows as an empty text.
  auto text = [&](_KYPowerType pt) {
    if (setting->GetPossibleValueCount() != 0) {
      const std::int32_t index = setting->FindPossibleValueIndex(pt);
      return index < 0 ? QString() : qs(setting->GetPossibleValueText(index, pt));
    }
    return qs(setting->GetShownText(pt));
  };
  item->setText(1, text(KY_AC));
  if (mobile_) item->setText(2, text(KY_DC));
}

// ---- Lookup -----------------------------------------------------------------------

QTreeWidgetItem* CTabDynamic::itemOf(const CSetting* setting) const {
  for (QTreeWidgetItemIterator it(list_); *it != nullptr; ++it) {
    // Header rows read as null, so a null `setting` must be refused here or it would match the
    // first header.
    if (reinterpret_cast<CSetting*>((*it)->data(0, kSettingRole).value<quintptr>()) == setting && setting != nullptr)
      return *it;
  }
  return nullptr;
}

QTreeWidgetItem* CTabDynamic::selectedItem() const {
  const auto selected = list_->selectedItems();
  return selected.isEmpty() ? nullptr : selected.front();
}

CSetting* CTabDynamic::SelectedSetting() const {
  QTreeWidgetItem* item = selectedItem();
  return item == nullptr ? nullptr : reinterpret_cast<CSetting*>(item->data(0, kSettingRole).value<quintptr>());
}

// With ready_ on, the new selection also switches the editors, through OnItemChanged(). False if
// the setting has no row, for instance because it is read-only.
bool CTabDynamic::SelectSetting(const CSetting* setting) {
  QTreeWidgetItem* item = itemOf(setting);
  if (item == nullptr) return false;
  list_->setCurrentItem(item);
  item->setSelected(true);
  return true;
}

QString CTabDynamic::ItemText(const CSetting* setting, int column) const {
  QTreeWidgetItem* item = itemOf(setting);
  return item == nullptr ? QString() : item->text(column);
}

QStringList CTabDynamic::GroupHeaders() const {
  QStringList out;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->data(0, kGroupRole).toBool()) out << list_->topLevelItem(i)->text(0);
  }
  return out;
}

// ---- Editors ----------------------------------------------------------------------

void CTabDynamic::hideEditors() {
  for (int s = 0; s < 2; ++s) {
    // On a machine without a battery side the second set of controls was never created.
    if (header_[s] == nullptr) continue;
    for (int i = 0; i < 4; ++i) {
      radio_[s][i]->hide();
      radioLabel_[s][i]->hide();
      QButtonGroup* g = radio_[s][i]->group();
      // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
      // for that moment. Otherwise the choice of the previous setting would stay marked.
      g->setExclusive(false);
      radio_[s][i]->setChecked(false);
      g->setExclusive(true);
    }
    combo_[s]->hide();
    number_[s]->hide();
    spin_[s]->hide();
    elements_[s]->hide();
    newElement_[s]->hide();
    add_[s]->hide();
    delete_[s]->hide();
  }
}

void CTabDynamic::OnItemChanged() {
  if (!ready_) return;
  showEditors(SelectedSetting());
}

// With minutes shown, the stored value is in seconds and the lower bound is rounded up, so that no
// offered minute falls below it.
std::int64_t CTabDynamic::shownLow(const CSetting& setting) const {
  const std::int64_t low = setting.GetMinValue();
  if (!setting.ShowsMinutes()) return low;
  // A bound of 61 gives (61 + 59) / 60 = 2. Division drops the fraction towards zero, which
  // already rounds negatives up: -90 gives -1.
  return low >= 0 ? (low + 59) / 60 : low / 60;  // the smallest whole minute inside the bounds
}

std::int64_t CTabDynamic::shownHigh(const CSetting& setting) const {
  const std::int64_t high = setting.GetMaxValue();
  if (!setting.ShowsMinutes()) return high;
  // The upper bound is rounded down: 119 gives 1, and -61 gives (-61 - 59) / 60 = -2, where plain
  // division would give -1 and lie outside.
  return high >= 0 ? high / 60 : (high - 59) / 60;
}

// Sets the position and, if `range` is true, the bounds first, because the position is clamped to
// them. Unsigned types use the unsigned calls so that large 64-bit values are not read as
// negative.
void CTabDynamic::setUpDown(CUpDown* spin, const CSetting& setting, _KYPowerType powerType, bool range) const {
  const _KYPropertyInfo& info = setting.Info();
  const _KYPropertyValue& value = setting.GetValue(powerType);
  const std::uint64_t div = setting.ShowsMinutes() ? 60 : 1;
  switch (info.propertyType) {
    case KY_UINT32:
    case KY_UINT64: {
      const bool wide = info.propertyType == KY_UINT64;
      // Reads the union member that belongs to the property type.
      auto number = [wide](const _KYPropertyValue& v) -> std::uint64_t {
        return wide ? std::uint64_t{v.uint64Value} : std::uint64_t{v.uint32Value};
      };
      if (range) {
        const std::uint64_t low = number(info.minValue), high = number(info.maxValue);
        // The smallest and largest whole minutes inside the bounds.
        spin->SetUnsignedRange(low / div + (low % div != 0 ? 1 : 0), high / div);
      }
      spin->SetUnsignedPos(number(value) / div);
      return;
    }
    case KY_INT32:
    case KY_INT64: {
      if (range) spin->SetRange(shownLow(setting), shownHigh(setting));
      const std::int64_t v = info.propertyType == KY_INT64 ? std::int64_t{value.int64Value} : value.int32Value;
      // The divisor is cast because dividing by an unsigned 64-bit number would convert a negative
      // value to a huge positive one.
      spin->SetPos(v / static_cast<std::int64_t>(div));
      return;
    }
    default: return;
  }
}

// Rebuilds the box from the setting, so it shows what the setting holds and not what was typed.
void CTabDynamic::fillElements(CSetting* setting, _KYPowerType powerType) {
  QListWidget* box = elements_[side(powerType)];
  box->clear();
  for (std::int32_t i = 0; i < setting->GetArrayCount(powerType); ++i) {
    CSetting* e = setting->GetArrayElement(i, powerType);
    if (e != nullptr) box->addItem(qs(e->GetShownText(powerType)));
  }
}

// Hides every editor and then shows the kind that EditorKindOf() picks, for each side present.
// Null clears the name and description and leaves the editors hidden.
void CTabDynamic::showEditors(CSetting* setting) {
  // Not ready before hiding: a focused field that hides loses the focus,
  // and its text must not go to the newly selected setting.
  ready_ = false;
  hideEditors();
  if (setting == nullptr) {
    description_->clear();
    name_->clear();
    ready_ = true;
    return;
  }
  description_->setText(qs(setting->GetDescription()));
  name_->setText(qs(setting->GetName()));
  const std::u16string units = setting->GetUnits();
  for (int s = 0; s < (mobile_ ? 2 : 1); ++s) {
    std::u16string h = ui::LoadUiString(s == 1 ? 140 : 139, s == 1 ? u"Battery power" : u"Mains power");
    // Units are added to the column header, as in "Mains power (MHz)", since the fields hold bare
    // numbers.
    if (!units.empty()) h += u" (" + units + u")";
    header_[s]->setText(qs(h));
    header_[s]->show();
  }
  const EditorKind kind = EditorKindOf(*setting);
  for (int s = 0; s < (mobile_ ? 2 : 1); ++s) {
    const _KYPowerType pt = s == 1 ? KY_DC : KY_AC;
    switch (kind) {
      case EditorKind::Radio: {
        const auto count = static_cast<int>(std::min<std::uint32_t>(setting->GetPossibleValueCount(), 4));
        for (int i = 0; i < count; ++i) {
          radioLabel_[s][i]->setText(qs(setting->GetPossibleValueText(i, pt)));
          radio_[s][i]->show();
          radioLabel_[s][i]->show();
        }
        const std::int32_t current = setting->FindPossibleValueIndex(pt);
        // A value that matches no possible value gives a negative index, and no button is marked.
        if (current >= 0 && current < count) radio_[s][current]->setChecked(true);
        break;
      }
      case EditorKind::DropDown: {
        combo_[s]->clear();
        for (std::uint32_t i = 0; i < setting->GetPossibleValueCount(); ++i)
          combo_[s]->addItem(qs(setting->GetPossibleValueText(static_cast<std::int32_t>(i), pt)));
        // Index -1 clears the shown entry; without it the box would keep the first one, which
        // addItem() makes current.
        combo_[s]->setCurrentIndex(setting->FindPossibleValueIndex(pt));
        combo_[s]->show();
        break;
      }
      case EditorKind::Elements:
        fillElements(setting, pt);
        elements_[s]->show();
        newElement_[s]->show();
        add_[s]->show();
        delete_[s]->show();
        break;
      case EditorKind::Number:
        number_[s]->setText(qs(setting->GetShownText(pt)));
        // The bounds are set here because the spin control is shared by all number settings and
        // may still have those of the previous one.
        setUpDown(spin_[s], *setting, pt, true);
        number_[s]->show();
        spin_[s]->show();
        break;
      case EditorKind::None: break;
    }
  }
  ready_ = true;
}

// Puts the setting's values into the editors already shown, without hiding them or setting the
// bounds again. It expects the setting whose editors are on display.
void CTabDynamic::ShowCurrentValues(CSetting* setting) {
  if (setting == nullptr) return;
  for (int s = 0; s < (mobile_ ? 2 : 1); ++s) {
    const _KYPowerType pt = s == 1 ? KY_DC : KY_AC;
    switch (EditorKindOf(*setting)) {
      case EditorKind::Radio: {
        const std::int32_t i = setting->FindPossibleValueIndex(pt);
        if (i >= 0 && i < 4) radio_[s][i]->setChecked(true);
        break;
      }
      case EditorKind::DropDown: combo_[s]->setCurrentIndex(setting->FindPossibleValueIndex(pt)); break;
      case EditorKind::Elements: fillElements(setting, pt); break;
      case EditorKind::Number:
        number_[s]->setText(qs(setting->GetShownText(pt)));
        setUpDown(spin_[s], *setting, pt, false);
        break;
      case EditorKind::None: break;
    }
  }
}

// Reads the setting again and rewrites its row. The editors are rebuilt only if this row is
// selected, so a change elsewhere does not disturb what the user is working on.
void CTabDynamic::RefreshItem(_KYPowerType powerType, CSetting* setting, QTreeWidgetItem* item) {
  if (setting == nullptr || item == nullptr) return;
  setting->Reload();
  UpdateItemTexts(setting, item, powerType == KY_AC, powerType == KY_DC);
  if (item == selectedItem()) showEditors(setting);
}

void CTabDynamic::saveSetting(CSetting* setting, _KYPowerType powerType) {
  if (profile_ == nullptr) return;
  // A result above STATUS_OK brings row and editors back to what Reload() yields, replacing the
  // text a handler may have written in advance.
  if (setting->Save(profile_->GetGuid(), powerType) > STATUS_OK) RefreshItem(powerType, setting, itemOf(setting));
}

// ---- Editor actions ---------------------------------------------------------------

void CTabDynamic::OnRadio(int id) {
  // Works because battery ids start at kDcRadio0, above the mains ones.
  const bool dc = id >= kDcRadio0;
  if (dc && !mobile_) return;
  const _KYPowerType pt = dc ? KY_DC : KY_AC;
  const int i = id - (dc ? kDcRadio0 : kAcRadio0);
  CSetting* setting = SelectedSetting();
  if (!ready_ || setting == nullptr || i < 0 || i > 3) return;
  if (i != 1) {
    if (setting->SelectPossibleValue(i, pt)) saveSetting(setting, pt);
    return;
  }
  if (!radio_[side(pt)][1]->isChecked()) return;
  const int answer = ConfirmChoice(setting, pt);
  if (answer == -1) return;
  if (setting->SelectPossibleValue(1, pt)) saveSetting(setting, pt);
  // Runs last because the new value has to be saved before the test, and the test ends the
  // process.
  if (answer == 1) RunAutoClockTest();
}

// Answers -1 to drop the choice, 0 to store it, and 1 to store it and run the clock test. Settings
// of no special kind get 0 without a question.
int CTabDynamic::ConfirmChoice(CSetting* setting, _KYPowerType powerType) {
  if (setting == nullptr) return 0;
  const ConfirmKind kind = ConfirmKindOf(setting->GetModuleGuid(), setting->GetGroupGuid(), setting->GetPropertyGuid());
  if (kind == ConfirmKind::None) return 0;
  if (kind == ConfirmKind::Test && engine_ != nullptr) {
    const std::int32_t state = engine_->GetAutoClockState();
    // In these two engine states the question is skipped and no new test is requested.
    if (state == 1 || state == 2) return 0;
  }
  std::u16string text = ui::LoadUiString(
      150, u"Changing this setting starts an automatic clock test, and the computer restarts when the test has "
           u"finished.\n\nA wrong value can make the computer unstable. OK applies the new value; Cancel keeps "
           u"the current one.");
  if (kind == ConfirmKind::Family) text = FamilyConfirmText(text);
  const std::u16string caption = ui::LoadUiString(151, u"Warning");
  const int s = side(powerType);
  // The earlier state is put back rather than plain true, so a caller that had turned handlers off
  // keeps them off.
  const bool wasReady = ready_;
  ready_ = false;
  radio_[s][0]->setChecked(true);
  radio_[s][1]->setChecked(false);
  ready_ = wasReady;
  const int result = Hooks().messageBox(this, text, caption, MessageIcon::Warning, true);
  if (result != ui::kIdOk) return -1;
  return kind == ConfirmKind::Test ? 1 : 0;
}

// Waits for the test, reports its end or its cancelling, tries the restart and ends the process.
// Both outcomes lead to the restart and the exit, so the caller should have nothing left to do.
void CTabDynamic::RunAutoClockTest() {
  int result = 0;
  {
    QWidget* owner = QApplication::activeWindow() != nullptr ? QApplication::activeWindow() : this;
    // Set before the dialog runs, because its event loop is where notifications arrive that
    // OnNotification() must route to it.
    waitDialogOpen_ = true;
    if (Hooks().runWaitDialog) {
      result = Hooks().runWaitDialog(owner);
    } else {
      ui::CAutoClockDlg dialog(owner);
      waitDialog_ = &dialog;
      result = dialog.exec();
      // The dialog is a local object, so the pointer is cleared before it goes out of scope.
      waitDialog_ = nullptr;
    }
    waitDialogOpen_ = false;
  }
  auto& hooks = Hooks();
  const std::u16string reboot = ui::LoadUiString(165, u"YOUR SYSTEM WILL NOW REBOOT");
  // Any result but kAutoClockDone counts as a cancel, which is also passed on to the engine.
  if (result != kAutoClockDone) {
    if (engine_ != nullptr && profile_ != nullptr) engine_->SendAutoClockCancel(profile_->GetGuid(), KY_AC);
    hooks.messageBox(this, reboot, ui::LoadUiString(164, u"AUTOCLOCK TEST CANCELLED"), MessageIcon::Warning, false);
  } else {
    const std::u16string caption = ui::LoadUiString(152, u"Automatic clock test");
    hooks.messageBox(this, engine_ != nullptr ? engine_->GetAutoClockMessage() : std::u16string(), caption,
                     MessageIcon::Information, false);
    hooks.messageBox(this, reboot, caption, MessageIcon::Warning, false);
  }
  // The default hook restarts nothing and answers false, so with it this message follows every
  // test.
  if (!hooks.reboot()) {
    hooks.messageBox(nullptr,
                     ui::LoadUiString(162, u"FAILED TO AUTOMATICALLY RESTART THE COMPUTER.\r\nPLEASE CLOSE ALL "
                                           u"APPLICATIONS AND REBOOT THE COMPUTER IMMEDIATELY TO PREVENT SYSTEM "
                                           u"CORRUPTION!"),
                     ui::LoadUiString(163, u"ORV TAMREL UTILITY: REBOOT REQUIRED!"), MessageIcon::Warning, false);
  }
  hooks.exitProcess(0);
}

void CTabDynamic::OnComboChanged(_KYPowerType powerType) {
  if (powerType == KY_DC && !mobile_) return;
  CSetting* setting = SelectedSetting();
  if (!ready_ || setting == nullptr || setting->GetPossibleValueCount() == 0) return;
  const int index = combo_[side(powerType)]->currentIndex();
  // If the setting refuses the index, neither the row nor the saved value is touched.
  if (!setting->SelectPossibleValue(index, powerType)) return;
  if (QTreeWidgetItem* item = selectedItem())
    item->setText(powerType == KY_DC ? 2 : 1, qs(setting->GetPossibleValueText(index, powerType)));
  // Comes after the row text so that a refresh triggered by the save has the last word.
  saveSetting(setting, powerType);
}

// Takes over a typed number when its field loses the focus. Text outside the shown bounds is
// refused with a sound and the field returns to the current value; an unchanged number is not
// saved.
void CTabDynamic::OnEditKillFocus(_KYPowerType powerType) {
  if (powerType == KY_DC && !mobile_) return;
  CSetting* setting = SelectedSetting();
  // showEditors() hides a focused field with ready_ off, and that focus loss ends here.
  if (!ready_ || setting == nullptr || EditorKindOf(*setting) != EditorKind::Number) return;
  QLineEdit* field = number_[side(powerType)];
  const std::u16string text = Trimmed(field->text().toStdU16String());
  // The bounds are in shown units, so for a setting in minutes the text is compared as minutes.
  if (!AcceptNumberText(text, shownLow(*setting), shownHigh(*setting))) {
    Hooks().sound();
    field->setText(qs(setting->GetShownText(powerType)));
    return;
  }
  if (QTreeWidgetItem* item = selectedItem()) item->setText(powerType == KY_DC ? 2 : 1, qs(text));
  if (text == setting->GetShownText(powerType)) return;
  if (!setting->SetEditValueFromText(text, powerType)) {
    // The row already shows the typed text, so a refusal by the setting reloads it to undo that.
    Hooks().sound();
    RefreshItem(powerType, setting, selectedItem());
    return;
  }
  saveSetting(setting, powerType);
}

// Like OnEditKillFocus(), but without the bounds check, because CUpDown::Step() stays within its
// range. The text read here was written by Step() just before its signal.
void CTabDynamic::OnSpin(_KYPowerType powerType) {
  if (powerType == KY_DC && !mobile_) return;
  CSetting* setting = SelectedSetting();
  if (!ready_ || setting == nullptr || EditorKindOf(*setting) != EditorKind::Number) return;
  const std::u16string text = Trimmed(number_[side(powerType)]->text().toStdU16String());
  if (QTreeWidgetItem* item = selectedItem()) item->setText(powerType == KY_DC ? 2 : 1, qs(text));
  if (text == setting->GetShownText(powerType)) return;
  if (!setting->SetEditValueFromText(text, powerType)) {
    Hooks().sound();
    RefreshItem(powerType, setting, selectedItem());
    return;
  }
  saveSetting(setting, powerType);
}

void CTabDynamic::OnAddElement(_KYPowerType powerType) {
  if (powerType == KY_DC && !mobile_) return;
  CSetting* setting = SelectedSetting();
  if (!ready_ || setting == nullptr || !setting->IsArray()) return;
  QLineEdit* field = newElement_[side(powerType)];
  const std::u16string text = Trimmed(field->text().toStdU16String());
  // A blank entry is ignored without a message.
  if (text.empty()) return;
  setting->AppendArrayValue(text, powerType);
  fillElements(setting, powerType);
  if (QTreeWidgetItem* item = selectedItem()) item->setText(powerType == KY_DC ? 2 : 1, joinedElements(setting, powerType));
  field->clear();
}

void CTabDynamic::OnDeleteElement(_KYPowerType powerType) {
  if (powerType == KY_DC && !mobile_) return;
  CSetting* setting = SelectedSetting();
  if (!ready_ || setting == nullptr || !setting->IsArray()) return;
  QListWidget* box = elements_[side(powerType)];
  const int index = box->currentRow();
  // A list can have a current row with nothing selected, so both are tested before anything is
  // deleted.
  if (index < 0 || box->selectedItems().isEmpty()) {
    std::u16string title;
    ::GetWindowTitle(title);
    Hooks().messageBox(this, ui::LoadUiString(5002, u"Select the element to delete first."), title,
                       MessageIcon::Information, false);
    return;
  }
  // The row number in the box serves as the array index, so fillElements() must keep the array's
  // order.
  setting->DeleteArrayValue(index, powerType);
  fillElements(setting, powerType);
  if (QTreeWidgetItem* item = selectedItem()) item->setText(powerType == KY_DC ? 2 : 1, joinedElements(setting, powerType));
}

// ---- Notifications ------------------------------------------------------------------

void CTabDynamic::OnNotification(const _KYNotificationInfo& info) {
  if (waitDialogOpen_ && info.moduleGuid == ui::GUID_AUTOCLOCK_MODULE && info.groupGuid == ui::GUID_AUTOCLOCK_GROUP) {
    if (info.propertyGuid == ui::GUID_AUTOCLOCK_MESSAGE) {
      if (waitDialog_ != nullptr && engine_ != nullptr) waitDialog_->setStatusText(qs(engine_->GetAutoClockMessage()));
      return;
    }
    if (info.propertyGuid == ui::GUID_AUTOCLOCK_STATE) {
      // A state other than 1 is taken as the end of the test, and the dialog is told so.
      if (engine_ != nullptr && engine_->GetAutoClockState() != 1 && waitDialog_ != nullptr) waitDialog_->onTestEnded();
      return;
    }
  }
  for (QTreeWidgetItemIterator it(list_); *it != nullptr; ++it) {
    auto* s = reinterpret_cast<CSetting*>((*it)->data(0, kSettingRole).value<quintptr>());
    if (s == nullptr || !(s->GetModuleGuid() == info.moduleGuid && s->GetGroupGuid() == info.groupGuid &&
                          s->GetPropertyGuid() == info.propertyGuid)) {
      continue;
    }
    const auto pt = static_cast<_KYPowerType>(info.powerType);
    // Changed property information does not depend on a profile, so it is reloaded whichever one
    // is shown; a changed value matters only for the profile on display.
    if (info.notificationType == PropertyInfoChanged) {
      s->ReloadInfo();
      RefreshItem(pt, s, *it);
    } else if (profile_ != nullptr && info.profileGuid == profile_->GetGuid()) {
      RefreshItem(pt, s, *it);
    }
    return;
  }
}

// Each column takes a third of the list, less 10 pixels.
void CTabDynamic::fitColumns() {
  const int width = list_->width();
  // A list 600 pixels wide gives columns of 190; at 90 pixels the rule would give 20, so the floor
  // of 40 applies.
  for (int c = 0; c < list_->columnCount(); ++c) list_->setColumnWidth(c, std::max(40, width / 3 - 10));
}

// Only listens: the event is always passed on, so list and fields still handle it themselves.
bool CTabDynamic::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::Resize) fitColumns();
  if (event->type() == QEvent::FocusOut) {
    if (watched == number_[0]) OnEditKillFocus(KY_AC);
    if (watched == number_[1]) OnEditKillFocus(KY_DC);
  }
  return QWidget::eventFilter(watched, event);
}

QImage CTabDynamic::RenderImage() {
  // Applies the style even if the page was never shown, so the picture looks as it would on
  // screen.
  ensurePolished();
  QImage image(size(), QImage::Format_ARGB32);
  image.fill(QColor(kBackground));
  render(&image);
  return image;
}
