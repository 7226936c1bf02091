// The reservation service's request handling from the bytes of an HTTP
// request to the method's answer: the real server (HTTP, XML-RPC, methods)
// on a loopback port, over a lock manager of its own.
//
// Every method call that runs is also applied to a plain model of the lock
// tables (lists searched one by one). After each request the answers must
// agree with the model (granted or not, and the exact code where only one
// fits) and the tables and owner lists must hold exactly what the model
// holds. Between inputs every lock is released, so each input replays alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/core/registry.h"
#include "platform/core/text.h"
#include "reservation/client/cv_client_module.h"
#include "reservation/client/service_call.h"
#include "reservation/methods.h"
#include "reservation/port_reader.h"
#include "reservation/resource_lock_manager.h"
#include "reservation/xmlrpc_server.h"
#include "tests/support/temp_root.h"

namespace {

using calvane::LockStatus;
using calvane::ResourceKind;
using XmlRpc::XmlRpcValue;

// ---- the plain model ------------------------------------------------------

struct Range {
  // Both ends belong to the range. The group is 0 for the plain kinds and packs bus, device and
  // function for PCI; ranges in different groups do not meet.
  std::uint32_t group, start, end, owner;
  // Bit 0 alone decides whether a lock is exclusive, so 1 and 3 are exclusive and 0 and 2 are
  // shared. The full byte is kept because the table comparison checks it too.
  std::uint8_t lockType;
  bool exclusive() const { return (lockType & 1u) != 0; }
  auto key() const { return std::tuple{group, start, end, owner, lockType}; }
};

struct Keyed {
  std::string key;  // MSR "core:msr", MISC the name, MISCEnum the number
  std::uint32_t owner;
  std::uint8_t lockType;
  bool exclusive() const { return (lockType & 1u) != 0; }
};

// What a lock or unlock should answer: exactly `code`, or (when `anyOf` is
// not empty) one of those.
struct Expect {
  // The default is a granted lock, so an empty Expect means success.
  LockStatus code = calvane::kLockDone;
  // A filled list always stands for a refusal: done() is then false and the answer is compared
  // with the list, not with code.
  std::vector<LockStatus> anyOf;
  bool done() const { return anyOf.empty() && code == calvane::kLockDone; }
};

// A grant or a release changes the lists at once, while a refusal leaves them as they were. The
// calls must therefore be applied in the order the service ran them.
class Model {
 public:
  // Indexed by ResourceKind.
  std::vector<Range> ranges[8];
  std::vector<Keyed> keyed[8];

  static bool isRange(ResourceKind k) { return k != ResourceKind::MSR && k != ResourceKind::MISC && k != ResourceKind::MISCEnum; }

  Expect lockRange(ResourceKind kind, const Range& r) {
    auto& list = ranges[static_cast<int>(kind)];
    // The whole list is scanned before deciding, since one request can touch several held ranges
    // and the answer depends on all of them.
    bool ownContains = false, ownOverlap = false, conflict = false;
    for (const Range& h : list) {
      // Ranges that share just one end still overlap: 0x100-0x1FF meets 0x1FF-0x2FF but not
      // 0x200-0x2FF.
      if (h.group != r.group || h.start > r.end || r.start > h.end) continue;
      if (h.owner == r.owner) {
        ownOverlap = true;
        ownContains = ownContains || (h.start <= r.start && h.end >= r.end);
      } else if (h.exclusive() || r.exclusive()) {
        conflict = true;
      }
    }
    // Being inside an own range wins over everything else. With 0x100-0x1FF held, the same owner
    // gets "already held" for 0x180-0x18F, but "overlaps own" for 0x180-0x2FF.
    if (ownContains) return {calvane::kLockAlreadyHeld, {}};
    // Two reasons for refusal hold at once here, so either code is accepted.
    if (ownOverlap && conflict) return {calvane::kLockConflict, {calvane::kLockConflict, calvane::kLockOverlapsOwn}};
    if (ownOverlap) return {calvane::kLockOverlapsOwn, {}};
    if (conflict) return {calvane::kLockConflict, {}};
    list.push_back(r);
    return {};
  }

  Expect unlockRange(ResourceKind kind, const Range& r) {
    auto& list = ranges[static_cast<int>(kind)];
    for (auto it = list.begin(); it != list.end(); ++it) {
      // An owner's ranges in one group never overlap, because lockRange refuses that, so at most
      // one entry has this start and the first match settles the answer. The lock type is not
      // compared.
      if (it->group == r.group && it->start == r.start && it->owner == r.owner) {
        // A range is released whole or not at all: with 0x100-0x1FF held, unlocking 0x100-0x17F
        // changes nothing.
        if (it->end != r.end) return {calvane::kLockNotHeld, {}};
        list.erase(it);
        return {};
      }
    }
    return {calvane::kLockNotHeld, {}};
  }

  Expect lockKeyed(ResourceKind kind, const Keyed& k) {
    auto& list = keyed[static_cast<int>(kind)];
    bool any = false, exclusiveHeld = false;
    for (const Keyed& h : list) {
      if (h.key != k.key) continue;
      // A second lock by the same owner is refused whatever its lock type, so a shared lock cannot
      // be raised to exclusive this way. Other holders no longer matter, hence the early return.
      if (h.owner == k.owner) return {calvane::kLockAlreadyHeld, {}};
      any = true;
      exclusiveHeld = exclusiveHeld || h.exclusive();
    }
    // Shared holders can pile up on one key. An exclusive lock needs the key to be free of other
    // owners, and it then keeps them out.
    if (exclusiveHeld || (any && k.exclusive())) return {calvane::kLockConflict, {}};
    // Entries are appended in the order they were granted; checkKeyed compares the holders of a
    // key in that order.
    list.push_back(k);
    return {};
  }

  Expect unlockKeyed(ResourceKind kind, const Keyed& k) {
    auto& list = keyed[static_cast<int>(kind)];
    for (auto it = list.begin(); it != list.end(); ++it) {
      // Each owner has at most one entry per key, so the first match is the only one. The lock
      // type in the request plays no part.
      if (it->key == k.key && it->owner == k.owner) {
        list.erase(it);
        return {};
      }
    }
    return {calvane::kLockNotHeld, {}};
  }
};

// ---- the methods' parameters, read as the protocol defines them ----------

// A field takes its width read signed or unsigned; anything wider is unreadable.
std::optional<std::uint32_t> u32(const XmlRpcValue& v) {
  if (v.getType() != XmlRpcValue::TypeInt) return std::nullopt;
  const std::int64_t n = v.asInt64();
  // Both readings of 32 bits pass: -1 and 4294967295 give the same 0xFFFFFFFF, while 4294967296 is
  // unreadable.
  if (n < INT32_MIN || n > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}
std::optional<std::uint8_t> u8(const XmlRpcValue& v) {
  if (v.getType() != XmlRpcValue::TypeInt) return std::nullopt;
  const std::int64_t n = v.asInt64();
  // As above for 8 bits: -1 and 255 both become 255, and 256 is unreadable.
  if (n < -128 || n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// The count includes the lock type but not the owner, so PCI has 6: type, bus, device, function,
// start and end.
int fieldsOf(ResourceKind k) { return k == ResourceKind::PCI ? 6 : k == ResourceKind::MISC ? 2 : 3; }

const Expect kBad{calvane::kLockBadParameters, {}};

// One entry: lock type, then the kind's fields, from fields[first] on.
Expect applyEntry(Model& m, ResourceKind kind, bool lock, std::uint32_t owner, const XmlRpcValue& fields,
                  int first) {
  // A list entry starts at field 0, while a single call has the owner there and starts at 1. Extra
  // fields after the needed ones are tolerated here; single calls have their exact count checked
  // in modelCall.
  if (fields.getType() != XmlRpcValue::TypeArray || fields.size() < first + fieldsOf(kind)) return kBad;
  const auto type = u8(fields[first]);
  if (!type) return kBad;
  switch (kind) {
    case ResourceKind::MSR: {
      const auto msr = u32(fields[first + 1]);
      const auto core = u8(fields[first + 2]);
      if (!msr || !core) return kBad;
      // The register comes before the core in the request but after it in the key: register 0x1A0
      // on core 2 becomes "2:416". msrKeyOf takes this form apart again.
      const Keyed k{std::to_string(*core) + ":" + std::to_string(*msr), owner, *type};
      return lock ? m.lockKeyed(kind, k) : m.unlockKeyed(kind, k);
    }
    case ResourceKind::MISC: {
      if (fields[first + 1].getType() != XmlRpcValue::TypeString) return kBad;
      std::string name = static_cast<const std::string&>(fields[first + 1]);
      // The name ends at the first NUL byte, so "a", NUL, "b" locks the same key as "a". Without a
      // NUL, find gives npos and the whole string stays.
      name = name.substr(0, name.find('\0'));
      const Keyed k{name, owner, *type};
      return lock ? m.lockKeyed(kind, k) : m.unlockKeyed(kind, k);
    }
    case ResourceKind::MISCEnum: {
      // The key is the second field after the lock type. The field between them is not looked at,
      // so any type of value passes there.
      const auto value = u32(fields[first + 2]);
      if (!value) return kBad;
      const Keyed k{std::to_string(*value), owner, *type};
      return lock ? m.lockKeyed(kind, k) : m.unlockKeyed(kind, k);
    }
    case ResourceKind::PCI: {
      const auto bus = u8(fields[first + 1]), device = u8(fields[first + 2]), function = u8(fields[first + 3]);
      const auto start = u32(fields[first + 4]), end = u32(fields[first + 5]);
      // Equal start and end is a valid range of one unit; only a reversed one is bad.
      if (!bus || !device || !function || !start || !end || *start > *end) return kBad;
      // Each part is 8 bits wide, so the parts cannot run into each other: bus 0, device 31,
      // function 3 gives 0x1F03. releaseAll unpacks it the same way.
      const std::uint32_t group = (std::uint32_t{*bus} << 16) | (std::uint32_t{*device} << 8) | *function;
      const Range r{group, *start, *end, owner, *type};
      return lock ? m.lockRange(kind, r) : m.unlockRange(kind, r);
    }
    default: {
      const auto start = u32(fields[first + 1]), end = u32(fields[first + 2]);
      if (!start || !end || *start > *end) return kBad;
      // One group is enough for these kinds because each kind has its own list: equal numbers in
      // MEM and IO do not meet.
      const Range r{0, *start, *end, owner, *type};
      return lock ? m.lockRange(kind, r) : m.unlockRange(kind, r);
    }
  }
}

bool expectDone(const Expect& e) { return e.done(); }

// Releases the entries of a list; with a stop point, only those before it.
Expect releaseList(Model& m, const XmlRpcValue& p, std::uint32_t owner, int stopPair, int stopIndex) {
  // One failed entry does not end the release; the others are still tried and the failure is
  // reported once at the end.
  bool all = true;
  // Element 0 is the owner; after it come pairs of a kind number and an array of entries, at 1 and
  // 2, 3 and 4, and so on.
  for (int pair = 1; pair + 1 < p.size(); pair += 2) {
    if (stopPair >= 0 && pair > stopPair) break;
    // A number that is no kind (0..7, any width) is skipped; a non-number is not.
    const auto kindNumber = u32(p[pair]);
    if (!kindNumber || *kindNumber > 7) {
      // An integer too wide for 32 bits also has no kindNumber, so the type is asked again to tell
      // it from a non-number.
      if (p[pair].getType() != XmlRpcValue::TypeInt) all = false;
      continue;
    }
    const XmlRpcValue& entries = p[pair + 1];
    if (entries.getType() != XmlRpcValue::TypeArray) {
      all = false;
      continue;
    }
    for (int i = 0; i < entries.size(); ++i) {
      // The entry at the stop point is the one that was refused, so it is not released. A stop at
      // pair 3, index 2 releases all of pair 1 and entries 0 and 1 of pair 3.
      if (stopPair == pair && i >= stopIndex) break;
      if (!expectDone(applyEntry(m, static_cast<ResourceKind>(*kindNumber), false, owner, entries[i], 0)))
        all = false;
    }
  }
  return all ? Expect{} : Expect{calvane::kLockInternalFailure, {}};
}

// A list is locked entirely or not at all: the first refusal undoes the entries already granted by
// this call.
Expect lockList(Model& m, const XmlRpcValue& p) {
  const int n = p.size();
  // One owner plus whole pairs makes an odd count, so 3 is the smallest valid one.
  if (n < 3 || n % 2 == 0) return kBad;
  const auto owner = u32(p[0]);
  if (!owner) return kBad;
  for (int pair = 1; pair + 1 < n; pair += 2) {
    const auto kindNumber = u32(p[pair]);
    // Starts out as "done", which here means that nothing in this pair has failed yet.
    Expect failed;
    int failedAt = 0;
    // This must come before the range test. A non-number fails the whole call, but an integer that
    // names no kind just skips its pair, and what follows it is not checked.
    if (p[pair].getType() != XmlRpcValue::TypeInt) {
      failed = kBad;
    } else if (!kindNumber || *kindNumber > 7) {
      continue;
    } else if (p[pair + 1].getType() != XmlRpcValue::TypeArray) {
      failed = kBad;
    } else {
      const XmlRpcValue& entries = p[pair + 1];
      for (int i = 0; i < entries.size(); ++i) {
        const Expect e = applyEntry(m, static_cast<ResourceKind>(*kindNumber), true, *owner, entries[i], 0);
        if (!e.done()) {
          failed = e;
          failedAt = i;
          break;
        }
      }
    }
    if (!failed.done()) {
      // The result of the undo is dropped; the caller gets the refusal that caused it. When the
      // pair itself is malformed, failedAt is still 0 and only earlier pairs are released.
      releaseList(m, p, *owner, pair, failedAt);
      return failed;
    }
  }
  return {};
}

struct Single {
  const char* name;
  ResourceKind kind;
  bool lock;
  // Counts every parameter, with the owner and the lock type, and must match exactly.
  int count;
};
const Single kSingles[] = {
    {"ZEP.Lock", ResourceKind::ZEP, true, 4},      {"ZEP.Unlock", ResourceKind::ZEP, false, 4},
    {"IO.Lock", ResourceKind::IO, true, 4},        {"IO.Unlock", ResourceKind::IO, false, 4},
    {"MEM.Lock", ResourceKind::MEM, true, 4},      {"MEM.Unlock", ResourceKind::MEM, false, 4},
    {"MMIO.Lock", ResourceKind::MMIO, true, 4},    {"MMIO.Unlock", ResourceKind::MMIO, false, 4},
    {"MSR.Lock", ResourceKind::MSR, true, 4},      {"MSR.Unlock", ResourceKind::MSR, false, 4},
    {"PCI.Lock", ResourceKind::PCI, true, 7},      {"PCI.Unlock", ResourceKind::PCI, false, 7},
    {"MISC.Lock", ResourceKind::MISC, true, 4},    {"MISC.Unlock", ResourceKind::MISC, false, 4},
    {"MISCEnum.Lock", ResourceKind::MISCEnum, true, 4}, {"MISCEnum.Unlock", ResourceKind::MISCEnum, false, 4},
};

// Applies one recorded call to the model and returns the answer it should have had. Parameter
// count and owner are checked first, so a bad call leaves the model untouched.
Expect modelCall(Model& m, const std::string& method, const XmlRpcValue& p) {
  for (const Single& s : kSingles) {
    if (method != s.name) continue;
    if (p.size() != s.count) return kBad;
    const auto owner = u32(p[0]);
    if (!owner) return kBad;
    return applyEntry(m, s.kind, s.lock, *owner, p, 1);
  }
  if (method == "ResourceList.Lock") return lockList(m, p);
  if (method == "ResourceList.Unlock") {
    if (p.size() < 3 || p.size() % 2 == 0) return kBad;
    const auto owner = u32(p[0]);
    if (!owner) return kBad;
    // A stop pair of -1 switches the stop point off, so the whole list is released.
    return releaseList(m, p, *owner, -1, 0);
  }
  return {};  // CV.Init
}

// ---- the service under test ----------------------------------------------

struct Call {
  std::string method;
  XmlRpcValue params;
  int answer;
};

// Stands in front of a real method under its name and notes each call.
class Recorder : public XmlRpc::XmlRpcServerMethod {
 public:
  Recorder(XmlRpc::XmlRpcServerMethod* inner, XmlRpc::XmlRpcServer* server, std::mutex& mu, std::vector<Call>& calls)
      : XmlRpc::XmlRpcServerMethod(inner->name(), server), inner_(inner), mu_(mu), calls_(calls) {}
  void execute(XmlRpcValue& params, XmlRpcValue& result) override {
    // The real method gets params by non-const reference, so the copy is taken first; the model
    // then sees the parameters as they arrived.
    XmlRpcValue copy = params;
    inner_->execute(params, result);
    // This runs on the server's thread. The lock covers only the append, and the call is noted
    // after it ran, so the notes follow the order in which the tables changed.
    std::lock_guard<std::mutex> guard(mu_);
    calls_.push_back({name(), copy, static_cast<int>(result)});
  }

 private:
  // Not owned: Service::methods keeps the real method alive.
  XmlRpc::XmlRpcServerMethod* inner_;
  std::mutex& mu_;
  std::vector<Call>& calls_;
};

// Two threads meet here: the server thread runs the methods and fills calls, and the fuzzing
// thread empties calls and owns the model. The recorders refer to mu and calls, so the object must
// not move.
struct Service {
  std::unique_ptr<calvane::ResourceLockManager> manager;
  XmlRpc::XmlRpcServer server;
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::mutex mu;  // guards calls
  std::vector<Call> calls;
  std::thread thread;
  Model model;

  Service() {
    calvane::ResourceLockManager::Options options;
    // Owner numbers come from the input and need not be running processes. Treating each as alive,
    // with the scan thread stopped, keeps locks from being dropped without the model knowing.
    options.isAlive = [](std::uint32_t) { return true; };
    manager = std::make_unique<calvane::ResourceLockManager>(options);
    manager->stopScanThread();
    XMLRPCInterface::MethodContext context;
    context.manager = [this] { return manager.get(); };
    methods = XMLRPCInterface::createMethods(&server, context);
    for (auto& m : methods) recorders.push_back(std::make_unique<Recorder>(m.get(), &server, mu, calls));
    server.enableIntrospection(true);  // as the service runs
    // Port 0 lets the system choose a free port, which exchange reads back through boundPort.
    // Listening starts before the thread does, so an early connection waits in the queue.
    FUZZ_CHECK(server.bindAndListen(0));
    thread = std::thread([this] { server.work(-1); });
  }

  std::vector<Call> takeCalls() {
    std::lock_guard<std::mutex> guard(mu);
    // Leaves an empty vector in the same object, so the recorders' references stay valid.
    return std::exchange(calls, {});
  }
};

Service& service() {
  static Service* s = new Service();  // lives for the whole run
  return *s;
}

// Sends the bytes as they are over a new connection and returns what comes back until the server
// closes it. The server needs its own thread because this call blocks.
std::string exchange(const std::uint8_t* data, std::size_t size) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(service().server.boundPort()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  // Thousands of connections a second use up the local ports for a while;
  // that is this harness's limit, not the service's, so it waits for one.
  for (int attempt = 0;; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    // Closed with a reset, so this end keeps no port in TIME_WAIT.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
    const int error = errno;
    ::close(fd);
    // Goes on with a new socket and no pause, though the try still counts towards the limit.
    if (error == EINTR) continue;  // libFuzzer's timer signal
    // With 10 ms between tries, a lack of ports is borne for about ten seconds. Other errors trap
    // at once.
    if (error != EADDRNOTAVAIL || attempt >= 1000) {
      std::fprintf(stderr, "reservation_fuzz: connect failed: %s (attempt %d)\n", std::strerror(error), attempt);
      FUZZ_CHECK(false);
    }
    ::usleep(10000);
  }
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server hung up early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The sending side is closed by now, so a server waiting for the rest of a cut-off request sees
  // its end instead of blocking both sides.
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The manager and the model may keep ranges in different orders, so both are turned into sorted
// tuples. Duplicates survive this and would show up as a difference.
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>> sorted(
    const std::vector<Range>& list) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>> out;
  for (const Range& r : list) out.push_back(r.key());
  std::sort(out.begin(), out.end());
  return out;
}

// The same for the manager's own range types. The tuple must list its parts in the order of
// Range::key(), or equal tables would compare as different.
template <class Element>
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>> sorted(
    const std::vector<Element>& list) {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t>> out;
  for (const Element& r : list) out.emplace_back(r.group(), r.start(), r.end(), r.Owner(), r.LockType());
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a model key back into the manager's: "2:416" gives core 2 and register 416. It relies on
// the colon that applyEntry puts in.
calvane::MsrKey msrKeyOf(const std::string& key) {
  const auto colon = key.find(':');
  return {static_cast<std::uint8_t>(std::stoul(key.substr(0, colon))),
          static_cast<std::uint32_t>(std::stoul(key.substr(colon + 1)))};
}

template <class Table, class ToKey>
void checkKeyed(const Table& table, const std::vector<Keyed>& model, ToKey toKey) {
  // The loop below looks up only keys the model knows. Equal totals are what rule out an extra
  // holder under some other key.
  FUZZ_CHECK(table.size() == model.size());
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint8_t>>> byKey;
  for (const Keyed& k : model) byKey[k.key].emplace_back(k.owner, k.lockType);
  for (const auto& [key, holders] : byKey) {
    const auto actual = table.holdersOf(toKey(key));
    FUZZ_CHECK(actual.size() == holders.size());
    // Holders are compared position by position, so the order in which they were granted must
    // agree as well.
    for (std::size_t i = 0; i < holders.size(); ++i) {
      FUZZ_CHECK(actual[i].owner == holders[i].first && actual[i].lockType == holders[i].second);
    }
  }
}

void checkTables(const Service& s) {
  const calvane::ResourceLockManager& m = *s.manager;
  const Model& model = s.model;
  const std::pair<ResourceKind, calvane::RangeTable> plain[] = {{ResourceKind::MEM, calvane::RangeTable::MEM},
                                                                {ResourceKind::MMIO, calvane::RangeTable::MMIO},
                                                                {ResourceKind::IO, calvane::RangeTable::IO},
                                                                {ResourceKind::ZEP, calvane::RangeTable::ZEP}};
  for (const auto& [kind, table] : plain) {
    FUZZ_CHECK(sorted(m.rangeTable(table).snapshot()) == sorted(model.ranges[static_cast<int>(kind)]));
  }
  FUZZ_CHECK(sorted(m.pciTable().snapshot()) == sorted(model.ranges[static_cast<int>(ResourceKind::PCI)]));
  checkKeyed(m.msrTable(), model.keyed[static_cast<int>(ResourceKind::MSR)], msrKeyOf);
  checkKeyed(m.miscTable(), model.keyed[static_cast<int>(ResourceKind::MISC)], [](const std::string& k) { return k; });
  checkKeyed(m.miscEnumTable(), model.keyed[static_cast<int>(ResourceKind::MISCEnum)],
             [](const std::string& k) { return static_cast<calvane::MiscEnumKey>(std::stoul(k)); });
  // An owner is listed exactly while it holds something of that kind.
  for (int kind = 0; kind < 8; ++kind) {
    std::set<std::uint32_t> owners;
    for (const Range& r : model.ranges[kind]) owners.insert(r.owner);
    for (const Keyed& k : model.keyed[kind]) owners.insert(k.owner);
    const auto actual = m.ownersOf(static_cast<ResourceKind>(kind));
    FUZZ_CHECK(std::set<std::uint32_t>(actual.begin(), actual.end()) == owners);
    // The set above hides repeats; comparing the sizes catches an owner listed twice.
    FUZZ_CHECK(actual.size() == owners.size());
  }
}

// Back to empty tables, through the manager's own unlocks.
void releaseAll(Service& s) {
  // Works from the model's entries, so it needs checkTables to have passed first. The model stays
  // unchanged during the loops and is cleared in one go afterwards.
  calvane::ResourceLockManager& m = *s.manager;
  const std::pair<ResourceKind, calvane::RangeTable> plain[] = {{ResourceKind::MEM, calvane::RangeTable::MEM},
                                                                {ResourceKind::MMIO, calvane::RangeTable::MMIO},
                                                                {ResourceKind::IO, calvane::RangeTable::IO},
                                                                {ResourceKind::ZEP, calvane::RangeTable::ZEP}};
  for (const auto& [kind, table] : plain) {
    for (const Range& r : s.model.ranges[static_cast<int>(kind)])
      FUZZ_CHECK(m.unlockRange(table, calvane::RangeResource(r.start, r.end, r.owner, r.lockType)) ==
                 calvane::kLockDone);
  }
  for (const Range& r : s.model.ranges[static_cast<int>(ResourceKind::PCI)]) {
    // The casts keep the low byte of each shift: group 0x1F03 gives bus 0, device 0x1F and
    // function 3.
    const calvane::PCIResource pci(static_cast<std::uint8_t>(r.group >> 16), static_cast<std::uint8_t>(r.group >> 8),
                                   static_cast<std::uint8_t>(r.group), r.start, r.end, r.owner, r.lockType);
    FUZZ_CHECK(m.unlockPci(pci) == calvane::kLockDone);
  }
  for (const Keyed& k : s.model.keyed[static_cast<int>(ResourceKind::MSR)])
    FUZZ_CHECK(m.unlockMsr(msrKeyOf(k.key), {k.owner, k.lockType}) == calvane::kLockDone);
  for (const Keyed& k : s.model.keyed[static_cast<int>(ResourceKind::MISC)])
    FUZZ_CHECK(m.unlockMisc(k.key, {k.owner, k.lockType}) == calvane::kLockDone);
  for (const Keyed& k : s.model.keyed[static_cast<int>(ResourceKind::MISCEnum)])
    FUZZ_CHECK(m.unlockMiscEnum(static_cast<calvane::MiscEnumKey>(std::stoul(k.key)), {k.owner, k.lockType}) ==
               calvane::kLockDone);
  s.model = Model{};
  // With the model now empty, this proves that the tables and owner lists are empty too.
  checkTables(s);
}

// ---- seeds: the requests the client library sends -------------------------

int listenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so the system picks one; portOf finds out which.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  FUZZ_CHECK(::listen(fd, 8) == 0);
  return fd;
}

int portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Reads one HTTP request (head and Content-Length bytes of body).
std::string readRequest(int fd) {
  std::string request;
  char buffer[4096];
  std::size_t headEnd = std::string::npos, length = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = request.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = request.substr(0, headEnd);
        // Header names may come in any case, so the search runs on a lower-case copy.
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = head.find("content-length:");
        // 15 is the length of "content-length:", and strtoul skips the space after it. Without the
        // header the length stays 0 and the request ends with its head.
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      }
    }
    // The 4 is the blank line after the head: a head of 120 bytes and a body of 50 are complete at
    // 174.
    if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length) return request;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A peer that closes early yields what has arrived so far, which is empty if it sent nothing.
    if (n <= 0) return request;
    request.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sits between the client library and the service and keeps each request.
void writeSeeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  tamrel::test::TempRoot root;
  service();
  const int proxy = listenLoopback();
  // Points the client library at the proxy's port instead of the service's. It has to be written
  // before the library is initialized below.
  FUZZ_CHECK(plat::reg::writeString(plat::reg::Hive::Machine, calvane::kCalvaneKey, calvane::kPortValue,
                                    plat::toUtf16(std::to_string(portOf(proxy)))) == 0);
  // Only the relay thread adds to this, and it is read after the join, so it needs no lock.
  std::vector<std::string> requests;
  std::thread relay([&] {
    for (;;) {
      const int client = ::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const std::string request = readRequest(client);
      if (request.empty()) {
        ::close(client);
        return;
      }
      requests.push_back(request);
      // The request goes on to the real service and its answer goes back, so the library carries
      // on as with a direct connection.
      const std::string answer = exchange(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  });

  using namespace ResourceManagement;
  FUZZ_CHECK(ResourceManager::initalizeResourceManager() == CV_STATUS::SUCCESS);
  const int owner = static_cast<int>(::getpid());
  auto call = [&](const char* method, std::vector<xmlrpc_c::value> values) {
    xmlrpc_c::paramList params;
    for (const auto& v : values) params.add(v);
    callService(method, params);
  };
  using I = xmlrpc_c::value_int;
  // Each lock is followed by its unlock with the same values, so one pair leaves nothing behind
  // for the next.
  for (const char* kind : {"ZEP", "IO", "MEM", "MMIO"}) {
    call((std::string(kind) + ".Lock").c_str(), {I(owner), I(1), I(0x100), I(0x1FF)});
    call((std::string(kind) + ".Unlock").c_str(), {I(owner), I(1), I(0x100), I(0x1FF)});
  }
  call("MSR.Lock", {I(owner), I(0), I(0x1A0), I(2)});
  call("MSR.Unlock", {I(owner), I(0), I(0x1A0), I(2)});
  call("PCI.Lock", {I(owner), I(1), I(0), I(31), I(3), I(0x40), I(0x4F)});
  call("PCI.Unlock", {I(owner), I(1), I(0), I(31), I(3), I(0x40), I(0x4F)});
  call("MISC.Lock", {I(owner), I(1), xmlrpc_c::value_string("fan control")});
  call("MISC.Unlock", {I(owner), I(1), xmlrpc_c::value_string("fan control")});
  call("MISCEnum.Lock", {I(owner), I(0), I(0), I(7)});
  call("MISCEnum.Unlock", {I(owner), I(0), I(0), I(7)});
  {
    ResourceLockList list(10);
    list.append(IOProperty{0xCF8, 4}, LockType::EXCLUSIVE);
    list.append(ZEPProperty{0, 3}, LockType::SHARED);
    list.lock();
    list.unlock();
  }
  ::shutdown(proxy, SHUT_RDWR);
  ::close(proxy);
  // Shutting down the listening socket makes the waiting accept fail, which ends the relay's loop;
  // otherwise this join would not return.
  relay.join();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string& r = requests[i];
    const auto name = r.find("<methodName>");
    // 12 is the length of "<methodName>"; the name runs from there to the next "<". A request
    // without the tag is filed as "request".
    const std::string method =
        name == std::string::npos ? "request" : r.substr(name + 12, r.find('<', name + 12) - name - 12);
    // The padded number keeps the first hundred files in sending order when sorted by name: 9
    // gives "09_", 10 gives "10_".
    const std::string file = (i < 10 ? "0" : "") + std::to_string(i) + "_" + method + ".http";
    tamrel::fuzz::writeFile(folder / file, r.data(), r.size());
  }
  resetResourceManager();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Either writes the seeds and ends the process, or starts the server so that the first input
  // does not pay for it.
  tamrel::fuzz::initialize(writeSeeds, [] { service(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  const std::string answer = exchange(data, size);
  // A method is noted before its answer can be sent, and exchange waits for the connection to end,
  // so the calls answered on it are in the list by now.
  const std::vector<Call> calls = s.takeCalls();
  for (const Call& c : calls) {
    // An input may run no method at all, and then this loop does nothing. Calls are replayed in
    // the recorded order because each answer depends on the locks before it.
    const Expect e = modelCall(s.model, c.method, c.params);
    if (e.anyOf.empty()) {
      FUZZ_CHECK(c.answer == e.code);
    } else {
      bool one = false;
      for (LockStatus code : e.anyOf) one = one || c.answer == code;
      FUZZ_CHECK(one);
    }
  }
  // Also runs when no call was noted, since a rejected request must leave the tables as they were.
  checkTables(s);
  // A call that ran was answered over HTTP.
  if (!calls.empty()) FUZZ_CHECK(answer.rfind("HTTP/1.1 200", 0) == 0);
  releaseAll(s);
  return 0;
}
