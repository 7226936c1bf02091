// A second client process: connects, registers a handler and writes each
// record it receives as one line "<type> <profile GUID>" to a file, until
// it has seen `count` records or its time is up.
//   client_e2e_listener <output file> <ready file> <count>
// The ready file appears once the handler is registered.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "ky_client.h"

namespace {

std::mutex lock;  // guards out and seen
std::condition_variable cv;
std::ofstream out;
int seen = 0;

void handler(void*, const _KYNotificationInfo* info) {
  std::lock_guard guard(lock);
  out << info->notificationType << ' ' << guidToString(info->profileGuid) << '\n';
  out.flush();
  ++seen;
  cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: client_e2e_listener <output file> <ready file> <count>\n");
    return 2;
  }
  out.open(argv[1], std::ios::trunc);
  const int wanted = std::atoi(argv[3]);
  if (KYInitializeTamrelEngine() != STATUS_OK) return 3;
  if (KYRegisterNotificationHandler(&handler, nullptr) != STATUS_OK) return 4;
  std::ofstream(argv[2]) << getpid() << '\n';
  bool all;
  {
    std::unique_lock lk(lock);
    all = cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen >= wanted; });
  }
  KYUnregisterNotificationHandler(nullptr, nullptr);
  KYUninitializeTamrelEngine();
  return all ? 0 : 5;
}
