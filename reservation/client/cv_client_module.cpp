/*
 * Collects ranges of I/O ports and ZEP resources in lists and locks or unlocks a whole list with
 * one XML-RPC call to a service on this machine. Entries pass from append through add into the
 * list, and sendList groups them into parameters for callService. The process shares one link,
 * which initalizeResourceManager must set up successfully before callService lets a call through.
 * While a list is locked its entries cannot change, so unlock sends the same ranges that lock
 * sent. A list's mutex is taken before the link's mutex, and that order must be kept to avoid
 * deadlock.
 */
#include "reservation/client/cv_client_module.h"

#include <algorithm>
#include <memory>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/client_transport.hpp>

#include "platform/service/process.h"
#include "reservation/client/service_call.h"
#include "reservation/port_reader.h"

namespace ResourceManagement {
namespace {

// These numbers go out in the call as the kind in front of each group, so they must match what the
// service expects.
constexpr std::int32_t kKindIO = 4;
constexpr std::int32_t kKindZEP = 5;
constexpr unsigned kCallTimeoutMs = 10000;

// The one connection set-up of the process: the port and the transport.
struct ServiceLink {
  std::mutex mutex;  // guards everything below; one call at a time
  bool initialized = false;
  std::uint16_t port = 0;
  std::unique_ptr<xmlrpc_c::clientXmlTransport_curl> transport;
};

// Never destroyed: lists that outlive it (a library-wide list is destroyed
// at unload, after function statics made later) still unlock through it.
ServiceLink& link() {
  static ServiceLink* l = new ServiceLink;
  return *l;
}

// The caller holds l.mutex. A thrown error becomes SERVICE_UNAVAILABLE, a fault or a result that
// is not an integer becomes UNEXPECTED_ANSWER, and an integer is passed on as the service's own
// code.
CV_STATUS::ERROR_CODES callLocked(ServiceLink& l, const std::string& method, const xmlrpc_c::paramList& params) {
  try {
    // Built on first use and then kept for later calls until resetResourceManager drops it.
    if (!l.transport) {
      // Never through a proxy: the service is on this machine.
      l.transport = std::make_unique<xmlrpc_c::clientXmlTransport_curl>(
          xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(kCallTimeoutMs).dont_advertise(true).proxy(""));
    }
    xmlrpc_c::client_xml client(l.transport.get());
    // The address is put together for each call, so a port read by a later initialization takes
    // effect with the existing transport.
    xmlrpc_c::carriageParm_curl0 carriage("http://127.0.0.1:" + std::to_string(l.port) + "/RPC2");
    xmlrpc_c::rpcPtr rpc(method, params);
    rpc->call(&client, &carriage);
    if (!rpc->isSuccessful()) return CV_STATUS::UNEXPECTED_ANSWER;
    const xmlrpc_c::value result = rpc->getResult();
    if (result.type() != xmlrpc_c::value::TYPE_INT) return CV_STATUS::UNEXPECTED_ANSWER;
    // The number is not checked against the known codes, so callers may receive a value that has
    // no enumerator.
    return static_cast<CV_STATUS::ERROR_CODES>(static_cast<int>(xmlrpc_c::value_int(result)));
  } catch (...) {
    return CV_STATUS::SERVICE_UNAVAILABLE;
  }
}

std::int32_t ownerId() { return static_cast<std::int32_t>(plat::selfIdentity().pid); }

// The lock type is left out on purpose of the comparison: one range cannot be listed twice with
// different types. Overlapping ranges count as different, for example 10-20 and 15-25.
bool sameResource(const ResourceLockList::Entry& a, const ResourceLockList::Entry& b) {
  return a.kind == b.kind && a.start == b.start && a.end == b.end;
}

}  // namespace

// The link stays locked for the whole call, so a slow answer holds up other threads' calls, and
// isInitalized too.
CV_STATUS::ERROR_CODES callService(const std::string& method, const xmlrpc_c::paramList& params) {
  ServiceLink& l = link();
  std::lock_guard<std::mutex> guard(l.mutex);
  if (!l.initialized) return CV_STATUS::NOT_INITIALIZED;
  return callLocked(l, method, params);
}

// Lists are not told: one that was locked keeps its locked_ flag.
void resetResourceManager() {
  ServiceLink& l = link();
  std::lock_guard<std::mutex> guard(l.mutex);
  l.initialized = false;
  l.transport.reset();
}

bool ResourceManager::isInitalized() {
  ServiceLink& l = link();
  std::lock_guard<std::mutex> guard(l.mutex);
  return l.initialized;
}

CV_STATUS::ERROR_CODES ResourceManager::initalizeResourceManager() {
  ServiceLink& l = link();
  std::lock_guard<std::mutex> guard(l.mutex);
  l.port = calvane::readPort();
  // Uses callLocked directly, because callService would lock the same mutex again and would refuse
  // while the link is not initialized.
  const CV_STATUS::ERROR_CODES answer = callLocked(l, "CV.Init", xmlrpc_c::paramList());
  // A failed attempt also clears an earlier success, so later calls are refused until an
  // initialization succeeds.
  l.initialized = answer == CV_STATUS::SUCCESS;
  return answer;
}

ResourceLockList::ResourceLockList(std::size_t capacity) : capacity_(capacity) {}

// Gives the ranges back when a locked list goes away. Exceptions are swallowed because one leaving
// a destructor ends the program.
ResourceLockList::~ResourceLockList() {
  try {
    unlock();
  } catch (...) {
  }
}

CV_STATUS::ERROR_CODES ResourceLockList::append(const ZEPProperty& zep, LockType::LOCK_TYPE type) {
  // Both bounds are inclusive, so first equal to last is a valid range of one.
  if (zep.first > zep.last) return CV_STATUS::INVALID_RESOURCE;
  return add(Entry{kKindZEP, type, zep.first, zep.last});
}

CV_STATUS::ERROR_CODES ResourceLockList::append(const IOProperty& io, LockType::LOCK_TYPE type) {
  // Zero is ruled out first because width - 1 would wrap. The second test keeps the end within 32
  // bits: port 0xFFFFFFFF with width 1 passes (0 > 0 is false), with width 2 it is refused. Port
  // 0x378 with width 8 becomes 0x378 to 0x37F.
  if (io.width == 0 || io.width - 1 > 0xFFFFFFFFu - io.port) return CV_STATUS::INVALID_RESOURCE;
  return add(Entry{kKindIO, type, io.port, io.port + (io.width - 1)});
}

CV_STATUS::ERROR_CODES ResourceLockList::remove(const ZEPProperty& zep) {
  // The lock type 0 is a filler, since sameResource does not look at it.
  return drop(Entry{kKindZEP, 0, zep.first, zep.last});
}

CV_STATUS::ERROR_CODES ResourceLockList::remove(const IOProperty& io) {
  // append refuses such a range, so it cannot be in the list. This answer comes even while the
  // list is locked.
  if (io.width == 0 || io.width - 1 > 0xFFFFFFFFu - io.port) return CV_STATUS::NOT_IN_LIST;
  return drop(Entry{kKindIO, 0, io.port, io.port + (io.width - 1)});
}

CV_STATUS::ERROR_CODES ResourceLockList::add(const Entry& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locked_) return CV_STATUS::LIST_LOCKED;
  // Tested before the capacity, so a duplicate offered to a full list gives ALREADY_IN_LIST rather
  // than LIST_FULL.
  if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameResource(e, entry); })) {
    return CV_STATUS::ALREADY_IN_LIST;
  }
  if (entries_.size() >= capacity_) return CV_STATUS::LIST_FULL;
  entries_.push_back(entry);
  return CV_STATUS::SUCCESS;
}

// Removes an entry whose kind and both bounds match exactly; part of a range cannot be taken out.
CV_STATUS::ERROR_CODES ResourceLockList::drop(const Entry& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locked_) return CV_STATUS::LIST_LOCKED;
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameResource(e, entry); });
  if (it == entries_.end()) return CV_STATUS::NOT_IN_LIST;
  entries_.erase(it);
  return CV_STATUS::SUCCESS;
}

// [owner, kind, [entries...], kind, [entries...], ...], one pair per run of
// entries of one kind, in list order. The caller holds mutex_.
CV_STATUS::ERROR_CODES ResourceLockList::sendList(const char* method) const {
  xmlrpc_c::paramList params;
  params.add(xmlrpc_c::value_int(ownerId()));
  std::size_t i = 0;
  // The inner loop moves i past one run of equal kinds. Entries IO, IO, ZEP, IO thus give 4 with
  // two entries, 5 with one, then 4 again with one.
  while (i < entries_.size()) {
    const std::int32_t kind = entries_[i].kind;
    std::vector<xmlrpc_c::value> group;
    for (; i < entries_.size() && entries_[i].kind == kind; ++i) {
      const Entry& e = entries_[i];
      // XML-RPC integers are signed, so bounds above 0x7FFFFFFF travel as negative numbers:
      // 0xFFFFFFFF is sent as -1.
      group.push_back(xmlrpc_c::value_array({xmlrpc_c::value_int(e.lockType),
                                             xmlrpc_c::value_int(static_cast<std::int32_t>(e.start)),
                                             xmlrpc_c::value_int(static_cast<std::int32_t>(e.end))}));
    }
    params.add(xmlrpc_c::value_int(kind));
    params.add(xmlrpc_c::value_array(group));
  }
  return callService(method, params);
}

CV_STATUS::ERROR_CODES ResourceLockList::lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locked_) return CV_STATUS::SUCCESS;
  // Comes before the test for an empty list, so even an empty list cannot be locked without
  // initialization.
  if (!ResourceManager::isInitalized()) return CV_STATUS::NOT_INITIALIZED;
  if (entries_.empty()) {
    locked_ = true;
    return CV_STATUS::SUCCESS;
  }
  // mutex_ is held during the call, so the entries cannot change between sending them and setting
  // locked_.
  const CV_STATUS::ERROR_CODES answer = sendList("ResourceList.Lock");
  locked_ = answer == CV_STATUS::SUCCESS;
  return answer;
}

CV_STATUS::ERROR_CODES ResourceLockList::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!locked_) return CV_STATUS::SUCCESS;
  // An empty list was locked without a call, so it is unlocked without one too.
  if (entries_.empty()) {
    locked_ = false;
    return CV_STATUS::SUCCESS;
  }
  // An answer outside the range tested below leaves the list locked, so that unlock can be tried
  // again with the same entries.
  const CV_STATUS::ERROR_CODES answer = sendList("ResourceList.Unlock");
  // Whatever the service answered, it released all it could.
  if (answer >= CV_STATUS::SUCCESS && answer <= CV_STATUS::SERVICE_FAILURE) locked_ = false;
  return answer;
}

bool ResourceLockList::isLocked() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return locked_;
}

std::size_t ResourceLockList::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace ResourceManagement
