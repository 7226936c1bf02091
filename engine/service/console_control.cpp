/*
 * Turns termination signals into a stop of the foreground engine. The signals are blocked by a
 * thread mask, and one thread collects them and passes each to HandlerEx. Blocking must come
 * first, since an unblocked signal would simply end the process.
 */
#include "engine/service/console_control.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "engine/service/service_host.h"
#include "platform/core/timeout.h"

namespace engine::host {

namespace {

sigset_t consoleSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

std::atomic<bool> g_stop{false};
std::thread g_thread;

}  // namespace

void BlockConsoleSignals() {
  sigset_t set = consoleSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockConsoleSignals() {
  sigset_t set = consoleSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StartConsoleControlThread() {
  g_stop = false;
  g_thread = std::thread([] {
    sigset_t set = consoleSignals();
    // Wakes now and then only to see whether the program is ending.
    const plat::TimeValue slice{0, 200 * 1000 * 1000};
    // The flag is looked at after each wait of at most 200 ms, so StopConsoleControlThread joins
    // within about that time unless HandlerEx is still working. A wait that times out answers -1
    // and is ignored.
    while (!g_stop) {
      int sig = sigtimedwait(&set, nullptr, &slice);
      if (sig > 0) HandlerEx(plat::svc::kControlStop, 0, nullptr, nullptr);
    }
  });
}

void StopConsoleControlThread() {
  g_stop = true;
  if (g_thread.joinable()) g_thread.join();
}

}  // namespace engine::host
