/*
 * Grants and releases resource locks by pairing each lock table with an owner table, and frees the
 * locks of processes that have ended. A lock call goes to the lock table first and is then listed
 * under its owner; an unlock call runs in the same order. A background thread sleeps, then walks
 * the owner tables and releases whatever ended owners still hold. Callers and that thread share
 * the tables, so a table and its owner table must always be picked as a matching pair. The
 * process-wide manager is built on first request, behind its own mutex.
 */
#include "reservation/resource_lock_manager.h"

#include <boost/thread/mutex.hpp>
#include <stdexcept>

#include "platform/service/process.h"

namespace calvane {
namespace {

// Process id 0 counts as ended, so locks held under owner 0 go at the next scan.
bool processRuns(std::uint32_t pid) {
  return pid != 0 && plat::processIdentity(static_cast<pid_t>(pid)).has_value();
}

boost::mutex gInstanceMutex;  // guards gInstance
std::unique_ptr<ResourceLockManager> gInstance;

}  // namespace

ResourceLockManager::ResourceLockManager(Options options)
    : isAlive_(options.isAlive ? std::move(options.isAlive) : LivenessOracle(&processRuns)),
      scanPeriod_(options.scanPeriod) {
  // Assigned in the body, after every member exists, because the new thread may use the tables and
  // the oracle at once.
  scanThread_ = boost::thread([this] { scanLoop(); });
}

ResourceLockManager::~ResourceLockManager() { stopScanThread(); }

ResourceLockManager* ResourceLockManager::instance() {
  boost::unique_lock<boost::mutex> guard(gInstanceMutex);
  if (!gInstance) {
    try {
      gInstance = std::make_unique<ResourceLockManager>(Options{});
    } catch (...) {
      // gInstance stays null after a failure, so the next call tries again.
      return nullptr;
    }
  }
  return gInstance.get();
}

ResourceLockManager* ResourceLockManager::existingInstance() {
  boost::unique_lock<boost::mutex> guard(gInstanceMutex);
  return gInstance.get();
}

void ResourceLockManager::stopScanThread() {
  // After a join the thread is no longer joinable, so the destructor can follow an explicit stop
  // without harm.
  if (!scanThread_.joinable()) return;
  scanThread_.interrupt();
  scanThread_.join();
}

void ResourceLockManager::scanLoop() {
  try {
    // Sleeping comes first, so with the default period of 5000000 microseconds the first pass
    // starts about five seconds after construction.
    for (;;) {
      // The sleep is the only interruption point; a pass always finishes.
      boost::this_thread::sleep(scanPeriod_);
      // Lives until the end of this turn; an interrupt requested during the pass stays pending and
      // is delivered at the next sleep.
      boost::this_thread::disable_interruption noInterrupt;
      scanOwners();
    }
  } catch (const boost::thread_interrupted&) {
  }
}

void ResourceLockManager::scanOwners() {
  scanTable(msr_, msrOwners_);
  scanTable(mem_, memOwners_);
  scanTable(mmio_, mmioOwners_);
  scanTable(io_, ioOwners_);
  scanTable(zep_, zepOwners_);
  scanTable(pci_, pciOwners_);
  scanTable(misc_, miscOwners_);
  scanTable(miscEnum_, miscEnumOwners_);
}

template <class Table, class Owners>
void ResourceLockManager::scanTable(Table& table, Owners& owners) {
  try {
    // Works on copies of the ids and locks, so no owner table mutex is held while the oracle runs
    // or a lock is released.
    for (const std::uint32_t id : owners.owners()) {
      if (isAlive_(id)) continue;
      const auto locks = owners.locksOf(id);
      // The owner's last lock may have been released since the ids were copied.
      if (!locks) continue;
      for (const auto& lock : *locks) {
        // A lock that cannot be released stays listed and is tried next pass.
        if (table.unlock(lock) == kLockDone) owners.remove(id, lock);
      }
    }
  } catch (...) {
    // Ends this table's pass only; the next table is scanned as usual.
  }
}

LockStatus ResourceLockManager::lockMsr(const MsrKey& key, const Holder& holder) {
  return lockAndRecord(msr_, msrOwners_, holder.owner, KeyedLock<MsrKey>{key, holder});
}
LockStatus ResourceLockManager::unlockMsr(const MsrKey& key, const Holder& holder) {
  return unlockAndForget(msr_, msrOwners_, holder.owner, KeyedLock<MsrKey>{key, holder});
}
LockStatus ResourceLockManager::lockMisc(const MiscKey& key, const Holder& holder) {
  // The key goes through miscKeyOf here and in unlockMisc; both must build it alike or a release
  // would look for a different key.
  return lockAndRecord(misc_, miscOwners_, holder.owner, KeyedLock<MiscKey>{miscKeyOf(key), holder});
}
LockStatus ResourceLockManager::unlockMisc(const MiscKey& key, const Holder& holder) {
  return unlockAndForget(misc_, miscOwners_, holder.owner, KeyedLock<MiscKey>{miscKeyOf(key), holder});
}
LockStatus ResourceLockManager::lockMiscEnum(MiscEnumKey key, const Holder& holder) {
  return lockAndRecord(miscEnum_, miscEnumOwners_, holder.owner, KeyedLock<MiscEnumKey>{key, holder});
}
LockStatus ResourceLockManager::unlockMiscEnum(MiscEnumKey key, const Holder& holder) {
  return unlockAndForget(miscEnum_, miscEnumOwners_, holder.owner, KeyedLock<MiscEnumKey>{key, holder});
}
LockStatus ResourceLockManager::lockRange(RangeTable t, const RangeResource& range) {
  return lockAndRecord(ranges(t), rangeOwners(t), range.Owner(), range);
}
LockStatus ResourceLockManager::unlockRange(RangeTable t, const RangeResource& range) {
  return unlockAndForget(ranges(t), rangeOwners(t), range.Owner(), range);
}
LockStatus ResourceLockManager::lockPci(const PCIResource& range) {
  return lockAndRecord(pci_, pciOwners_, range.Owner(), range);
}
LockStatus ResourceLockManager::unlockPci(const PCIResource& range) {
  return unlockAndForget(pci_, pciOwners_, range.Owner(), range);
}

RangeLockTable<RangeResource>& ResourceLockManager::ranges(RangeTable t) {
  switch (t) {
    case RangeTable::MEM: return mem_;
    case RangeTable::MMIO: return mmio_;
    case RangeTable::IO: return io_;
    case RangeTable::ZEP: return zep_;
  }
  // Reached only by a value outside the enum; lockRange and unlockRange let the exception through
  // to their caller.
  throw std::invalid_argument("range table");
}

const RangeLockTable<RangeResource>& ResourceLockManager::rangeTable(RangeTable t) const {
  // Casting const away is harmless here: ranges() only selects a member, and the result is handed
  // out as const again.
  return const_cast<ResourceLockManager*>(this)->ranges(t);
}

// Must mirror ranges(): with a mismatched pair, the scan would try to release an ended owner's
// locks in the wrong table.
ResourceLockManager::RangeOwners& ResourceLockManager::rangeOwners(RangeTable t) {
  switch (t) {
    case RangeTable::MEM: return memOwners_;
    case RangeTable::MMIO: return mmioOwners_;
    case RangeTable::IO: return ioOwners_;
    case RangeTable::ZEP: return zepOwners_;
  }
  throw std::invalid_argument("range table");
}

std::vector<std::uint32_t> ResourceLockManager::ownersOf(ResourceKind kind) const {
  switch (kind) {
    case ResourceKind::MSR: return msrOwners_.owners();
    case ResourceKind::PCI: return pciOwners_.owners();
    case ResourceKind::MEM: return memOwners_.owners();
    case ResourceKind::MMIO: return mmioOwners_.owners();
    case ResourceKind::IO: return ioOwners_.owners();
    case ResourceKind::ZEP: return zepOwners_.owners();
    case ResourceKind::MISC: return miscOwners_.owners();
    case ResourceKind::MISCEnum: return miscEnumOwners_.owners();
  }
  // An unknown kind yields an empty list, unlike the range selectors, which throw.
  return {};
}

}  // namespace calvane
