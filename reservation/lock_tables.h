#pragma once
// The lock tables: keyed tables (MSR, MISC, MISCEnum) where a resource is a
// key with any number of holders, and range tables (MEM, MMIO, IO, ZEP, PCI)
// that keep every granted range in a by-start and a by-end order so each
// check starts at a logarithmic search.
//
// Each table has its own mutex, held from the first search to the last
// change of one operation and never while waiting for anything else.
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reservation/lock_status.h"
#include "reservation/range_resource.h"
#include "reservation/reach_index.h"

namespace calvane {

struct Holder {
  std::uint32_t owner = 0;
  std::uint8_t lockType = 0;
  bool exclusive() const { return (lockType & 1u) != 0; }
};

struct MsrKey {
  std::uint8_t core = 0;
  std::uint32_t msr = 0;
  friend auto operator<=>(const MsrKey&, const MsrKey&) = default;
};

// MISC names compare as unsigned bytes (std::char_traits<char> does), case
// matters; the name ends at its first zero byte.
using MiscKey = std::string;
using MiscEnumKey = std::uint32_t;

inline MiscKey miscKeyOf(std::string name) {
  const auto zero = name.find('\0');
  if (zero != std::string::npos) name.resize(zero);
  return name;
}

// A keyed lock as the owner tables keep it.
template <class Key>
struct KeyedLock {
  Key key{};
  Holder holder;
};

template <class Key>
class KeyedLockTable {
 public:
  using Lock = KeyedLock<Key>;

  LockStatus lock(const Key& key, const Holder& request) {
    try {
      boost::unique_lock<boost::mutex> guard(mutex_);
      const auto [first, last] = holders_.equal_range(key);
      for (auto it = first; it != last; ++it) {
        if (it->second.owner == request.owner) return kLockAlreadyHeld;
        if (it->second.exclusive()) return kLockConflict;
      }
      if (first != last && request.exclusive()) return kLockConflict;
      // The hint at the end of the equal range keeps holders in the order added.
      holders_.emplace_hint(last, key, request);
      return kLockDone;
    } catch (...) {
      return kLockInternalFailure;
    }
  }

  LockStatus unlock(const Key& key, std::uint32_t owner) {
    try {
      boost::unique_lock<boost::mutex> guard(mutex_);
      const auto [first, last] = holders_.equal_range(key);
      for (auto it = first; it != last; ++it) {
        if (it->second.owner == owner) {
          holders_.erase(it);
          return kLockDone;
        }
      }
      return kLockNotHeld;
    } catch (...) {
      return kLockInternalFailure;
    }
  }

  LockStatus lock(const Lock& l) { return lock(l.key, l.holder); }
  LockStatus unlock(const Lock& l) { return unlock(l.key, l.holder.owner); }

  // Holders of one key, in the order they were added.
  std::vector<Holder> holdersOf(const Key& key) const {
    boost::unique_lock<boost::mutex> guard(mutex_);
    std::vector<Holder> out;
    const auto [first, last] = holders_.equal_range(key);
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
  }

  std::size_t size() const {
    boost::unique_lock<boost::mutex> guard(mutex_);
    return holders_.size();
  }

 private:
  mutable boost::mutex mutex_;  // guards holders_
  std::multimap<Key, Holder> holders_;
};

// Orders of a range table; the group (PCI bus, device, function) comes first
// so a search stays within one group.
struct ByStart {
  using is_transparent = void;
  static std::pair<std::uint32_t, std::uint32_t> key(const RangeResource& r) { return {r.group(), r.start()}; }
  static std::pair<std::uint32_t, std::uint32_t> key(const std::pair<std::uint32_t, std::uint32_t>& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};

struct ByEnd {
  using is_transparent = void;
  static std::pair<std::uint32_t, std::uint32_t> key(const RangeResource& r) { return {r.group(), r.end()}; }
  static std::pair<std::uint32_t, std::uint32_t> key(const std::pair<std::uint32_t, std::uint32_t>& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};

template <class Element>
class RangeLockTable {
 public:
  LockStatus lock(const Element& request) {
    try {
      if (request.start() > request.end()) return kLockBadParameters;
      boost::unique_lock<boost::mutex> guard(mutex_);
      const std::uint32_t g = request.group();
      const std::uint32_t s = request.start();
      const std::uint32_t e = request.end();
      const std::uint32_t o = request.Owner();
      const bool exclusive = request.IsExclusive();

      // 1. Locks that contain the request (start <= s, end >= e). The
      //    owner's own answers first. An owner's locks never overlap, nor
      //    does an exclusive lock overlap any other, so in both cases the one
      //    candidate is the last to start at or before s; whether any lock
      //    at all contains the request is the reach index's answer.
      const auto ownKey = [&](const auto& k) { return std::get<0>(k) == o && std::get<1>(k) == g; };
      if (containedBy(own_, std::tuple{o, g, s}, e, ownKey)) return kLockAlreadyHeld;
      if (exclusive ? anyContains(g, s, e)
                    : containedBy(exclusive_, std::pair{g, s}, e, [&](const auto& k) { return k.first == g; })) {
        return kLockConflict;
      }

      // 2. Locks that start inside the request.
      for (auto it = byStart_.lower_bound(std::pair{g, s});
           it != byStart_.end() && it->group() == g && it->start() <= e; ++it) {
        if (const auto d = decide(*it, o, exclusive)) return *d;
      }
      // 3. Locks that end inside the request.
      for (auto it = byEnd_.lower_bound(std::pair{g, s});
           it != byEnd_.end() && it->group() == g && it->end() <= e; ++it) {
        if (const auto d = decide(*it, o, exclusive)) return *d;
      }

      add(request);
      return kLockDone;
    } catch (...) {
      return kLockInternalFailure;
    }
  }

  LockStatus unlock(const Element& request) {
    try {
      boost::unique_lock<boost::mutex> guard(mutex_);
      const std::uint32_t g = request.group();
      const std::uint32_t o = request.Owner();
      for (auto it = byStart_.lower_bound(std::pair{g, request.start()});
           it != byStart_.end() && it->group() == g && it->start() == request.start(); ++it) {
        if (it->Owner() != o) continue;
        if (it->end() != request.end()) return kLockNotHeld;
        const Element held = *it;
        const auto [first, last] = byEnd_.equal_range(std::pair{g, request.end()});
        for (auto e = first; e != last; ++e) {
          if (e->Owner() == o && e->start() == request.start()) {
            byEnd_.erase(e);
            break;
          }
        }
        byStart_.erase(it);
        own_.erase(std::tuple{o, g, held.start()});
        if (held.IsExclusive()) exclusive_.erase(std::pair{g, held.start()});
        const auto reach = reach_.find(g);
        if (reach != reach_.end()) {
          reach->second.erase({held.start(), held.end(), o});
          if (reach->second.empty()) reach_.erase(reach);
        }
        return kLockDone;
      }
      return kLockNotHeld;
    } catch (...) {
      return kLockInternalFailure;
    }
  }

  // Every lock in by-start order.
  std::vector<Element> snapshot() const {
    boost::unique_lock<boost::mutex> guard(mutex_);
    return {byStart_.begin(), byStart_.end()};
  }

  std::size_t size() const {
    boost::unique_lock<boost::mutex> guard(mutex_);
    return byStart_.size();
  }

 private:
  static std::optional<LockStatus> decide(const Element& held, std::uint32_t owner, bool exclusive) {
    if (held.Owner() == owner) return kLockOverlapsOwn;
    if (exclusive || held.IsExclusive()) return kLockConflict;
    return std::nullopt;
  }

  // The last key at or before `key` that `same` accepts, when its end reaches e.
  template <class Map, class Key, class Same>
  static bool containedBy(const Map& map, const Key& key, std::uint32_t e, Same same) {
    auto it = map.upper_bound(key);
    if (it == map.begin()) return false;
    --it;
    return same(it->first) && it->second >= e;
  }

  bool anyContains(std::uint32_t g, std::uint32_t s, std::uint32_t e) const {
    const auto reach = reach_.find(g);
    if (reach == reach_.end()) return false;
    const auto farthest = reach->second.reachFrom(s);
    return farthest && *farthest >= e;
  }

  // Enters a granted lock in every order; all or none.
  void add(const Element& r) {
    const std::uint32_t g = r.group();
    const auto placed = byStart_.insert(r);
    auto placedEnd = byEnd_.end();
    bool ownPlaced = false, exclusivePlaced = false;
    try {
      placedEnd = byEnd_.insert(r);
      own_.emplace(std::tuple{r.Owner(), g, r.start()}, r.end());
      ownPlaced = true;
      if (r.IsExclusive()) {
        exclusive_.emplace(std::pair{g, r.start()}, r.end());
        exclusivePlaced = true;
      }
      reach_[g].insert({r.start(), r.end(), r.Owner()});
    } catch (...) {
      if (exclusivePlaced) exclusive_.erase(std::pair{g, r.start()});
      if (ownPlaced) own_.erase(std::tuple{r.Owner(), g, r.start()});
      if (placedEnd != byEnd_.end()) byEnd_.erase(placedEnd);
      byStart_.erase(placed);
      throw;
    }
  }

  // Guards the orders and indexes below, which all hold the same locks.
  mutable boost::mutex mutex_;
  std::multiset<Element, ByStart> byStart_;
  std::multiset<Element, ByEnd> byEnd_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t> own_;  // (owner, group, start) -> end
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> exclusive_;           // (group, start) -> end
  std::map<std::uint32_t, ReachIndex> reach_;                                             // per group
};

}  // namespace calvane
