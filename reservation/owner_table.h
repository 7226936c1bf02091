#pragma once
// What every owner holds in one lock table, so the locks of an ended
// process can be found and released without walking the lock table.
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "reservation/lock_status.h"
#include "reservation/lock_tables.h"

namespace calvane {

// Order of an owner's keyed locks: by key (one owner holds a key once).
struct ByKey {
  template <class Key>
  bool operator()(const KeyedLock<Key>& a, const KeyedLock<Key>& b) const {
    return a.key < b.key;
  }
};

template <class Element, class Order>
class OwnerTable {
 public:
  LockStatus add(std::uint32_t owner, const Element& lock) {
    try {
      boost::unique_lock<boost::mutex> guard(mutex_);
      owners_[owner].insert(lock);
      return kLockDone;
    } catch (...) {
      return kLockInternalFailure;
    }
  }

  // Drops the owner's entry with its last lock, so an owner is listed only
  // while it holds something here.
  LockStatus remove(std::uint32_t owner, const Element& lock) {
    try {
      boost::unique_lock<boost::mutex> guard(mutex_);
      const auto it = owners_.find(owner);
      if (it == owners_.end()) return kLockDone;
      it->second.erase(lock);
      if (it->second.empty()) owners_.erase(it);
      return kLockDone;
    } catch (...) {
      return kLockInternalFailure;
    }
  }

  std::vector<std::uint32_t> owners() const {
    boost::unique_lock<boost::mutex> guard(mutex_);
    std::vector<std::uint32_t> ids;
    ids.reserve(owners_.size());
    for (const auto& [id, locks] : owners_) ids.push_back(id);
    return ids;
  }

  // A copy of the owner's locks, empty when the owner is not listed.
  std::optional<std::vector<Element>> locksOf(std::uint32_t owner) const {
    boost::unique_lock<boost::mutex> guard(mutex_);
    const auto it = owners_.find(owner);
    if (it == owners_.end()) return std::nullopt;
    return std::vector<Element>(it->second.begin(), it->second.end());
  }

 private:
  mutable boost::mutex mutex_;  // guards owners_
  std::map<std::uint32_t, std::set<Element, Order>> owners_;
};

}  // namespace calvane
