// A client process of the notification channel: opens the engine's shared
// memory and events, runs one receiver thread that acknowledges each record
// as every client's receiver does, and writes each record it received as a
// line to a file. It ends after the Engine_Shutdown record.
//   channel_test_client <output file> <ready event name> [silent]
// A silent client never acknowledges.
// The ready event is set once the channel is open and the receiver runs.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "engine/channel/notification_names.h"
#include "ky_guid.h"
#include "ky_types.h"
#include "platform/core/text.h"
#include "platform/ipc/event.h"
#include "platform/ipc/shared_memory.h"

namespace {

using namespace engine::channel;

struct Receiver {
  plat::SharedMemory memory;
  plat::Event event1;
  plat::Event event2;
  plat::Event completion;
  plat::Event stop = plat::Event::createUnnamed(true, false);
  plat::Event done = plat::Event::createUnnamed(true, false);
  plat::Event ack;
  bool silent = false;
  std::ofstream out;
};

void handle(Receiver& r, const _KYNotificationInfo& rec) {
  r.out << rec.notificationType << ' ' << guidToString(rec.profileGuid) << ' ' << guidToString(rec.moduleGuid) << ' '
        << guidToString(rec.groupGuid) << ' ' << guidToString(rec.propertyGuid) << ' ' << rec.arrayIndex << ' '
        << rec.powerType << '\n';
  r.out.flush();
  if (rec.notificationType == Engine_Shutdown) r.done.set();
}

int receive(Receiver& r) {
  plat::Event* const first[] = {&r.stop, &r.event1};
  plat::Event* const second[] = {&r.stop, &r.event2};
  for (;;) {
    plat::WaitAnyResult w = plat::Event::waitAny(first);
    if (w.status != plat::WaitStatus::Signaled) {
      std::fprintf(stderr, "workerThreadProc woke up unexpectedly!\n");
      return -1;
    }
    if (w.index == 0) return 0;
    _KYNotificationInfo rec;
    std::memcpy(&rec, static_cast<const char*>(r.memory.data()) + 4, sizeof rec);
    handle(r, rec);
    if (r.silent) {
      // Never acknowledges: waits for the round's end like a hung handler.
      plat::Event::waitAny(second);
      continue;
    }
    if (!r.ack.valid()) {
      std::u16string name(kNotificationAckPrefix);
      name += plat::toUtf16(std::to_string(::getpid()));
      plat::ErrorCode rc = 0;
      if (auto ev = plat::Event::open(name, rc)) r.ack = std::move(*ev);
    }
    if (r.ack.valid()) r.ack.set();
    if (r.memory.word32(0).fetch_sub(1) - 1 == 0) r.completion.set();
    plat::Event::waitAny(second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "silent") == 0)) {
    std::fprintf(stderr, "usage: channel_test_client <output file> <ready event name> [silent]\n");
    return 2;
  }
  Receiver r;
  r.silent = argc == 4;
  r.out.open(argv[1], std::ios::out | std::ios::trunc);
  if (!r.out) return 3;
  plat::ErrorCode rc = 0;
  auto memory = plat::SharedMemory::open(kNotificationMemoryName, rc);
  auto event1 = plat::Event::open(kNotificationEvent1Name, rc);
  auto event2 = plat::Event::open(kNotificationEvent2Name, rc);
  auto completion = plat::Event::open(kNotificationCompletionEventName, rc);
  if (!memory || !event1 || !event2 || !completion || memory->size() < kNotificationMemorySize) {
    std::fprintf(stderr, "cannot open the notification channel (error %u)\n", static_cast<unsigned>(rc));
    return 4;
  }
  r.memory = std::move(*memory);
  r.event1 = std::move(*event1);
  r.event2 = std::move(*event2);
  r.completion = std::move(*completion);

  std::atomic<int> exitCode{0};
  std::thread receiver([&] { exitCode = receive(r); });

  auto ready = plat::Event::open(plat::toUtf16(argv[2]), rc);
  if (!ready) {
    r.stop.set();
    receiver.join();
    return 5;
  }
  ready->set();

  // The test kills a client that does not finish; this is only a backstop.
  const bool finished = r.done.wait(120000) == plat::WaitStatus::Signaled;
  r.stop.set();
  receiver.join();
  if (!finished) return 6;
  return exitCode.load();
}
