#pragma once
// The engine's registered client processes and their active or inactive
// state. The modules are told of two transitions only: the active count
// going from 0 to 1 (allInactive false) and reaching 0 (allInactive true).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "ky_types.h"
#include "platform/core/critical_section.h"
#include "platform/ipc/event.h"

namespace engine::channel {

// Rounds in a row a client may leave unacknowledged before it is dropped.
inline constexpr std::uint32_t kMaxMissedRounds = 3;

class ClientTable {
 public:
  // Called with the client lock held: it must not wait for another thread
  // that calls into the table.
  using AllClientsInactiveFn = std::function<void(bool allInactive)>;

  ClientTable() = default;
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  void setAllClientsInactiveFn(AllClientsInactiveFn fn);

  _KYStatus registerClient(std::uint32_t processId);
  _KYStatus unregisterClient(std::uint32_t processId);
  _KYStatus clientActive(std::uint32_t processId);
  _KYStatus clientInactive(std::uint32_t processId);
  // Drops clients whose processes have ended.
  void refresh();

  // A broadcast round: beginRound clears every client's acknowledgement
  // event and notes who is asked; endRound (after a round that timed out)
  // counts a miss for each asked client whose event is still clear and drops
  // a client that missed kMaxMissedRounds rounds in a row. A round that ended
  // in time clears every asked client's misses.
  void beginRound();
  void endRound(bool timedOut);
  // Forgets every client without telling the modules (channel shut-down).
  void clear();

  std::int32_t registeredCount() const { return registered_.load(); }
  std::int32_t activeCount() const { return active_.load(); }
  bool isRegistered(std::uint32_t processId);
  bool isActive(std::uint32_t processId);

 private:
  struct Client {
    std::uint32_t processId = 0;
    std::uint32_t active = 0;
    std::shared_ptr<plat::Event> ack;  // null when it could not be made
    bool asked = false;
    std::uint32_t missed = 0;
    // Pid and start time taken at registration, so a later process that
    // got the same pid is not taken for the client; not identified when the
    // process could not be found then.
    bool identified = false;
    std::int32_t pid = 0;
    std::uint64_t startTime = 0;
  };

  void tellModules(bool allInactive);  // client lock held
  // Removes a client and fixes the counts; client lock held. True when it
  // was active.
  bool removeLocked(std::map<std::uint32_t, Client>::iterator it);
  bool clientAlive(const Client& c) const;

  // Guards clients_ and allInactiveFn_; held while the modules are told.
  // Never taken together with the channel's queue lock.
  plat::CriticalSection clientLock_;
  std::map<std::uint32_t, Client> clients_;
  AllClientsInactiveFn allInactiveFn_;
  std::atomic<std::int32_t> registered_{0};
  std::atomic<std::int32_t> active_{0};
};

}  // namespace engine::channel
