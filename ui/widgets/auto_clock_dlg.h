#pragma once
// Wait box with a running marquee bar, shown while the automatic clock test
// runs. Enter does nothing; Escape or the stop button ends it; the end of
// the test ends it with kTestEnded.
#include <QDialog>

#include "ui/widgets/dialog_support.h"

class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;

namespace ui {

class CAutoClockDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kStopButton = 1058;
  static constexpr int kProgress = 1059;
  static constexpr int kStatus = 1060;
  // The result that tells the caller the test itself ended.
  static constexpr int kTestEnded = 0xABCD;

  explicit CAutoClockDlg(QWidget* parent = nullptr, DialogSupport support = defaultDialogSupport());

  bool running() const { return running_; }
  void setStatusText(const QString& text);
  QString statusText() const;
  QProgressBar* progressBar() const { return progress_; }
  QPushButton* stopButton() const { return stop_; }

 public slots:
  // The engine reported the end of the test.
  void onTestEnded();
  // Enter: ignored, the box stays.
  void accept() override;
  // Escape or closing the window.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void finish(int result);

  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* stop_ = nullptr;
  bool running_ = false;
};

class CPromptDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CPromptDlg(QWidget* parent = nullptr, DialogSupport support = defaultDialogSupport());

 public slots:
  void accept() override;
  void reject() override;
};

}  // namespace ui
