/*
 * Decodes XML-RPC reservation calls and passes them to the lock manager. execute() runs the call()
 * of the concrete method and turns its status into the integer result. Calls for one resource go
 * through single(), batch calls walk pairs of kind number and entry array; both read the owner
 * from params[0], have it accepted, and then use apply() to decode an entry and lock or unlock it.
 * releaseList() serves both the batch unlock and the undoing of a batch lock that failed partway.
 */
#include "reservation/methods.h"

#include <optional>

namespace XMLRPCInterface {
namespace {

using calvane::LockStatus;
using calvane::ResourceKind;
using XmlRpc::XmlRpcValue;

// An integer as a field of the given width, read signed or unsigned (an
// address above 0x7FFFFFFF comes as a negative <i4>). A value that does not
// fit, such as an <i8> beyond 32 bits or 256 for a byte, is unreadable:
// cutting it would reserve some other resource.
std::optional<std::uint32_t> readField(const XmlRpcValue& v, int bits) {
  if (v.getType() != XmlRpcValue::TypeInt) return std::nullopt;
  const std::int64_t n = v.asInt64();
  // For 8 bits the accepted values are -128 to 255, so -1 becomes 0xFF and 256 is refused. The
  // upper bound is also the mask that cuts the sign extension off a negative number.
  const std::int64_t lowest = -(std::int64_t{1} << (bits - 1));
  const std::int64_t highest = (std::int64_t{1} << bits) - 1;
  if (n < lowest || n > highest) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & static_cast<std::uint64_t>(highest));
}

std::optional<std::uint32_t> readU32(const XmlRpcValue& v) { return readField(v, 32); }

std::optional<std::uint8_t> readU8(const XmlRpcValue& v) {
  const auto n = readField(v, 8);
  if (!n) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

// Number of fields of one entry of a kind (lock type included).
int fieldCount(ResourceKind kind) {
  // PCI has lock type, bus, device, function, start and end; MISC has lock type and name. The
  // other kinds have a lock type and two more fields.
  switch (kind) {
    case ResourceKind::PCI: return 6;
    case ResourceKind::MISC: return 2;
    default: return 3;
  }
}

std::optional<ResourceKind> kindOf(const XmlRpcValue& v) {
  const auto n = readU32(v);
  // 7 is the highest ResourceKind. A negative number is refused too, since readU32() turns -1 into
  // 0xFFFFFFFF.
  if (!n || *n > 7) return std::nullopt;
  return static_cast<ResourceKind>(*n);
}

}  // namespace

// The result is an integer status in every case: an exception from call() is caught here and
// answered as kLockInternalFailure.
void ReservationMethod::execute(XmlRpcValue& params, XmlRpcValue& result) {
  LockStatus status = calvane::kLockInternalFailure;
  try {
    status = call(params);
  } catch (...) {
    status = calvane::kLockInternalFailure;
  }
  result = XmlRpcValue(static_cast<int>(status));
}

// The context's manager function, when set, takes precedence over the shared instance. The result
// may be null, which apply() tests before each use.
calvane::ResourceLockManager* ReservationMethod::manager() const {
  return context_.manager ? context_.manager() : calvane::ResourceLockManager::instance();
}

// An owner is refused only when the context supplies a check and that check says no. The callers
// answer a refusal with kLockInternalFailure before any lock is touched.
bool ReservationMethod::ownerAccepted(std::uint32_t owner) const {
  if (!context_.ownerIsCaller || context_.ownerIsCaller(owner)) return true;
  if (context_.log) {
    context_.log("refused " + name_ + ": process " + std::to_string(owner) +
                 " does not hold the connection the request came on");
  }
  return false;
}

// Handles one entry, whose lock type sits at index `first`: 1 when the fields follow the owner in
// the parameters, 0 inside a batch entry. Fields beyond the needed number are ignored here;
// single() is stricter and compares the exact count.
LockStatus ReservationMethod::apply(ResourceKind kind, bool lock, std::uint32_t owner, const XmlRpcValue& fields,
                                    int first) {
  if (fields.getType() != XmlRpcValue::TypeArray || fields.size() < first + fieldCount(kind)) {
    return calvane::kLockBadParameters;
  }
  const auto lockType = readU8(fields[first]);
  if (!lockType) return calvane::kLockBadParameters;
  // A missing manager is reported only after the fields have been read, so an unreadable request
  // gets kLockBadParameters either way.
  calvane::ResourceLockManager* m = manager();
  const calvane::Holder holder{owner, *lockType};
  switch (kind) {
    case ResourceKind::MSR: {
      // The register number comes before the core in the request, while MsrKey takes the core
      // first.
      const auto msr = readU32(fields[first + 1]);
      const auto core = readU8(fields[first + 2]);
      if (!msr || !core) return calvane::kLockBadParameters;
      if (m == nullptr) return calvane::kLockInternalFailure;
      const calvane::MsrKey key{*core, *msr};
      return lock ? m->lockMsr(key, holder) : m->unlockMsr(key, holder);
    }
    case ResourceKind::PCI: {
      const auto bus = readU8(fields[first + 1]);
      const auto device = readU8(fields[first + 2]);
      const auto function = readU8(fields[first + 3]);
      const auto start = readU32(fields[first + 4]);
      const auto end = readU32(fields[first + 5]);
      // The order of the tests matters: start and end may be compared only once both are known to
      // hold a value. Equal bounds are accepted, as both ends belong to the range.
      if (!bus || !device || !function || !start || !end || *start > *end) return calvane::kLockBadParameters;
      if (m == nullptr) return calvane::kLockInternalFailure;
      const calvane::PCIResource range(*bus, *device, *function, *start, *end, owner, *lockType);
      return lock ? m->lockPci(range) : m->unlockPci(range);
    }
    case ResourceKind::MEM:
    case ResourceKind::MMIO:
    case ResourceKind::IO:
    case ResourceKind::ZEP: {
      // These four kinds share one layout, lock type, start and inclusive end, and differ only in
      // the table they go to. Ports 0xCF8 to 0xCFB arrive as start 0xCF8 and end 0xCFB, not as a
      // port and a width.
      const auto start = readU32(fields[first + 1]);
      const auto end = readU32(fields[first + 2]);
      if (!start || !end || *start > *end) return calvane::kLockBadParameters;
      if (m == nullptr) return calvane::kLockInternalFailure;
      const calvane::RangeTable table = kind == ResourceKind::MEM    ? calvane::RangeTable::MEM
                                        : kind == ResourceKind::MMIO ? calvane::RangeTable::MMIO
                                        : kind == ResourceKind::IO   ? calvane::RangeTable::IO
                                                                     : calvane::RangeTable::ZEP;
      const calvane::RangeResource range(*start, *end, owner, *lockType);
      return lock ? m->lockRange(table, range) : m->unlockRange(table, range);
    }
    case ResourceKind::MISC: {
      const XmlRpcValue& name = fields[first + 1];
      if (name.getType() != XmlRpcValue::TypeString) return calvane::kLockBadParameters;
      if (m == nullptr) return calvane::kLockInternalFailure;
      const std::string& key = name;
      return lock ? m->lockMisc(key, holder) : m->unlockMisc(key, holder);
    }
    case ResourceKind::MISCEnum: {
      // Field first + 1 is not read.
      const auto value = readU32(fields[first + 2]);
      if (!value) return calvane::kLockBadParameters;
      if (m == nullptr) return calvane::kLockInternalFailure;
      return lock ? m->lockMiscEnum(*value, holder) : m->unlockMiscEnum(*value, holder);
    }
  }
  // Reached only by a kind without a case above; kindOf() lets no such number through.
  return calvane::kLockBadParameters;
}

// `count` includes the owner, so it is one more than the fields of the kind: 4 for a range, 7 for
// PCI. The fields therefore begin at index 1.
LockStatus ReservationMethod::single(ResourceKind kind, bool lock, int count, const XmlRpcValue& params) {
  if (params.size() != count) return calvane::kLockBadParameters;
  const auto owner = readU32(params[0]);
  if (!owner) return calvane::kLockBadParameters;
  if (!ownerAccepted(*owner)) return calvane::kLockInternalFailure;
  return apply(kind, lock, *owner, params, 1);
}

// Releases the entries of a batch in the order given and carries on past failures, so one bad
// entry does not keep the rest locked. `stopAt` holds the parameter index of a kind number and an
// entry index, the first place not to release; null releases everything. The answer is kLockDone
// only if no release failed and no pair was unreadable.
LockStatus ReservationMethod::releaseList(const XmlRpcValue& params, std::uint32_t owner,
                                          const std::pair<int, int>* stopAt) {
  bool allReleased = true;
  for (int pair = 1; pair + 1 < params.size(); pair += 2) {
    if (stopAt != nullptr && pair > stopAt->first) break;
    const auto kind = kindOf(params[pair]);
    if (!kind) {
      // An integer that names no kind does not spoil the result, because LockList skips such a
      // pair as well and reserves nothing for it. A kind that is not an integer does.
      if (params[pair].getType() != XmlRpcValue::TypeInt) allReleased = false;
      continue;  // a kind number outside 0..7 is skipped
    }
    const XmlRpcValue& entries = params[pair + 1];
    if (entries.getType() != XmlRpcValue::TypeArray) {
      allReleased = false;
      continue;
    }
    for (int i = 0; i < entries.size(); ++i) {
      // With stopAt {3, 2} the entries in params[2] are all released, then entries 0 and 1 of
      // params[4]. The failed entry itself must stay out: it may have failed because the owner
      // held that lock before the batch.
      if (stopAt != nullptr && pair == stopAt->first && i >= stopAt->second) break;
      if (apply(*kind, false, owner, entries[i], 0) != calvane::kLockDone) allReleased = false;
    }
  }
  return allReleased ? calvane::kLockDone : calvane::kLockInternalFailure;
}

// Defines the constructor of each method class, tying it to the name under which clients call it.
// Changing a string here breaks the clients that use it.
#define CALVANE_METHOD(Class, wireName) \
  Class::Class(XmlRpc::XmlRpcServer* server, MethodContext context) \
      : ReservationMethod(wireName, server, std::move(context)) {}

CALVANE_METHOD(LockZEP, "ZEP.Lock")
CALVANE_METHOD(UnlockZEP, "ZEP.Unlock")
CALVANE_METHOD(LockIO, "IO.Lock")
CALVANE_METHOD(UnlockIO, "IO.Unlock")
CALVANE_METHOD(LockMEM, "MEM.Lock")
CALVANE_METHOD(UnlockMEM, "MEM.Unlock")
CALVANE_METHOD(LockMMIO, "MMIO.Lock")
CALVANE_METHOD(UnlockMMIO, "MMIO.Unlock")
CALVANE_METHOD(LockMSR, "MSR.Lock")
CALVANE_METHOD(UnlockMSR, "MSR.Unlock")
CALVANE_METHOD(LockPCI, "PCI.Lock")
CALVANE_METHOD(UnlockPCI, "PCI.Unlock")
CALVANE_METHOD(LockMISC, "MISC.Lock")
CALVANE_METHOD(UnlockMISC, "MISC.Unlock")
CALVANE_METHOD(LockMISC_Enum, "MISCEnum.Lock")
CALVANE_METHOD(UnlockMISC_Enum, "MISCEnum.Unlock")
CALVANE_METHOD(LockList, "ResourceList.Lock")
CALVANE_METHOD(UnlockList, "ResourceList.Unlock")
CALVANE_METHOD(CVInitialize, "CV.Init")
#undef CALVANE_METHOD

LockStatus LockZEP::call(const XmlRpcValue& p) { return single(ResourceKind::ZEP, true, 4, p); }
LockStatus UnlockZEP::call(const XmlRpcValue& p) { return single(ResourceKind::ZEP, false, 4, p); }
LockStatus LockIO::call(const XmlRpcValue& p) { return single(ResourceKind::IO, true, 4, p); }
LockStatus UnlockIO::call(const XmlRpcValue& p) { return single(ResourceKind::IO, false, 4, p); }
LockStatus LockMEM::call(const XmlRpcValue& p) { return single(ResourceKind::MEM, true, 4, p); }
LockStatus UnlockMEM::call(const XmlRpcValue& p) { return single(ResourceKind::MEM, false, 4, p); }
LockStatus LockMMIO::call(const XmlRpcValue& p) { return single(ResourceKind::MMIO, true, 4, p); }
LockStatus UnlockMMIO::call(const XmlRpcValue& p) { return single(ResourceKind::MMIO, false, 4, p); }
// Parameters are owner, lock type, register number and core.
LockStatus LockMSR::call(const XmlRpcValue& p) { return single(ResourceKind::MSR, true, 4, p); }
LockStatus UnlockMSR::call(const XmlRpcValue& p) { return single(ResourceKind::MSR, false, 4, p); }
// Seven parameters: the owner and the six PCI fields.
LockStatus LockPCI::call(const XmlRpcValue& p) { return single(ResourceKind::PCI, true, 7, p); }
LockStatus UnlockPCI::call(const XmlRpcValue& p) { return single(ResourceKind::PCI, false, 7, p); }
// Four parameters are required although apply() reads only the lock type and the name; the last
// one is not looked at. A MISC entry in a batch can do without it.
LockStatus LockMISC::call(const XmlRpcValue& p) { return single(ResourceKind::MISC, true, 4, p); }
LockStatus UnlockMISC::call(const XmlRpcValue& p) { return single(ResourceKind::MISC, false, 4, p); }
// The value is the fourth parameter, params[3]; the third must be present but is not read.
LockStatus LockMISC_Enum::call(const XmlRpcValue& p) { return single(ResourceKind::MISCEnum, true, 4, p); }
LockStatus UnlockMISC_Enum::call(const XmlRpcValue& p) { return single(ResourceKind::MISCEnum, false, 4, p); }

// Locks the entries in the order given and stops at the first failure, whose status becomes the
// answer once the earlier grants are released. An empty entry array is accepted and locks nothing.
LockStatus LockList::call(const XmlRpcValue& params) {
  const int n = params.size();
  // The owner plus whole pairs always make an odd count: 3 for one pair, 5 for two. The same test
  // stands in UnlockList.
  if (n < 3 || n % 2 == 0) return calvane::kLockBadParameters;
  const auto owner = readU32(params[0]);
  if (!owner) return calvane::kLockBadParameters;
  if (!ownerAccepted(*owner)) return calvane::kLockInternalFailure;
  for (int pair = 1; pair + 1 < n; pair += 2) {
    LockStatus failed = calvane::kLockDone;
    // Stays 0 when the pair itself is unreadable, so that the release covers the earlier pairs and
    // nothing of this one.
    int failedAt = 0;
    const XmlRpcValue& kindValue = params[pair];
    const XmlRpcValue& entries = params[pair + 1];
    if (kindValue.getType() != XmlRpcValue::TypeInt) {
      failed = calvane::kLockBadParameters;
    } else if (const auto kind = kindOf(kindValue); !kind) {
      continue;  // a kind number outside 0..7 is skipped
    } else if (entries.getType() != XmlRpcValue::TypeArray) {
      failed = calvane::kLockBadParameters;
    } else {
      for (int i = 0; i < entries.size(); ++i) {
        // A resource listed twice fails on its second entry if the first grant makes it already
        // held; the first is then released with the rest.
        const LockStatus s = apply(*kind, true, *owner, entries[i], 0);
        if (s != calvane::kLockDone) {
          failed = s;
          failedAt = i;
          break;
        }
      }
    }
    if (failed != calvane::kLockDone) {
      // All or nothing: release what this batch granted before the failure.
      const std::pair<int, int> stopAt{pair, failedAt};
      // The result of the release is dropped on purpose: the caller learns why the batch failed,
      // not how the undoing went.
      releaseList(params, *owner, &stopAt);
      return failed;
    }
  }
  return calvane::kLockDone;
}

LockStatus UnlockList::call(const XmlRpcValue& params) {
  const int n = params.size();
  if (n < 3 || n % 2 == 0) return calvane::kLockBadParameters;
  const auto owner = readU32(params[0]);
  if (!owner) return calvane::kLockBadParameters;
  if (!ownerAccepted(*owner)) return calvane::kLockInternalFailure;
  // Null means no stopping place. Locks that could be released stay released even when the answer
  // is kLockInternalFailure.
  return releaseList(params, *owner, nullptr);
}

// Reads no parameters, checks no owner and touches no lock, so success shows only that the service
// answers.
LockStatus CVInitialize::call(const XmlRpcValue&) { return calvane::kLockDone; }

// Builds one object per method, each with its own copy of the context. The caller owns them
// through the returned vector, and dropping it destroys them. A new method class needs a line here
// as well as its CALVANE_METHOD line.
std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> createMethods(XmlRpc::XmlRpcServer* server,
                                                                        const MethodContext& context) {
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods;
  methods.push_back(std::make_unique<LockZEP>(server, context));
  methods.push_back(std::make_unique<UnlockZEP>(server, context));
  methods.push_back(std::make_unique<LockIO>(server, context));
  methods.push_back(std::make_unique<UnlockIO>(server, context));
  methods.push_back(std::make_unique<LockMEM>(server, context));
  methods.push_back(std::make_unique<UnlockMEM>(server, context));
  methods.push_back(std::make_unique<LockMMIO>(server, context));
  methods.push_back(std::make_unique<UnlockMMIO>(server, context));
  methods.push_back(std::make_unique<LockMSR>(server, context));
  methods.push_back(std::make_unique<UnlockMSR>(server, context));
  methods.push_back(std::make_unique<LockPCI>(server, context));
  methods.push_back(std::make_unique<UnlockPCI>(server, context));
  methods.push_back(std::make_unique<LockMISC>(server, context));
  methods.push_back(std::make_unique<UnlockMISC>(server, context));
  methods.push_back(std::make_unique<LockMISC_Enum>(server, context));
  methods.push_back(std::make_unique<UnlockMISC_Enum>(server, context));
  methods.push_back(std::make_unique<LockList>(server, context));
  methods.push_back(std::make_unique<UnlockList>(server, context));
  methods.push_back(std::make_unique<CVInitialize>(server, context));
  return methods;
}

}  // namespace XMLRPCInterface
