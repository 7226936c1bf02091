// TamrelUI: the tray-resident GUI. One instance per session; a second start
// brings the running one's window back and ends.
#include <QApplication>
#include <QMetaObject>

#include <QSocketNotifier>

#include <csignal>
#include <cstdint>
#include <memory>
#include <unistd.h>

#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "ui/app/main_dlg.h"
#include "ui/core/shell_helpers.h"

namespace {

// The end of the user's session reaches us as SIGTERM (or SIGHUP): it is
// turned into an orderly quit on the GUI thread through a pipe.
int gSignalPipe[2] = {-1, -1};

void onEndSignal(int) {
  const char c = 1;
  [[maybe_unused]] const auto n = ::write(gSignalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  plat::ErrorCode rc = 0;
  auto instance = plat::Mutex::create(kInstanceMutexName, true, plat::ObjectAccess::Private, rc);
  if (rc == plat::kErrorAlreadyExists) {
    if (ReadMainDialogHandle() != 0) {
      plat::ErrorCode erc = 0;
      if (auto restore = plat::Event::open(kRestoreEventName, erc)) restore->set();
    }
    return 0;
  }

  QApplication app(argc, argv);
  // Under X the windows' WM_CLASS class is the application name: the
  // applications-shutdown fallback knows the GUI's windows by it. Only the
  // name changes; the GUI keeps its settings in the registry, not by it.
  QCoreApplication::setApplicationName(QString::fromUtf16(kMainDialogClass));
  QApplication::setQuitOnLastWindowClosed(false);

  int result = 0;
  {
    CMainDlg dialog(1);
    // exit(), not quit(): quit() first asks every window to close, and the
    // main dialog only hides when closed.
    QObject::connect(&dialog, &CMainDlg::quitRequested, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &dialog,
                     [&dialog](QSessionManager&) { dialog.OnEndSession(true); });
    // Taken before the connection, so a session end during the start-up is
    // still an orderly exit.
    std::unique_ptr<QSocketNotifier> endSignal;
    if (::pipe(gSignalPipe) == 0) {
      endSignal = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
      QObject::connect(endSignal.get(), &QSocketNotifier::activated, &dialog, [&dialog] {
        char c = 0;
        [[maybe_unused]] const auto n = ::read(gSignalPipe[0], &c, 1);
        dialog.OnEndSession(true);
      });
      struct sigaction sa {};
      sa.sa_handler = &onEndSignal;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGTERM, &sa, nullptr);
      ::sigaction(SIGHUP, &sa, nullptr);
    }
    if (dialog.Start()) {
      dialog.show();
      result = QApplication::exec();
    }
  }
  return result;
}
