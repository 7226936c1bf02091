#pragma once
// What the GUI's end-to-end tests share: one QApplication for the process,
// and running the GUI thread's events until a condition holds.
#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tamrel::test {

// Runs the GUI thread's events until `done` or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Makes the process's QApplication, named `name`, into `app` unless one exists.
inline void makeApplication(std::unique_ptr<QApplication>& app, const char* name) {
  if (QCoreApplication::instance() != nullptr) return;
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  app = std::make_unique<QApplication>(argc, argv);
}

}  // namespace tamrel::test
