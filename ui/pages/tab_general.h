#pragma once
// The general page: the selected profile's name and description. An edit
// reaches the engine when its field loses the focus.
#include <QWidget>

#include "ui/pages/base_tab.h"

class QLineEdit;

class CTabGeneral : public QWidget, public CBaseTab {
  Q_OBJECT

 public:
  static constexpr int kDialogId = 205;
  static constexpr int kNameEdit = 1014;
  static constexpr int kDescriptionEdit = 1016;
  static constexpr int kNameChars = 127;
  static constexpr int kDescriptionChars = 1023;

  explicit CTabGeneral(QWidget* parent = nullptr);
  ~CTabGeneral() override;

  void SetProfile(CProfile* profile) override;

  QLineEdit* NameEdit() const { return name_; }
  QLineEdit* DescriptionEdit() const { return description_; }
  // The control with dialog id `id`, or null.
  QWidget* Control(int id) const;

  void OnNameKillFocus();
  void OnDescriptionKillFocus();
  // Sends both texts at once (the page itself sends on focus loss).
  void ApplyNameAndDescription();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool editReady_ = true;
  QLineEdit* name_ = nullptr;
  QLineEdit* description_ = nullptr;
};
