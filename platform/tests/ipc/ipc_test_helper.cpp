// The second process of the kernel-object and RPC tests. Usage:
//   event-wait <name> <ms>        open, print "ready", wait: exit 0 signaled, 1 time-out
//   event-set <name>              open and set
//   event-hold <name>             create (manual reset, signaled), print the result, hold
//   mapping-write <name> <size> <text>   create, write text, print "ready", hold
//   mapping-read <name> <text>    open: exit 0 when it holds the text
//   mapping-decrement <name>      open, decrement the first word, print its new value
//   mutex-hold <name>             create owned, print "ready", hold
//   rpc-server <endpoint>         serve the test interface, print "ready", exit when stopped
//   rpc-whoami <endpoint>         exit 0 when the server saw this process's pid and uid
// "hold" means: until standard input ends (or the process is killed).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/text.h"
#include "platform/ipc/event.h"
#include "platform/ipc/mutex.h"
#include "platform/ipc/rpc.h"
#include "platform/ipc/shared_memory.h"
#include "platform/tests/ipc/test_interface.h"

namespace {

void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

void hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

std::u16string name(const char* s) { return plat::toUtf16(s); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string cmd = argv[1];
  plat::ErrorCode err = 0;
  if (cmd == "event-wait" && argc == 4) {
    auto ev = plat::Event::open(name(argv[2]), err);
    if (!ev) return 2;
    say("ready");
    return ev->wait(static_cast<std::uint32_t>(std::stoul(argv[3]))) == plat::WaitStatus::Signaled ? 0 : 1;
  }
  if (cmd == "event-set") {
    auto ev = plat::Event::open(name(argv[2]), err);
    if (!ev) return 2;
    return ev->set() == 0 ? 0 : 1;
  }
  if (cmd == "event-hold") {
    auto ev = plat::Event::create(name(argv[2]), true, true, plat::ObjectAccess::Private, err);
    say(std::to_string(ev ? err : 1000 + err));
    hold();
    return 0;
  }
  if (cmd == "mapping-write" && argc == 5) {
    auto m = plat::SharedMemory::create(name(argv[2]), std::stoul(argv[3]), plat::ObjectAccess::Private, err);
    if (!m || std::strlen(argv[4]) >= m->size()) return 2;
    std::memcpy(m->data(), argv[4], std::strlen(argv[4]));
    say("ready");
    hold();
    return 0;
  }
  if (cmd == "mapping-read" && argc == 4) {
    auto m = plat::SharedMemory::open(name(argv[2]), err);
    if (!m) return 2;
    return std::strncmp(static_cast<const char*>(m->data()), argv[3], m->size()) == 0 ? 0 : 1;
  }
  if (cmd == "mapping-decrement") {
    auto m = plat::SharedMemory::open(name(argv[2]), err);
    if (!m) return 2;
    say(std::to_string(m->word32(0).fetch_sub(1) - 1));
    return 0;
  }
  if (cmd == "mutex-hold") {
    auto mx = plat::Mutex::create(name(argv[2]), true, plat::ObjectAccess::Private, err);
    if (!mx || err != 0) return 2;
    say("ready");
    hold();
    return 0;
  }
  if (cmd == "rpc-server") {
    plat::rpc::Server* self = nullptr;
    plat::rpc::Server server(ipc_test::kTestInterface, ipc_test::testRoutines(&self));
    self = &server;
    if (server.useEndpoint(name(argv[2])) != 0 || server.listen() != 0) return 2;
    say("ready");
    return server.waitListen() == 0 ? 0 : 1;
  }
  if (cmd == "rpc-whoami") {
    plat::rpc::Binding b(name(argv[2]), ipc_test::kTestInterface);
    std::vector<std::uint8_t> reply;
    if (b.call(ipc_test::kOpWhoAmI, reply) != 0) return 2;
    plat::rpc::Reader r(reply);
    std::int32_t pid = r.i32();
    std::uint32_t uid = r.u32();
    return r.done() && pid == ::getpid() && uid == ::getuid() ? 0 : 1;
  }
  return 2;
}
