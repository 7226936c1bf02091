#pragma once
// The lock manager: the eight lock tables, an owner table beside each, and
// the owner scan thread that releases the locks of ended processes.
//
// Lock order: a lock table's mutex and an owner table's mutex are never
// held together; every operation takes one, releases it, then the other.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "reservation/lock_status.h"
#include "reservation/lock_tables.h"
#include "reservation/owner_table.h"
#include "reservation/range_resource.h"

namespace calvane {

// Grants in the lock table, then lists the lock in the owner table. A lock
// that could not be listed is taken back: no scan would ever free it.
template <class Table, class Owners, class Element>
LockStatus lockAndRecord(Table& table, Owners& owners, std::uint32_t owner, const Element& element) {
  const LockStatus granted = table.lock(element);
  if (granted != kLockDone) return granted;
  const LockStatus recorded = owners.add(owner, element);
  if (recorded != kLockDone) {
    table.unlock(element);
    return recorded;
  }
  return kLockDone;
}

// Releases in the lock table, then forgets the lock in the owner table.
template <class Table, class Owners, class Element>
LockStatus unlockAndForget(Table& table, Owners& owners, std::uint32_t owner, const Element& element) {
  const LockStatus released = table.unlock(element);
  if (released != kLockDone) return released;
  return owners.remove(owner, element);
}

// Answers whether the process of an owner id still runs.
using LivenessOracle = std::function<bool(std::uint32_t pid)>;

// The range tables that hold plain ranges.
enum class RangeTable { MEM, MMIO, IO, ZEP };

class ResourceLockManager {
 public:
  struct Options {
    LivenessOracle isAlive;  // empty: the platform's process liveness
    boost::posix_time::time_duration scanPeriod = boost::posix_time::microseconds(5000000);
  };

  // Starts the scan thread as its last step; throws when it cannot.
  explicit ResourceLockManager(Options options);
  ~ResourceLockManager();
  ResourceLockManager(const ResourceLockManager&) = delete;
  ResourceLockManager& operator=(const ResourceLockManager&) = delete;

  // The process-wide manager, created on first use; null when it could not
  // be created (its scan thread did not start).
  static ResourceLockManager* instance();
  // The process-wide manager if it was created, without creating it.
  static ResourceLockManager* existingInstance();

  // Interrupts the scan thread (at its sleep; a pass in progress finishes)
  // and waits for it to end. The tables stay usable.
  void stopScanThread();

  // Each grants or releases in the lock table, then records or forgets the
  // lock in the owner table.
  LockStatus lockMsr(const MsrKey& key, const Holder& holder);
  LockStatus unlockMsr(const MsrKey& key, const Holder& holder);
  LockStatus lockMisc(const MiscKey& key, const Holder& holder);
  LockStatus unlockMisc(const MiscKey& key, const Holder& holder);
  LockStatus lockMiscEnum(MiscEnumKey key, const Holder& holder);
  LockStatus unlockMiscEnum(MiscEnumKey key, const Holder& holder);
  LockStatus lockRange(RangeTable table, const RangeResource& range);
  LockStatus unlockRange(RangeTable table, const RangeResource& range);
  LockStatus lockPci(const PCIResource& range);
  LockStatus unlockPci(const PCIResource& range);

  // One pass over every owner table, as the scan thread makes it.
  void scanOwners();

  // Read access for tests and diagnostics.
  const KeyedLockTable<MsrKey>& msrTable() const { return msr_; }
  const KeyedLockTable<MiscKey>& miscTable() const { return misc_; }
  const KeyedLockTable<MiscEnumKey>& miscEnumTable() const { return miscEnum_; }
  const RangeLockTable<RangeResource>& rangeTable(RangeTable t) const;
  const RangeLockTable<PCIResource>& pciTable() const { return pci_; }
  std::vector<std::uint32_t> ownersOf(ResourceKind kind) const;

 private:
  template <class Key>
  using KeyedOwners = OwnerTable<KeyedLock<Key>, ByKey>;
  using RangeOwners = OwnerTable<RangeResource, ByStart>;

  template <class Table, class Owners>
  void scanTable(Table& table, Owners& owners);

  RangeLockTable<RangeResource>& ranges(RangeTable t);
  RangeOwners& rangeOwners(RangeTable t);
  void scanLoop();

  LivenessOracle isAlive_;
  boost::posix_time::time_duration scanPeriod_;

  KeyedLockTable<MsrKey> msr_;
  KeyedLockTable<MiscKey> misc_;
  KeyedLockTable<MiscEnumKey> miscEnum_;
  RangeLockTable<RangeResource> mem_;
  RangeLockTable<RangeResource> mmio_;
  RangeLockTable<PCIResource> pci_;
  RangeLockTable<RangeResource> zep_;
  RangeLockTable<RangeResource> io_;

  KeyedOwners<MsrKey> msrOwners_;
  RangeOwners memOwners_;
  RangeOwners mmioOwners_;
  RangeOwners ioOwners_;
  RangeOwners zepOwners_;
  OwnerTable<PCIResource, ByStart> pciOwners_;
  KeyedOwners<MiscKey> miscOwners_;
  KeyedOwners<MiscEnumKey> miscEnumOwners_;

  // Last member: started after every table exists, joined first.
  boost::thread scanThread_;
};

}  // namespace calvane
