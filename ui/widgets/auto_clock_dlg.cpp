/*
 * Builds two small dialogs and turns the ways of leaving them into result codes. In the wait box
 * the button, Escape and the end of the test meet in finish(), which closes with the code it is
 * given. The prompt box maps its buttons straight to kIdOk and kIdCancel. Both complete the passed
 * DialogSupport before calling into it.
 */
#include "ui/widgets/auto_clock_dlg.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

CAutoClockDlg::CAutoClockDlg(QWidget* parent, DialogSupport support) : QDialog(parent) {
  support = completed(std::move(support));

  auto* layout = new QVBoxLayout(this);
  status_ = new QLabel(QStringLiteral("The automatic clock test is running. Please wait."), this);
  status_->setObjectName(QString::number(kStatus));
  status_->setWordWrap(true);
  progress_ = new QProgressBar(this);
  progress_->setObjectName(QString::number(kProgress));
  progress_->setTextVisible(false);
  stop_ = new QPushButton(QStringLiteral("Cancel"), this);
  stop_->setObjectName(QString::number(kStopButton));
  // Enter must not press it.
  stop_->setAutoDefault(false);
  stop_->setDefault(false);
  layout->addWidget(status_);
  layout->addWidget(progress_);
  layout->addWidget(stop_, 0, Qt::AlignHCenter);
  connect(stop_, &QPushButton::clicked, this, [this] { finish(kStopButton); });

  support.setWindowIcon(this);
  setWindowTitle(support.windowTitle());
  // A range of 0..0 is the running (marquee) bar.
  progress_->setRange(0, 0);
  // Set at construction, not when the box is shown; finish() clears it.
  running_ = true;
}

void CAutoClockDlg::setStatusText(const QString& text) { status_->setText(text); }
QString CAutoClockDlg::statusText() const { return status_->text(); }

void CAutoClockDlg::onTestEnded() { finish(kTestEnded); }
void CAutoClockDlg::accept() {}
void CAutoClockDlg::reject() { finish(kIdCancel); }

// Consumes both Enter keys before QDialog could click a default button; other keys go on, so
// Escape still reaches reject().
void CAutoClockDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// The flag falls before done() because done() emits finished(), and a directly connected slot may
// ask running().
void CAutoClockDlg::finish(int result) {
  running_ = false;
  done(result);
}

CPromptDlg::CPromptDlg(QWidget* parent, DialogSupport support) : QDialog(parent) {
  support = completed(std::move(support));
  auto* layout = new QHBoxLayout(this);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QString::number(kIdOk));
  ok->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  cancel->setObjectName(QString::number(kIdCancel));
  layout->addWidget(ok);
  layout->addWidget(cancel);
  connect(ok, &QPushButton::clicked, this, &CPromptDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CPromptDlg::reject);
  support.setWindowIcon(this);
}

void CPromptDlg::accept() { done(kIdOk); }
// kIdCancel is 2 but QDialog::Rejected is 0, so done() emits finished(2) without rejected();
// callers compare the result with kIdCancel.
void CPromptDlg::reject() { done(kIdCancel); }

}  // namespace ui
