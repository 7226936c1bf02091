#pragma once
// The About box: product name, the program's, the engine's and the client
// library's versions.
#include <QDialog>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "ui/widgets/dialog_support.h"

class QLabel;

namespace ui {

class CTextBitmapButton;
class ImageList;

struct AboutSources {
  DialogSupport dialog;
  // The program file's version as "a.b.c.d"; empty when it has none.
  std::function<QString()> ownFileVersion;
  // Each fills the four numbers as far as it can; what it leaves stays.
  std::function<void(std::array<std::int32_t, 4>&)> engineVersion;
  std::function<void(std::array<std::int32_t, 4>&)> interfaceVersion;
};

// This program's version record; the engine's and the client library's
// versions through the client library.
AboutSources defaultAboutSources();

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  // Control numbers of the About box.
  static constexpr int kTitle = 1031;
  static constexpr int kProgramVersion = 1033;
  static constexpr int kEngineVersion = 1037;
  static constexpr int kInterfaceVersion = 1038;
  static constexpr int kNotice = 1029;
  static constexpr std::uint32_t kNoticeString = 137;

  explicit CAboutDlg(QWidget* parent = nullptr, AboutSources sources = defaultAboutSources());
  ~CAboutDlg() override;

  // The control of a number above, or the OK button for kIdOk.
  QWidget* control(int id) const;
  CTextBitmapButton* okButton() const { return ok_; }

 public slots:
  void accept() override;
  void reject() override;

 private:
  QLabel* addLabel(int id, const QString& templateText);

  AboutSources sources_;
  std::shared_ptr<ImageList> images_;
  CTextBitmapButton* ok_ = nullptr;
};

}  // namespace ui
