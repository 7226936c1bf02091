/*
 * Builds a two-field form and carries its texts between the fields and the selected profile.
 * SetProfile fills both fields; the event filter installed on them turns a focus loss into the
 * matching kill-focus handler, which trims the text, compares it with the profile's and calls the
 * setter on a difference. The profile is held by pointer, so it has to stay valid until SetProfile
 * hands over another one or null.
 */
#include "ui/pages/tab_general.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QVBoxLayout>

#include "ui/core/profile.h"
#include "ui/core/shell_helpers.h"
#include "ui/widgets/dialog_support.h"

CTabGeneral::CTabGeneral(QWidget* parent) : QWidget(parent) {
  ui::applyDialogColours(this);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  auto label = [this, layout](const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, Qt::white);
    l->setPalette(p);
    layout->addWidget(l);
  };
  label("Name:");
  name_ = new QLineEdit(this);
  name_->setObjectName(QString::number(kNameEdit));
  name_->setMaxLength(kNameChars);
  layout->addWidget(name_);
  label("Description:");
  description_ = new QLineEdit(this);
  description_->setObjectName(QString::number(kDescriptionEdit));
  description_->setMaxLength(kDescriptionChars);
  layout->addWidget(description_);
  layout->addStretch(1);
  name_->installEventFilter(this);
  description_->installEventFilter(this);
  // The initial size is the smallest the page gets.
  setMinimumSize(sizeHint());
}

CTabGeneral::~CTabGeneral() = default;

QWidget* CTabGeneral::Control(int id) const {
  if (id == kNameEdit) return name_;
  if (id == kDescriptionEdit) return description_;
  return nullptr;
}

void CTabGeneral::SetProfile(CProfile* profile) {
  profile_ = profile;
  // While the flag is down, a focus loss sends nothing, so fields filled halfway cannot reach the
  // new profile.
  editReady_ = false;
  name_->setText(profile != nullptr ? QString::fromStdU16String(profile->GetName()) : QString());
  description_->setText(profile != nullptr ? QString::fromStdU16String(profile->GetDescription()) : QString());
  editReady_ = true;
}

bool CTabGeneral::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut && editReady_) {
    if (watched == name_) OnNameKillFocus();
    if (watched == description_) OnDescriptionKillFocus();
  }
  // The event is passed on, so the field still does its own focus handling.
  return QWidget::eventFilter(watched, event);
}

void CTabGeneral::OnNameKillFocus() {
  const std::u16string text = ui::pages::Trimmed(name_->text().toStdU16String());
  // An empty name is dropped here, while the description's handler lets an empty text through and
  // so can clear it.
  if (text.empty() || profile_ == nullptr || text == profile_->GetName()) return;
  profile_->SetName(text);
}

void CTabGeneral::OnDescriptionKillFocus() {
  const std::u16string text = ui::pages::Trimmed(description_->text().toStdU16String());
  if (profile_ == nullptr || text == profile_->GetDescription()) return;
  profile_->SetDescription(text);
}

void CTabGeneral::ApplyNameAndDescription() {
  if (profile_ == nullptr) return;
  OnNameKillFocus();
  OnDescriptionKillFocus();
}
