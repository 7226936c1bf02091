/*
 * Builds a modal-style about box with a title, three version lines, a notice and an OK button,
 * filled once by the constructor. The texts come from the callables in AboutSources; a caller may
 * supply its own, and defaultAboutSources fills the gaps. The constructor completes the sources,
 * creates the widgets with their format texts, then sets the fonts and replaces the formats with
 * the final texts. Controls are found later by number, which doubles as their object name.
 */
#include "ui/widgets/about_dlg.h"

#include <QLabel>
#include <QVBoxLayout>

#include "ky_client.h"
#include "platform/core/file_version.h"
#include "platform/core/known_folders.h"
#include "ui/widgets/text_bitmap_button.h"
#include "ui/widgets/ui_strings.h"

namespace ui {
namespace {

QString versionText(const std::array<std::int32_t, 4>& v) {
  return QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

}  // namespace

AboutSources defaultAboutSources() {
  AboutSources s;
  s.dialog = defaultDialogSupport();
  // When the version can't be read this gives an empty string and not 0.0.0.0.
  s.ownFileVersion = [] {
    const auto v = plat::readFileVersion(plat::selfExePath());
    if (!v) return QString();
    return QStringLiteral("%1.%2.%3.%4").arg(v->major).arg(v->minor).arg(v->build).arg(v->revision);
  };
  s.engineVersion = [](std::array<std::int32_t, 4>& v) { KYGetTamrelEngineVersion(&v[0], &v[1], &v[2], &v[3]); };
  s.interfaceVersion = [](std::array<std::int32_t, 4>& v) {
    KYGetTamrelInterfaceVersion(&v[0], &v[1], &v[2], &v[3]);
  };
  return s;
}

CAboutDlg::CAboutDlg(QWidget* parent, AboutSources sources) : QDialog(parent), sources_(std::move(sources)) {
  sources_.dialog = completed(std::move(sources_.dialog));
  const AboutSources defaults = defaultAboutSources();
  // The sources are called below without a test for empty, so the gaps must be filled first.
  if (!sources_.ownFileVersion) sources_.ownFileVersion = defaults.ownFileVersion;
  if (!sources_.engineVersion) sources_.engineVersion = defaults.engineVersion;
  if (!sources_.interfaceVersion) sources_.interfaceVersion = defaults.interfaceVersion;

  // The box's layout, with the format texts of its version lines.
  auto* layout = new QVBoxLayout(this);
  QLabel* title = addLabel(kTitle, QString());
  QLabel* program = addLabel(kProgramVersion, QStringLiteral("Version %s"));
  QLabel* engine = addLabel(kEngineVersion, QStringLiteral("Engine version %s"));
  QLabel* iface = addLabel(kInterfaceVersion, QStringLiteral("Interface version %s"));
  QLabel* notice = addLabel(kNotice, QString());
  notice->setWordWrap(true);
  ok_ = new CTextBitmapButton(QStringLiteral("OK"), this);
  ok_->setObjectName(QString::number(kIdOk));
  for (QLabel* l : {title, program, engine, iface, notice}) layout->addWidget(l);
  layout->addWidget(ok_, 0, Qt::AlignHCenter);

  applyDialogColours(this);

  // The OK button shows image 0 of bitmap 202 in every state.
  images_ = makeButtonImageList();
  ok_->SetImageList(images_);
  ok_->SetBitmapButtonExtendedStyle(CTextBitmapButton::kAutoFire);
  ok_->setFixedSize(images_->imageSize());
  connect(ok_, &QPushButton::clicked, this, &CAboutDlg::accept);

  sources_.dialog.setWindowIcon(this);

  const QString productName = sources_.dialog.windowTitle();
  title->setFont(sources_.dialog.dialogFont(this, 18, true));
  title->setText(productName);

  const QFont body = sources_.dialog.dialogFont(this, 10, false);
  // Runs after the children exist, since it must reach the OK button as well as the labels. The
  // title is left out to keep its own font.
  for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (child != title) child->setFont(body);
  }

  // The label's text is still the format here and is overwritten, so a line can be filled once.
  program->setText(fillFormat(program->text(), sources_.ownFileVersion()));

  setWindowTitle(productName);
  title->setText(productName);

  // Zeroed, so a number that a source leaves unwritten shows as 0.
  std::array<std::int32_t, 4> engineNumbers{};
  std::array<std::int32_t, 4> interfaceNumbers{};
  sources_.engineVersion(engineNumbers);
  sources_.interfaceVersion(interfaceNumbers);
  engine->setText(fillFormat(engine->text(), versionText(engineNumbers)));
  iface->setText(fillFormat(iface->text(), versionText(interfaceNumbers)));

  notice->setText(sources_.dialog.loadString(kNoticeString).value_or(QString()));
}

CAboutDlg::~CAboutDlg() = default;

// The decimal id set as object name is the key control() searches for. The dialog owns the label
// as its parent.
QLabel* CAboutDlg::addLabel(int id, const QString& templateText) {
  auto* label = new QLabel(templateText, this);
  label->setObjectName(QString::number(id));
  label->setAutoFillBackground(false);
  return label;
}

// Null when no direct child has that id.
QWidget* CAboutDlg::control(int id) const {
  return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// The dialog's result is a control id, so callers of exec() compare it with kIdOk or kIdCancel and
// not with QDialog::Accepted.
void CAboutDlg::accept() { done(kIdOk); }
void CAboutDlg::reject() { done(kIdCancel); }

}  // namespace ui
