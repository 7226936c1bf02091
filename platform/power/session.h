#pragma once
// Sessions of the simulated machine: the console session, the list of
// sessions with their state and user, and session notifications across
// processes. A fresh root has one active console session (id 1) of the
// current user; the tool connects, disconnects, locks and unlocks sessions.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/errors.h"

namespace plat::session {

enum class State : std::uint32_t {
  Active = 0,
  Connected = 1,
  ConnectQuery = 2,
  Shadow = 3,
  Disconnected = 4,
  Idle = 5,
  Listen = 6,
  Reset = 7,
  Down = 8,
  Init = 9,
};

// Session change events, as the handlers receive them.
inline constexpr std::uint32_t kConsoleConnect = 1;
inline constexpr std::uint32_t kConsoleDisconnect = 2;
inline constexpr std::uint32_t kRemoteConnect = 3;
inline constexpr std::uint32_t kRemoteDisconnect = 4;
inline constexpr std::uint32_t kSessionLogon = 5;
inline constexpr std::uint32_t kSessionLogoff = 6;
inline constexpr std::uint32_t kSessionLock = 7;
inline constexpr std::uint32_t kSessionUnlock = 8;
inline constexpr std::uint32_t kSessionRemoteControl = 9;

inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;

struct SessionInfo {
  std::uint32_t id = 0;
  std::u16string name;  // "Console", "RDP-Tcp#<id>"
  State state = State::Active;
  std::u16string user;  // empty when no one is logged on
  bool locked = false;
  bool console = false;
};

// The session attached to the console, kNoSession when none is.
std::uint32_t activeConsoleSessionId();
ErrorCode enumerateSessions(std::vector<SessionInfo>& sessions);
// 2 for an unknown session.
ErrorCode querySession(std::uint32_t id, SessionInfo& info);
// The session a process runs in: this machine runs every process in the
// console session (or session 1 when none is attached).
ErrorCode processIdToSessionId(std::uint32_t pid, std::uint32_t* sessionId);
const char16_t* stateName(State state);

// Changes (the tool's); each notifies subscribers. Unknown sessions answer 2;
// a change that is already in place answers success and notifies nothing.
// Connecting a session that is not the console's is a remote connect.
ErrorCode connectSession(std::uint32_t id);
ErrorCode remoteConnectSession(std::uint32_t id);
ErrorCode disconnectSession(std::uint32_t id);
ErrorCode lockSession(std::uint32_t id);
ErrorCode unlockSession(std::uint32_t id);
// Logs `user` on to session `id` (created when missing, as a remote session).
ErrorCode logonSession(std::uint32_t id, std::u16string_view user);
// Logs the user off; a session other than the console's goes away.
ErrorCode logoffSession(std::uint32_t id);

using SessionHandler = std::function<void(std::uint32_t eventType, std::uint32_t sessionId)>;

// One subscriber for session changes of all sessions; calls come on its own
// thread, in order.
class SessionSubscriber {
 public:
  explicit SessionSubscriber(SessionHandler handler);
  ~SessionSubscriber();
  SessionSubscriber(const SessionSubscriber&) = delete;
  SessionSubscriber& operator=(const SessionSubscriber&) = delete;
  ErrorCode start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::session
