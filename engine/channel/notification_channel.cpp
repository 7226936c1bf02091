#include "engine/channel/notification_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "engine/channel/channel_log.h"
#include "engine/channel/notification_names.h"
#include "platform/ipc/event.h"
#include "platform/ipc/shared_memory.h"

namespace engine::channel {

static_assert(sizeof(_KYNotificationInfo) == 76);
static_assert(sizeof(KYNotificationMemory) == kNotificationMemorySize);
static_assert(offsetof(KYNotificationMemory, info) == 4);

const char* notificationTypeName(std::uint32_t type) {
  switch (type) {
    case PropertyValueChanged: return "PropertyValueChanged";
    case PropertyInfoChanged: return "PropertyInfoChanged";
    case PropertyArrayValueDeleted: return "PropertyArrayValueDeleted";
    case PropertyArrayValueAdded: return "PropertyArrayValueAdded";
    case ProfileAdded: return "ProfileAdded";
    case ProfileDeleted: return "ProfileDeleted";
    case ProfileInfoChanged: return "ProfileInfoChanged";
    case ProfileClassInfoChanged: return "ProfileClassInfoChanged";
    case ActiveProfileChanged: return "ActiveProfileChanged";
    case PowerConditionChanged: return "PowerConditionChanged";
    case UIAdded: return "UIAdded";
    case UIRemoved: return "UIRemoved";
    case PropertyInfoChanged_RORW: return "PropertyInfoChanged_RORW";
    case PropertyInfoChanged_Enum: return "PropertyInfoChanged_Enum";
    case Engine_Shutdown: return "Engine_Shutdown";
    default: return "unknown";
  }
}

// Declared in creation order, so destruction closes them in reverse.
struct NotificationChannel::Objects {
  plat::Event owner;
  plat::SharedMemory memory;
  plat::Event event1;
  plat::Event event2;
  plat::Event completion;
};

namespace {

void logSetup(std::int32_t level, const std::string& text) { channelLog(kGroupChannelSetup, level, text); }

std::string failure(const char* what, plat::ErrorCode rc) {
  return std::string("NotificationMechanismInit: ") + what + " failed with error " + std::to_string(rc);
}

// Creates one of the channel's events, or takes over the one that clients of
// an earlier engine still hold; either way it starts non-signalled.
bool createChannelEvent(const char16_t* name, const char* what, plat::Event& out) {
  plat::ErrorCode rc = 0;
  auto ev = plat::Event::create(name, true, false, plat::ObjectAccess::EngineUsers, rc);
  if (!ev) {
    logSetup(kLogError, failure(what, rc));
    return false;
  }
  if (rc == plat::kErrorAlreadyExists) ev->reset();
  out = std::move(*ev);
  return true;
}

}  // namespace

NotificationChannel::NotificationChannel() = default;

NotificationChannel::~NotificationChannel() {
  if (running()) cleanup();
}

void NotificationChannel::setTimings(ChannelTimings timings) {
  std::lock_guard guard(queueLock_);
  timings_ = timings;
}

ChannelTimings NotificationChannel::timings() const {
  std::lock_guard guard(queueLock_);
  return timings_;
}

bool NotificationChannel::running() const {
  std::lock_guard guard(queueLock_);
  return !workerDone_;
}

bool NotificationChannel::init() {
  std::lock_guard life(lifecycleLock_);
  if (objects_) {
    logSetup(kLogWarn, "NotificationMechanismInit: the notification channel is already open!");
    return false;
  }
  auto obj = std::make_unique<Objects>();
  plat::ErrorCode rc = 0;

  // Only engines hold the owner object, so finding it means a live engine.
  auto owner = plat::Event::create(kNotificationOwnerName, true, false, plat::ObjectAccess::Private, rc);
  if (!owner) {
    logSetup(kLogError, failure("creating the channel owner", rc));
    return false;
  }
  if (rc == plat::kErrorAlreadyExists) {
    logSetup(kLogError, "NotificationMechanismInit: another engine still holds the notification channel!");
    return false;
  }
  obj->owner = std::move(*owner);

  auto memory = plat::SharedMemory::create(kNotificationMemoryName, kNotificationMemorySize,
                                           plat::ObjectAccess::EngineUsers, rc);
  if (!memory) {
    logSetup(kLogError, failure("creating the notification memory", rc));
    return false;
  }
  if (rc == plat::kErrorAlreadyExists) {
    // Clients of an engine that has ended still map it: take it over.
    if (memory->size() < kNotificationMemorySize) {
      logSetup(kLogError, "NotificationMechanismInit: the existing notification memory is too small!");
      return false;
    }
    logSetup(kLogInfo, "NotificationMechanismInit: taking over the notification memory that clients still hold");
  }
  obj->memory = std::move(*memory);
  std::memset(static_cast<char*>(obj->memory.data()) + 4, 0, sizeof(_KYNotificationInfo));
  obj->memory.word32(0).store(0);

  if (!createChannelEvent(kNotificationEvent1Name, "creating Event1", obj->event1) ||
      !createChannelEvent(kNotificationEvent2Name, "creating Event2", obj->event2) ||
      !createChannelEvent(kNotificationCompletionEventName, "creating the completion event", obj->completion)) {
    return false;
  }

  objects_ = std::move(obj);
  {
    std::lock_guard guard(queueLock_);
    wake_ = !queue_.empty();  // records queued before the channel opened
    stop_ = false;
    workerDone_ = false;
  }
  try {
    worker_ = std::thread([this] { workerMain(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard guard(queueLock_);
      workerDone_ = true;
    }
    logSetup(kLogError, std::string("NotificationMechanismInit: cannot start the worker thread: ") + e.what());
    closeObjects();
    return false;
  }
  return true;
}

void NotificationChannel::closeObjects() {
  if (!objects_) return;
  objects_->event2 = plat::Event();
  objects_->event1 = plat::Event();
  objects_->completion = plat::Event();
  objects_->memory = plat::SharedMemory();
  objects_.reset();
}

bool NotificationChannel::cleanup() {
  std::lock_guard life(lifecycleLock_);
  logSetup(kLogInfo, "NotificationMechanismCleanup()");
  if (worker_.joinable()) {
    bool ended = false;
    {
      std::unique_lock lk(queueLock_);
      stop_ = true;
      wake_ = true;
      wakeCv_.notify_all();
      ended = doneCv_.wait_for(lk, std::chrono::milliseconds(timings_.workerJoinWaitMs),
                               [this] { return workerDone_; });
    }
    if (!ended) logSetup(kLogInfo, "NotificationMechanismCleanup: TIMEOUT! NotificationsWorkerThread still running!");
    // The worker uses the shared objects and the client table until its
    // broadcast is over, so nothing is released before it has ended.
    worker_.join();
    logSetup(kLogInfo, "hNotificationsWorkerThread terminated");
  }
  closeObjects();
  {
    std::lock_guard guard(queueLock_);
    queue_.clear();  // never broadcast once the worker has ended
  }
  clients_.clear();
  return true;
}

int NotificationChannel::push(const _KYNotificationInfo* record) {
  if (record == nullptr) {
    channelLog(kGroupBroadcast, kLogWarn, "PushNotification: no record given!");
    return STATUS_INVALID_ARG;
  }
  {
    std::lock_guard guard(queueLock_);
    if (queue_.size() >= kMaxQueuedNotifications) {
      // The oldest record that is not Engine_Shutdown goes, so a shutdown is
      // never lost; a queue of shutdowns only drops the new record instead.
      auto victim = std::find_if(queue_.begin(), queue_.end(),
                                 [](const _KYNotificationInfo& r) { return r.notificationType != Engine_Shutdown; });
      if (!queueFull_)
        channelLog(kGroupBroadcast, kLogWarn,
                   "PushNotification: the queue holds " + std::to_string(queue_.size()) +
                       " records; dropping the oldest until the clients catch up");
      queueFull_ = true;
      if (victim != queue_.end()) {
        queue_.erase(victim);
      } else if (record->notificationType != Engine_Shutdown) {
        return STATUS_OK;
      }
    } else if (queue_.size() < kMaxQueuedNotifications / 2) {
      queueFull_ = false;
    }
    try {
      queue_.push_back(*record);
    } catch (const std::bad_alloc&) {
      channelLog(kGroupBroadcast, kLogError, "PushNotification: failed to allocate memory!");
      return STATUS_FAILED;
    }
    wake_ = true;
  }
  wakeCv_.notify_one();
  return STATUS_OK;
}

int NotificationChannel::queueEngineShutdown() {
  _KYNotificationInfo shutdown{};
  shutdown.notificationType = Engine_Shutdown;
  {
    std::lock_guard guard(queueLock_);
    queue_.clear();
    queue_.push_back(shutdown);
    wake_ = true;
  }
  wakeCv_.notify_one();
  return STATUS_OK;
}

std::size_t NotificationChannel::queuedCount() {
  std::lock_guard guard(queueLock_);
  return queue_.size();
}

int NotificationChannel::broadcast(const _KYNotificationInfo* record) {
  if (record == nullptr) return STATUS_INVALID_ARG;
  Objects* o = objects_.get();
  if (o == nullptr) return STATUS_FAILED;

  std::int32_t registered = clients_.registeredCount();
  // Receivers that listen without being counted (one dropped for missed
  // acknowledgements that has not registered again) must still hear of the
  // shutdown: the round counts the receivers waiting now.
  if (registered <= 0 && record->notificationType == Engine_Shutdown)
    registered = static_cast<std::int32_t>(o->event1.waiterCount());
  if (registered <= 0) {
    channelLog(kGroupBroadcast, kLogInfo,
               std::string("[BroadcastNotificationToClients] Dropped ") + notificationTypeName(record->notificationType));
    return STATUS_OK;
  }
  std::memcpy(static_cast<char*>(o->memory.data()) + 4, record, sizeof(_KYNotificationInfo));
  auto pending = o->memory.word32(0);
  pending.store(static_cast<std::uint32_t>(registered));

  clients_.beginRound();
  o->completion.reset();
  o->event2.reset();
  // The receivers waiting now; a crashed one may stay counted, in this
  // figure and in the one the round's end compares with it.
  const std::uint32_t waitingBefore = o->event1.waiterCount();
  o->event1.set();

  const ChannelTimings limits = timings();
  const bool timedOut = o->completion.wait(limits.broadcastTimeoutMs) != plat::WaitStatus::Signaled;
  clients_.endRound(timedOut);
  if (timedOut) {
    // A late acknowledgement of an earlier round can take the count past
    // zero; report within 0..registered.
    std::int64_t heard = static_cast<std::int64_t>(registered) - static_cast<std::int32_t>(pending.load());
    if (heard < 0) heard = 0;
    if (heard > registered) heard = registered;
    channelLog(kGroupBroadcast, kLogWarn,
               "[BroadcastNotificationToClients] Timeout( " + std::to_string(limits.broadcastTimeoutMs / 1000) +
                   "s ): Heard from " + std::to_string(heard) + " out of " + std::to_string(registered) +
                   " known clients");
    clients_.refresh();
  }

  o->event1.reset();
  o->event2.set();
  pending.store(0);

  // A client acknowledges before it starts waiting for Event2. Were the next
  // round to reset Event2 before such a client got there, it would wait
  // through that whole round and miss its record; so the round ends only when
  // the receivers are back waiting for Event1 (bounded: a hung or ending
  // receiver does not come back).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.clientReturnWaitMs);
  while (o->event1.waiterCount() < waitingBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return STATUS_OK;
}

void NotificationChannel::workerMain() {
  std::unique_lock lk(queueLock_);
  for (;;) {
    wakeCv_.wait(lk, [this] { return wake_; });
    wake_ = false;
    if (stop_) break;
    while (!queue_.empty()) {
      _KYNotificationInfo record = queue_.front();
      queue_.pop_front();
      lk.unlock();
      try {
        broadcast(&record);
      } catch (const std::exception& e) {
        channelLog(kGroupBroadcast, kLogError, std::string("NotificationsWorkerThread: broadcast failed: ") + e.what());
      }
      lk.lock();
    }
  }
  workerDone_ = true;
  doneCv_.notify_all();
}

}  // namespace engine::channel
