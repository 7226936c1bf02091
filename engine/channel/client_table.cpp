/*
 * Keeps a map of client processes keyed by pid, with two counters that follow its size and its
 * number of active entries. Entries arrive through registerClient and leave on request, after
 * missed acknowledgements in endRound, on process death in refresh, or all together in clear. The
 * map and counters change under clientLock_, and the modules are called with it still held, so
 * they hear of transitions in the order they happen. The counters are atomic because they are also
 * read without the lock.
 */
#include "engine/channel/client_table.h"

#include <climits>
#include <mutex>
#include <new>
#include <string>

#include "common/logger.h"
#include "engine/channel/channel_log.h"
#include "engine/channel/notification_names.h"
#include "platform/service/process.h"

namespace engine::channel {

namespace {

std::string withPid(const char* before, std::uint32_t pid, const char* after) {
  // The pid prints as %d would print it.
  return std::string(before) + std::to_string(static_cast<std::int32_t>(pid)) + after;
}

void logTable(std::int32_t level, const std::string& text) { channelLog(kGroupClientTable, level, text); }

}  // namespace

void ClientTable::setAllClientsInactiveFn(AllClientsInactiveFn fn) {
  std::lock_guard guard(clientLock_);
  allInactiveFn_ = std::move(fn);
}

void ClientTable::tellModules(bool allInactive) {
  if (allInactiveFn_) allInactiveFn_(allInactive);
}

_KYStatus ClientTable::registerClient(std::uint32_t processId) {
  std::int32_t count = 0;
  {
    std::lock_guard guard(clientLock_);
    if (clients_.count(processId) != 0) {
      logTable(kLogWarn, withPid("RegisterClient: client with PID ", processId, " is already registered!"));
      return STATUS_FAILED;
    }
    Client c;
    c.processId = processId;
    {
      plat::ErrorCode rc = 0;
      // The name is the prefix plus the pid in unsigned decimal. Digits are plain ASCII, so
      // widening them one by one gives valid UTF-16.
      std::u16string name(kNotificationAckPrefix);
      for (char ch : std::to_string(processId)) name.push_back(static_cast<char16_t>(ch));
      if (auto ev = plat::Event::create(name, true, false, plat::ObjectAccess::EngineUsers, rc)) {
        // endRound leaves a dropped client's event set; clearing it here takes that mark back when
        // the same pid registers again.
        ev->reset();
        c.ack = std::make_shared<plat::Event>(std::move(*ev));
      }
    }
    // Zero and values that would turn negative as pid_t are not looked up. Such a client is still
    // registered, but stays unidentified, and the next refresh drops it.
    if (processId != 0 && processId <= static_cast<std::uint32_t>(INT_MAX)) {
      if (auto id = plat::processIdentity(static_cast<pid_t>(processId))) {
        c.identified = true;
        c.pid = id->pid;
        c.startTime = id->startTime;
      }
    }
    try {
      clients_.emplace(processId, c);
    } catch (const std::bad_alloc&) {
      logTable(kLogWarn, "RegisterClient: failed to allocate memory!");
      return STATUS_FAILED;
    }
    // Taken under the lock, so the number logged below belongs to this registration even if
    // another one follows at once.
    count = registered_.fetch_add(1) + 1;
    logTable(kLogInfo, withPid("RegisterClient: client with PID ", processId, " is now registered!"));
  }
  logTable(kLogInfo, "RegisterClient: registered client count now " + std::to_string(count) + "\n");
  return STATUS_OK;
}

_KYStatus ClientTable::unregisterClient(std::uint32_t processId) {
  std::int32_t count = 0;
  {
    std::lock_guard guard(clientLock_);
    auto it = clients_.find(processId);
    if (it == clients_.end()) {
      logTable(kLogWarn, withPid("UnregisterClient: client with PID ", processId, " is not registered!"));
      return STATUS_FAILED;
    }
    // Read before the erase, which ends the iterator's life.
    const bool wasActive = it->second.active != 0;
    clients_.erase(it);
    count = registered_.fetch_sub(1) - 1;
    logTable(kLogInfo, withPid("UnregisterClient: client with PID ", processId, " is now unregistered!"));
    if (wasActive) {
      logTable(kLogError, "UnregisterClient: Client was active during the call to Unregister!!!");
      // fetch_sub answers the old value, hence the extra minus one: from 1 it gives 0 and the
      // modules are told, from 2 it gives 1 and they are not.
      const std::int32_t now = active_.fetch_sub(1) - 1;
      if (now < 0) {
        active_.fetch_add(1);
        logTable(kLogError, "UnregisterClient: Reached a negative active_client_count!!!");
      } else if (now == 0) {
        tellModules(true);
      }
    }
  }
  logTable(kLogInfo, "UnregisterClient: registered client count now " + std::to_string(count));
  return STATUS_OK;
}

_KYStatus ClientTable::clientActive(std::uint32_t processId) {
  std::lock_guard guard(clientLock_);
  auto it = clients_.find(processId);
  if (it == clients_.end()) {
    logTable(kLogWarn, withPid("KYClientActiveImpl: client with PID ", processId, " is not registered!"));
    return STATUS_FAILED;
  }
  // A repeated call is refused, so one client raises the active count by one at most.
  if (it->second.active != 0) {
    logTable(kLogWarn, withPid("KYClientActiveImpl: client with PID ", processId, " is already active!"));
    return STATUS_FAILED;
  }
  it->second.active = 1;
  logTable(kLogInfo, withPid("KYClientActiveImpl: client with PID ", processId, " is now active."));
  // Only the step from 0 to 1 is reported; a second active client makes it 2 and passes silently.
  if (active_.fetch_add(1) + 1 == 1) tellModules(false);
  return STATUS_OK;
}

_KYStatus ClientTable::clientInactive(std::uint32_t processId) {
  std::lock_guard guard(clientLock_);
  auto it = clients_.find(processId);
  if (it == clients_.end()) {
    logTable(kLogWarn, withPid("KYClientActiveImpl: client with PID ", processId, " is not registered!"));
    return STATUS_FAILED;
  }
  if (it->second.active == 0) {
    logTable(kLogWarn, withPid("KYClientActiveImpl: client with PID ", processId, " is already inactive!"));
    return STATUS_FAILED;
  }
  it->second.active = 0;
  logTable(kLogInfo, withPid("KYClientActiveImpl: client with PID ", processId, " is now inactive."));
  const std::int32_t now = active_.fetch_sub(1) - 1;
  if (now < 0) {
    // Takes the decrement back so the count does not stay below zero.
    active_.fetch_add(1);
    logTable(kLogError, "Reached a negative active_client_count!!!");
  } else if (now == 0) {
    tellModules(true);
  }
  return STATUS_OK;
}

// Adjusts both counts but does not tell the modules. endRound does that once after its loop, so
// dropping several active clients gives a single call.
bool ClientTable::removeLocked(std::map<std::uint32_t, Client>::iterator it) {
  const bool wasActive = it->second.active != 0;
  registered_.fetch_sub(1);
  if (wasActive) active_.fetch_sub(1);
  clients_.erase(it);
  return wasActive;
}

void ClientTable::beginRound() {
  std::lock_guard guard(clientLock_);
  for (auto& [pid, c] : clients_) {
    // Marks who takes part in this round. A client that registers before endRound keeps asked
    // false and is not charged with a miss for a record it may not have seen.
    c.asked = true;
    if (c.ack) c.ack->reset();
  }
}

void ClientTable::endRound(bool timedOut) {
  std::lock_guard guard(clientLock_);
  bool activeRemoved = false, removed = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = it->second;
    if (!c.asked) {
      ++it;
      continue;
    }
    c.asked = false;
    // A wait of 0 only polls the event. A client without an event cannot show an acknowledgement,
    // so each timed-out round counts against it.
    if (!timedOut || (c.ack && c.ack->wait(0) == plat::WaitStatus::Signaled)) {
      c.missed = 0;
      ++it;
      continue;
    }
    // With a limit of 3, the first and second misses leave the client in place and the third drops
    // it. One acknowledged round in between starts the count again.
    if (++c.missed < kMaxMissedRounds) {
      ++it;
      continue;
    }
    channelLog(kGroupChannelSetup, kLogWarn,
               withPid("RefreshClientsList: client with PID ", it->first, "") + " missed " +
                   std::to_string(c.missed) + " acknowledgements in a row!  Removing from list!");
    // Left set: the engine clears the events of the clients it asks, so a
    // receiver that finds its event set at a record knows it was dropped
    // (and registers again).
    if (c.ack) c.ack->set();
    // Fetched before the removal; erasing from a std::map invalidates only the iterator to the
    // erased entry.
    const auto next = std::next(it);
    // The call stands left of the || so that it runs for each dropped client; the other way round,
    // it would be skipped once activeRemoved is true.
    activeRemoved = removeLocked(it) || activeRemoved;
    removed = true;
    it = next;
  }
  if (removed) {
    channelLog(kGroupChannelSetup, kLogInfo,
               "RefreshClientsList: registered clients: " + std::to_string(registered_.load()) +
                   ", active clients: " + std::to_string(active_.load()));
    if (activeRemoved && active_.load() == 0) tellModules(true);
  }
}

bool ClientTable::clientAlive(const Client& c) const {
  // Not found at registration: no such process, so nothing to wait for.
  if (!c.identified) return false;
  // Compares the start time as well as the pid, so a new process with a reused pid does not keep
  // the old client listed.
  return plat::isAlive(plat::ProcessIdentity{c.pid, c.startTime});
}

// Checks each client's process directly, whatever its acknowledgements. broadcast calls this after
// a timed-out round, once endRound has released the lock.
void ClientTable::refresh() {
  std::lock_guard guard(clientLock_);
  bool removed = false;
  bool activeRemoved = false;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (clientAlive(it->second)) {
      ++it;
      continue;
    }
    channelLog(kGroupChannelSetup, kLogWarn,
               withPid("RefreshClientsList: client with PID ", it->first, " has terminated!  Removing from list!"));
    registered_.fetch_sub(1);
    if (it->second.active != 0) {
      active_.fetch_sub(1);
      activeRemoved = true;
    }
    it = clients_.erase(it);
    removed = true;
  }
  if (removed) {
    channelLog(kGroupChannelSetup, kLogInfo,
               "RefreshClientsList: registered clients: " + std::to_string(registered_.load()) +
                   ", active clients: " + std::to_string(active_.load()));
    // Only the step to 0 is news to the modules; with no active client
    // removed they were told already.
    if (activeRemoved && active_.load() == 0) tellModules(true);
  }
}

void ClientTable::clear() {
  std::lock_guard guard(clientLock_);
  clients_.clear();
  // The counts are reset under the same lock as the map, so later registrations start again from
  // 1.
  registered_.store(0);
  active_.store(0);
}

bool ClientTable::isRegistered(std::uint32_t processId) {
  std::lock_guard guard(clientLock_);
  return clients_.count(processId) != 0;
}

bool ClientTable::isActive(std::uint32_t processId) {
  std::lock_guard guard(clientLock_);
  auto it = clients_.find(processId);
  return it != clients_.end() && it->second.active != 0;
}

}  // namespace engine::channel
