// The simulated session table: SQLite under root/sessions.
#include "platform/power/session.h"

#include <mutex>
#include <set>

#include "platform/core/known_folders.h"
#include "platform/core/root.h"
#include "platform/core/text.h"
#include "platform/power/event_channel.h"
#include "platform/power/store_db.h"

namespace plat::session {

using namespace power_detail;

namespace {

// change() broadcasts on this topic and SessionSubscriber listens on it, so both must use the same
// name.
const std::string kTopic = "session-events";

std::filesystem::path sessionDir() { return systemRoot() / "sessions"; }
std::filesystem::path sessionDb() { return sessionDir() / "store.db"; }

std::mutex gReadyMutex;             // guards gReadyRoots
std::set<std::string> gReadyRoots;  // roots whose table this process has seen made

// Makes the table and its first row once per root. The set is checked without holding gReadyMutex
// through the database work, so two threads may both get past it; IF NOT EXISTS and the 'seeded'
// mark then leave the second with nothing to do. A failure is not remembered, and the next call
// tries again.
ErrorCode ensureTable() {
  std::string root = systemRoot().string();
  {
    std::lock_guard lk(gReadyMutex);
    if (gReadyRoots.count(root)) return kErrorSuccess;
  }
  StoreLock lock(sessionDir());
  if (!lock.ok()) return kErrorAccessDenied;
  Db db(sessionDb());
  if (!db.ok()) return kErrorStoreUnreadable;
  if (!db.exec("CREATE TABLE IF NOT EXISTS sessions(id INTEGER PRIMARY KEY, name TEXT NOT NULL, state INTEGER NOT "
               "NULL, user TEXT NOT NULL, locked INTEGER NOT NULL, console INTEGER NOT NULL);"
               "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);"))
    return kErrorStoreUnreadable;
  ErrorCode rc = inTransaction(db, [&]() -> ErrorCode {
    // The mark, not the presence of session 1, decides whether to seed. Session 1 can be deleted
    // by a logoff after it has left the console, and it must not come back on the next start.
    Statement seeded(db, "SELECT 1 FROM meta WHERE key = 'seeded'");
    if (seeded.step()) return kErrorSuccess;
    Statement ins(db, "INSERT INTO sessions(id, name, state, user, locked, console) VALUES(1, 'Console', 0, ?, 0, 1)");
    ins.bind(1, currentUserName());
    ins.step();
    Statement mark(db, "INSERT INTO meta(key, value) VALUES('seeded', '1')");
    mark.step();
    return ins.failed() || mark.failed() ? kErrorStoreBusy : kErrorSuccess;
  });
  if (rc) return rc;
  std::lock_guard lk(gReadyMutex);
  gReadyRoots.insert(root);
  return kErrorSuccess;
}

// Reads columns by position, so every SELECT passed here must list id, name, state, user, locked,
// console in that order.
SessionInfo rowToInfo(Statement& st) {
  SessionInfo s;
  s.id = static_cast<std::uint32_t>(st.integer(0));
  s.name = toUtf16(st.text(1));
  s.state = static_cast<State>(st.integer(2));
  s.user = toUtf16(st.text(3));
  s.locked = st.integer(4) != 0;
  s.console = st.integer(5) != 0;
  return s;
}

// Runs one change on session `id` under the table lock; `change` edits the
// row and answers the events to send (none when nothing changed).
ErrorCode change(std::uint32_t id, bool createMissing,
                 const std::function<ErrorCode(SessionInfo&, std::vector<std::uint32_t>&)>& edit) {
  // Comes before the lock below because ensureTable() takes and releases the same store lock
  // itself.
  if (ErrorCode rc = ensureTable()) return rc;
  // Held until the function returns, so the events go out in the same order as the changes they
  // report, across processes too.
  StoreLock lock(sessionDir());
  if (!lock.ok()) return kErrorStoreBusy;
  Db& db = threadConnection(sessionDb());
  std::vector<std::uint32_t> events;
  ErrorCode rc = inTransaction(db, [&]() -> ErrorCode {
    SessionInfo info;
    bool exists = false;
    {
      Statement st(db, "SELECT id, name, state, user, locked, console FROM sessions WHERE id = ?");
      st.bind(1, std::int64_t{id});
      if (st.step()) {
        info = rowToInfo(st);
        exists = true;
      }
    }
    if (!exists) {
      if (!createMissing) return kErrorFileNotFound;
      // A new session starts off the console and disconnected; id 5 is named "RDP-Tcp#5".
      // logonSession() relies on the Disconnected state to send a connect event first.
      info.id = id;
      info.name = u"RDP-Tcp#" + toUtf16(std::to_string(id));
      info.state = State::Disconnected;
    }
    if (ErrorCode e = edit(info, events)) return e;
    // An edit asks for the row to be deleted by setting info.id to kNoSession. The statement binds
    // the caller's id, since info.id no longer names the row.
    if (info.id == kNoSession) {
      Statement del(db, "DELETE FROM sessions WHERE id = ?");
      del.bind(1, std::int64_t{id});
      del.step();
      return del.failed() ? kErrorStoreBusy : kErrorSuccess;
    }
    if (info.console) {
      // One session at most holds the console.
      Statement off(db, "UPDATE sessions SET console = 0 WHERE id <> ?");
      off.bind(1, std::int64_t{id});
      off.step();
    }
    // Covers both a new and an existing row. REPLACE drops the old row, so all six columns have to
    // be written, including those the edit left alone.
    Statement up(db, "INSERT OR REPLACE INTO sessions(id, name, state, user, locked, console) VALUES(?,?,?,?,?,?)");
    up.bind(1, std::int64_t{id}).bind(2, toUtf8(info.name)).bind(3, static_cast<std::int64_t>(info.state));
    up.bind(4, toUtf8(info.user)).bind(5, std::int64_t{info.locked}).bind(6, std::int64_t{info.console});
    up.step();
    return up.failed() ? kErrorStoreBusy : kErrorSuccess;
  });
  if (rc) return rc;
  // Reached only when the transaction reported success, so a failed change is never announced. An
  // edit that found nothing to do leaves the list empty.
  for (std::uint32_t e : events) {
    ChannelMessage m;
    m.magic = kChannelMagic;
    m.eventType = e;
    m.sessionId = id;
    broadcast(kTopic, m);
  }
  return kErrorSuccess;
}

}  // namespace

// Answers kNoSession both when no row holds the console and when the table cannot be set up;
// callers cannot tell the two apart.
std::uint32_t activeConsoleSessionId() {
  if (ensureTable()) return kNoSession;
  Db& db = threadConnection(sessionDb());
  Statement st(db, "SELECT id FROM sessions WHERE console = 1 LIMIT 1");
  return st.step() ? static_cast<std::uint32_t>(st.integer(0)) : kNoSession;
}

// The output is cleared first, so a setup failure leaves it empty. If a read fails part way, the
// rows read before it stay in the list beside the error.
ErrorCode enumerateSessions(std::vector<SessionInfo>& sessions) {
  sessions.clear();
  if (ErrorCode rc = ensureTable()) return rc;
  Db& db = threadConnection(sessionDb());
  Statement st(db, "SELECT id, name, state, user, locked, console FROM sessions ORDER BY id");
  while (st.step()) sessions.push_back(rowToInfo(st));
  return st.failed() ? kErrorStoreBusy : kErrorSuccess;
}

// `info` is written only on success.
ErrorCode querySession(std::uint32_t id, SessionInfo& info) {
  if (ErrorCode rc = ensureTable()) return rc;
  Db& db = threadConnection(sessionDb());
  Statement st(db, "SELECT id, name, state, user, locked, console FROM sessions WHERE id = ?");
  st.bind(1, std::int64_t{id});
  if (!st.step()) return st.failed() ? kErrorStoreBusy : kErrorFileNotFound;
  info = rowToInfo(st);
  return kErrorSuccess;
}

// The pid is only checked for existence under /proc. Each live process is placed in the console
// session, or in session 1 when none holds the console: with session 3 on the console, any running
// pid gives 3.
ErrorCode processIdToSessionId(std::uint32_t pid, std::uint32_t* sessionId) {
  if (!sessionId) return kErrorInvalidParameter;
  std::error_code ec;
  if (!std::filesystem::exists("/proc/" + std::to_string(pid), ec)) return kErrorInvalidParameter;
  std::uint32_t console = activeConsoleSessionId();
  *sessionId = console == kNoSession ? 1 : console;
  return kErrorSuccess;
}

const char16_t* stateName(State state) {
  switch (state) {
    case State::Active: return u"Active";
    case State::Connected: return u"Connected";
    case State::ConnectQuery: return u"ConnectQuery";
    case State::Shadow: return u"Shadow";
    case State::Disconnected: return u"Disconnected";
    case State::Idle: return u"Idle";
    case State::Listen: return u"Listen";
    case State::Reset: return u"Reset";
    case State::Down: return u"Down";
    case State::Init: return u"Init";
  }
  // Reached for a number outside the enum, which rowToInfo() can produce because it casts the
  // stored integer unchecked.
  return u"Unknown";
}

// The console is not taken from another session. With session 1 on it, connecting 2 becomes a
// remote connect; once 1 is disconnected and has given it up, connecting 2 puts 2 on the console.
ErrorCode connectSession(std::uint32_t id) {
  std::uint32_t console = activeConsoleSessionId();
  if (console != kNoSession && console != id) return remoteConnectSession(id);
  return change(id, false, [](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    if (s.console && s.state == State::Active) return kErrorSuccess;
    s.console = true;
    // Active means a user is logged on; without one the session is only Connected.
    s.state = s.user.empty() ? State::Connected : State::Active;
    ev.push_back(kConsoleConnect);
    return kErrorSuccess;
  });
}

// Also moves a session off the console: its flag is cleared, and no other session receives the
// console in its place.
ErrorCode remoteConnectSession(std::uint32_t id) {
  return change(id, false, [](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    if (!s.console && s.state == State::Active) return kErrorSuccess;
    s.console = false;
    s.state = s.user.empty() ? State::Connected : State::Active;
    ev.push_back(kRemoteConnect);
    return kErrorSuccess;
  });
}

ErrorCode disconnectSession(std::uint32_t id) {
  return change(id, false, [](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    if (s.state == State::Disconnected) return kErrorSuccess;
    // The event depends on the console flag, so it is chosen before the next line clears it. User
    // and lock are kept, and a later connect finds them again.
    ev.push_back(s.console ? kConsoleDisconnect : kRemoteDisconnect);
    s.console = false;
    s.state = State::Disconnected;
    return kErrorSuccess;
  });
}

ErrorCode lockSession(std::uint32_t id) {
  return change(id, false, [](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    // A repeated lock succeeds without a second event.
    if (s.locked) return kErrorSuccess;
    if (s.user.empty()) return kErrorInvalidFunction;  // nothing to lock
    s.locked = true;
    ev.push_back(kSessionLock);
    return kErrorSuccess;
  });
}

ErrorCode unlockSession(std::uint32_t id) {
  return change(id, false, [](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    if (!s.locked) return kErrorSuccess;
    s.locked = false;
    ev.push_back(kSessionUnlock);
    return kErrorSuccess;
  });
}

ErrorCode logonSession(std::uint32_t id, std::u16string_view user) {
  // kNoSession is refused because change() would take it as the request to delete the row. The
  // length limit counts UTF-16 units.
  if (user.empty() || user.size() > 256 || id == kNoSession) return kErrorInvalidParameter;
  return change(id, true, [&](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    // The same user logging on again changes nothing and sends no event; a different user is
    // turned away until the first logs off.
    if (!s.user.empty()) return s.user == user ? kErrorSuccess : kErrorAlreadyExists;
    // Listeners hear the connect before the logon. Logging on to an unknown id 5 creates the
    // session and sends kRemoteConnect, then kSessionLogon.
    if (s.state == State::Disconnected) {
      s.state = State::Active;
      ev.push_back(s.console ? kConsoleConnect : kRemoteConnect);
    }
    s.user = std::u16string(user);
    s.state = State::Active;
    ev.push_back(kSessionLogon);
    return kErrorSuccess;
  });
}

// A console session stays, Connected and without a user. Any other is deleted, including one that
// was on the console until it was disconnected.
ErrorCode logoffSession(std::uint32_t id) {
  return change(id, false, [](SessionInfo& s, std::vector<std::uint32_t>& ev) {
    if (s.user.empty()) return kErrorSuccess;
    s.user.clear();
    s.locked = false;
    ev.push_back(kSessionLogoff);
    if (s.console) {
      s.state = State::Connected;
    } else {
      s.id = kNoSession;  // a remote session ends with its user
    }
    return kErrorSuccess;
  });
}

// The listener's callback uses the handler through a raw Impl pointer, so the handler must outlive
// the listener.
struct SessionSubscriber::Impl {
  SessionHandler handler;
  std::unique_ptr<EventListener> listener;
};

SessionSubscriber::SessionSubscriber(SessionHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

// Drops the listener first, while the handler it calls still exists.
SessionSubscriber::~SessionSubscriber() { impl_->listener.reset(); }

ErrorCode SessionSubscriber::start() {
  if (impl_->listener) return kErrorSuccess;
  if (!impl_->handler) return kErrorInvalidParameter;
  if (ErrorCode rc = ensureTable()) return rc;
  Impl* impl = impl_.get();
  auto l = std::make_unique<EventListener>(kTopic, [impl](const ChannelMessage& m) {
    impl->handler(m.eventType, m.sessionId);
  });
  // The listener is stored only once it has started, so after a failure start() can be called
  // again rather than reporting success at its first check.
  if (ErrorCode rc = l->start()) return rc;
  impl_->listener = std::move(l);
  return kErrorSuccess;
}

}  // namespace plat::session
