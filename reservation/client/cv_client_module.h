#pragma once
// The reservation client library: how a process reserves hardware resources
// with the reservation service. The owner of every reservation is the
// calling process; a list is locked and unlocked all at once.
//
//   using namespace ResourceManagement;
//   if (!ResourceManager::isInitalized() && ResourceManager::initalizeResourceManager() != 0) ...
//   ResourceLockList list(100);
//   list.append(IOProperty{0xCF8, 4}, LockType::EXCLUSIVE);   // ports 0xCF8..0xCFB
//   if (list.lock() == CV_STATUS::SUCCESS) { ...; list.unlock(); }
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ResourceManagement {

namespace CV_STATUS {
enum ERROR_CODES : std::int32_t {
  SUCCESS = 0,
  // Answers of the service.
  BAD_REQUEST = 2,          // the service could not read the request
  CONFLICT = 3,             // another owner holds it, one of the two exclusively
  ALREADY_HELD = 4,         // this process holds it already
  OVERLAPS_OWN = 5,         // overlaps, without lying inside, a range this process holds
  NOT_HELD = 6,             // this process holds no such lock
  SERVICE_FAILURE = 7,      // the service failed, refused the caller, or could not release all
  // Found by the library itself.
  NOT_INITIALIZED = 100,    // initalizeResourceManager() has not succeeded
  SERVICE_UNAVAILABLE = 101,  // no answer from the service
  UNEXPECTED_ANSWER = 102,  // an answer that is not a status
  LIST_FULL = 103,          // the list holds its capacity of entries
  NOT_IN_LIST = 104,        // remove() of an entry the list does not hold
  ALREADY_IN_LIST = 105,    // append() of an entry the list holds
  INVALID_RESOURCE = 106,   // an empty or reversed range, or one past 0xFFFFFFFF
  LIST_LOCKED = 107,        // the list is locked: unlock it before changing it
};
}  // namespace CV_STATUS

namespace LockType {
enum LOCK_TYPE : std::uint8_t {
  SHARED = 0,
  EXCLUSIVE = 1,
};
}  // namespace LockType

// Device functions first..last of the device-function driver (inclusive).
struct ZEPProperty {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// I/O ports port..port+width-1.
struct IOProperty {
  std::uint32_t port = 0;
  std::uint32_t width = 0;
};

class ResourceManager {
 public:
  static bool isInitalized();
  // Finds the service (its port in the registry) and checks that it answers.
  static CV_STATUS::ERROR_CODES initalizeResourceManager();
};

class ResourceLockList {
 public:
  explicit ResourceLockList(std::size_t capacity);
  // Releases what the list still holds.
  ~ResourceLockList();
  ResourceLockList(const ResourceLockList&) = delete;
  ResourceLockList& operator=(const ResourceLockList&) = delete;

  CV_STATUS::ERROR_CODES append(const ZEPProperty& zep, LockType::LOCK_TYPE type);
  CV_STATUS::ERROR_CODES append(const IOProperty& io, LockType::LOCK_TYPE type);
  CV_STATUS::ERROR_CODES remove(const ZEPProperty& zep);
  CV_STATUS::ERROR_CODES remove(const IOProperty& io);

  // Locks every entry or none. A locked list answers SUCCESS again.
  CV_STATUS::ERROR_CODES lock();
  // Releases every entry; the list is unlocked once the service answered.
  CV_STATUS::ERROR_CODES unlock();

  bool isLocked() const;
  std::size_t size() const;

  // An entry as the protocol carries it: kind number and inclusive range.
  struct Entry {
    std::int32_t kind = 0;
    std::uint8_t lockType = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };

 private:
  CV_STATUS::ERROR_CODES add(const Entry& entry);
  CV_STATUS::ERROR_CODES drop(const Entry& entry);
  CV_STATUS::ERROR_CODES sendList(const char* method) const;

  mutable std::mutex mutex_;  // guards entries_ and locked_
  std::size_t capacity_;
  std::vector<Entry> entries_;
  bool locked_ = false;
};

}  // namespace ResourceManagement
