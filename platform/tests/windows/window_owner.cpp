// A program that owns one simulated window: creates it, prints its id, and
// ends with 0 once a close request arrives (1 after 20 s without one).
#include <unistd.h>

#include <cstdio>

#include "platform/service/windows.h"

int main() {
  plat::win::Window w;
  w.pid = ::getpid();
  w.className = u"OwnerFrame";
  w.title = u"Owner";
  if (plat::win::createWindow(w) != 0) return 2;
  std::printf("%llu\n", static_cast<unsigned long long>(w.id));
  std::fflush(stdout);
  const bool closed = plat::win::waitForCloseMessage(w.id, 20000) == 0;
  (void)plat::win::destroyWindow(w.id);
  return closed ? 0 : 1;
}
