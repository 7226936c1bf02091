// The reservation methods called directly with parameter lists, as the
// XML-RPC server hands them over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reservation/methods.h"

namespace XMLRPCInterface {
namespace {

using calvane::LockStatus;
using XmlRpc::XmlRpcValue;

// Builds the nested arrays a batch needs: list({1, 0xCF8, 0xCFB}) is one entry, and a list of such
// lists holds the entries of one kind. call() also uses it for the outer parameter array, and
// list({}) is an empty array.
XmlRpcValue list(std::vector<XmlRpcValue> items) { return XmlRpcValue::array(std::move(items)); }

// Holds one server, one manager and the methods that tie them together, built afresh for each
// test, so locks left held by one test cannot reach the next. The server is never bound to a port
// here; it only serves as the register in which call() looks names up.
class MethodsTest : public ::testing::Test {
 protected:
  // The predicate is true for every number, so the tests can use made-up owners such as 5 or 100.
  MethodsTest() : manager_({[](std::uint32_t) { return true; }, boost::posix_time::hours(1)}) {
    MethodContext context;
    // The callbacks capture this and read the flags at the moment of the call, so a test can
    // change managerAvailable_ or caller_ after the methods exist.
    context.manager = [this] { return managerAvailable_ ? &manager_ : nullptr; };
    context.ownerIsCaller = [this](std::uint32_t owner) { return acceptAnyOwner_ || owner == caller_; };
    context.log = [this](const std::string& line) { logged_.push_back(line); };
    methods_ = createMethods(&server_, context);
  }

  // Looks the method up by name and runs it directly, so a test sees the integer answer without
  // any HTTP or XML. An unregistered name gives -1, which no test here expects, so the caller's
  // own check fails too instead of a null pointer being used.
  int call(const std::string& name, std::vector<XmlRpcValue> params) {
    XmlRpc::XmlRpcServerMethod* m = server_.findMethod(name);
    EXPECT_NE(m, nullptr) << name;
    if (m == nullptr) return -1;
    XmlRpcValue in = list(std::move(params));
    XmlRpcValue out;
    m->execute(in, out);
    // The type is checked before the conversion, so an answer that is not an integer is reported
    // as such and not just as a wrong number.
    EXPECT_EQ(out.getType(), XmlRpcValue::TypeInt);
    return static_cast<int>(out);
  }

  XmlRpc::XmlRpcServer server_;
  calvane::ResourceLockManager manager_;
  // Declared after server_, which createMethods() is given a pointer to, so the methods are
  // destroyed while the server still exists.
  std::vector<std::unique_ptr<XmlRpc::XmlRpcServerMethod>> methods_;
  bool managerAvailable_ = true;
  bool acceptAnyOwner_ = true;
  // Counts only while acceptAnyOwner_ is false; then it is the one owner number the methods
  // accept.
  std::uint32_t caller_ = 0;
  std::vector<std::string> logged_;
};

TEST_F(MethodsTest, RegistersTheNineteenNames) {
  for (const char* name : {"ZEP.Lock", "ZEP.Unlock", "IO.Lock", "IO.Unlock", "MEM.Lock", "MEM.Unlock", "MMIO.Lock",
                           "MMIO.Unlock", "MSR.Lock", "MSR.Unlock", "PCI.Lock", "PCI.Unlock", "MISC.Lock",
                           "MISC.Unlock", "MISCEnum.Lock", "MISCEnum.Unlock", "ResourceList.Lock",
                           "ResourceList.Unlock", "CV.Init"}) {
    EXPECT_NE(server_.findMethod(name), nullptr) << name;
  }
  // The loop shows that the nineteen names are there; the count shows that no further method was
  // created beside them.
  EXPECT_EQ(methods_.size(), 19u);
}

// Each single method: its full parameter list, locked, refused again,
// unlocked, and unlocked again; one parameter less or more answers 2.
struct SingleCase {
  const char* lock;
  const char* unlock;
  // One list serves both the lock and the unlock call. The owner comes first and the lock type
  // second; the rest names the resource.
  std::vector<XmlRpcValue> params;
};

TEST_F(MethodsTest, EverySingleMethodLocksUnlocksAndCountsItsParameters) {
  // Lock type 1 is the exclusive one, so a second owner must be refused in each case. The MSR
  // number 0xC0010062 is above 0x7FFFFFFF and therefore travels as a negative int.
  const std::vector<SingleCase> cases = {
      {"ZEP.Lock", "ZEP.Unlock", {100, 1, 0, 3}},
      {"IO.Lock", "IO.Unlock", {100, 1, 0xCF8, 0xCFF}},
      {"MEM.Lock", "MEM.Unlock", {100, 1, 0x1000, 0x1FFF}},
      {"MMIO.Lock", "MMIO.Unlock", {100, 1, -4096, -1}},  // 0xFFFFF000..0xFFFFFFFF
      {"MSR.Lock", "MSR.Unlock", {100, 1, static_cast<int>(0xC0010062u), 3}},
      {"PCI.Lock", "PCI.Unlock", {100, 1, 0, 0x18, 3, 0x40, 0x4F}},
      {"MISC.Lock", "MISC.Unlock", {100, 1, "SMBus", 0}},
      {"MISCEnum.Lock", "MISCEnum.Unlock", {100, 1, 0, 77}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.lock, c.params), calvane::kLockDone) << c.lock;
    EXPECT_EQ(call(c.lock, c.params), calvane::kLockAlreadyHeld) << c.lock;
    auto other = c.params;
    // Only the owner changes, from 100 to 101. The same resource now answers with a conflict,
    // where the holder's own repeat answered that it is already held.
    other[0] = 101;
    EXPECT_EQ(call(c.lock, other), calvane::kLockConflict) << c.lock;
    // A stranger's unlock finds nothing of its own and must leave the holder's lock alone; the
    // next line proves that by still releasing it.
    EXPECT_EQ(call(c.unlock, other), calvane::kLockNotHeld) << c.unlock;
    EXPECT_EQ(call(c.unlock, c.params), calvane::kLockDone) << c.unlock;
    EXPECT_EQ(call(c.unlock, c.params), calvane::kLockNotHeld) << c.unlock;

    // For IO the four parameters become three and then five, for PCI the seven become six and then
    // eight. The count must match exactly, for unlock as well as for lock.
    auto shorter = c.params;
    shorter.pop_back();
    auto longer = c.params;
    longer.push_back(0);
    for (const char* name : {c.lock, c.unlock}) {
      EXPECT_EQ(call(name, shorter), calvane::kLockBadParameters) << name;
      EXPECT_EQ(call(name, longer), calvane::kLockBadParameters) << name;
    }
  }
  for (auto kind : {calvane::ResourceKind::MSR, calvane::ResourceKind::PCI, calvane::ResourceKind::MEM,
                    calvane::ResourceKind::MMIO, calvane::ResourceKind::IO, calvane::ResourceKind::ZEP,
                    calvane::ResourceKind::MISC, calvane::ResourceKind::MISCEnum}) {
    EXPECT_TRUE(manager_.ownersOf(kind).empty());
  }
}

TEST_F(MethodsTest, FieldsLandWhereTheProtocolPutsThem) {
  // MSR: owner, lock type, MSR number, core.
  ASSERT_EQ(call("MSR.Lock", {5, 1, 0x10, 1}), calvane::kLockDone);
  // The call sends the number 0x10 before the core 1, while the key takes the core first. If the
  // method mixed the two up, this lookup would find no holder.
  ASSERT_EQ(manager_.msrTable().holdersOf(calvane::MsrKey{1, 0x10}).size(), 1u);
  EXPECT_TRUE(manager_.msrTable().holdersOf(calvane::MsrKey{1, 0x10})[0].exclusive());
  // MISCEnum: the third parameter is not read.
  ASSERT_EQ(call("MISCEnum.Lock", {5, 0, 999, 8}), calvane::kLockDone);
  // The lock was taken with 999 in the unread place and is released with 123; the matching 8 is
  // enough to find it.
  EXPECT_EQ(call("MISCEnum.Unlock", {5, 0, 123, 8}), calvane::kLockDone);
  // MISC: the fourth is not read; names differ by case.
  ASSERT_EQ(call("MISC.Lock", {5, 1, "Lock", "ignored"}), calvane::kLockDone);
  // Owner 5 holds "Lock" exclusively, yet owner 6 gets "lock", so the two spellings are separate
  // resources. The next call, with the same spelling as owner 5, is the one that conflicts.
  EXPECT_EQ(call("MISC.Lock", {6, 1, "lock", 0}), calvane::kLockDone);
  EXPECT_EQ(call("MISC.Lock", {6, 1, "Lock", 0}), calvane::kLockConflict);
  // PCI: bus, device and function are bytes; a byte may come as its signed value.
  ASSERT_EQ(call("PCI.Lock", {5, 1, -1, 0x18, 3, 0x40, 0x4F}), calvane::kLockDone);
  // As a byte, -1 is 0xFF, so both calls name the same bus. Offset 0x40 lies inside the held 0x40
  // to 0x4F, and the conflict shows that the two spellings met.
  EXPECT_EQ(call("PCI.Lock", {6, 1, 0xFF, 0x18, 3, 0x40, 0x40}), calvane::kLockConflict);
  // A 32-bit field takes the signed and the unsigned reading of its bits.
  ASSERT_EQ(call("MEM.Lock", {5, 1, -0x200000, XmlRpcValue(std::int64_t{0xFFFFFFFF})}), calvane::kLockDone);
  // -0x200000 has the 32 bits 0xFFE00000, and -1 has 0xFFFFFFFF. Both calls therefore name
  // 0xFFE00000 to 0xFFFFFFFF, each with the signed and unsigned spelling at opposite ends.
  EXPECT_EQ(call("MEM.Lock", {6, 1, XmlRpcValue(std::int64_t{0xFFE00000}), -1}), calvane::kLockConflict);
}

// A value beyond its field answers 2 instead of standing for its low bits:
// [2^32, 2^32 + 10] is not [0, 10].
TEST_F(MethodsTest, ValuesThatDoNotFitTheirFieldAnswerTwo) {
  // 4294967296, whose low 32 bits are 0; the next value is ten higher and has the low bits 10. Cut
  // to 32 bits, the pair would lock ports 0 to 10.
  const XmlRpcValue over32(std::int64_t{1} << 32);
  const XmlRpcValue over32End((std::int64_t{1} << 32) + 10);
  // One below the smallest signed 32-bit number, so neither the signed nor the unsigned reading
  // can hold it.
  const XmlRpcValue under32(static_cast<std::int64_t>(INT32_MIN) - 1);
  // Its low 32 bits are 5, the owner used in the other cases, so cutting it would book the lock to
  // a different owner.
  const XmlRpcValue owner64(std::int64_t{0x100000005});
  struct Case {
    const char* method;
    std::vector<XmlRpcValue> params;
  };
  // The byte fields are probed the same way: 0x101 would shrink to lock type 1, 256 to core 0,
  // 0x118 to device 0x18 and 0x103 to function 3. -129 is one below the smallest signed byte. The
  // two batch cases show that entries are held to the same limits as single calls.
  for (const Case& c : std::vector<Case>{
           {"IO.Lock", {5, 1, over32, over32End}},
           {"IO.Lock", {5, 1, 0, over32End}},
           {"IO.Lock", {5, 1, under32, 0}},
           {"ZEP.Lock", {owner64, 1, 0, 10}},
           {"MEM.Lock", {5, 1, 0, XmlRpcValue(std::int64_t{0x1FFFFFFFF})}},
           {"MSR.Lock", {5, 0x101, 0x10, 1}},
           {"MSR.Lock", {5, 1, over32, 1}},
           {"MSR.Lock", {5, 1, 0x10, 256}},
           {"MSR.Lock", {5, -129, 0x10, 1}},
           {"PCI.Lock", {5, 1, 0x100, 0x18, 3, 0x40, 0x4F}},
           {"PCI.Lock", {5, 1, 0, 0x118, 3, 0x40, 0x4F}},
           {"PCI.Lock", {5, 1, 0, 0x18, 0x103, 0x40, 0x4F}},
           {"PCI.Lock", {5, 1, 0, 0x18, 3, 0x40, over32}},
           {"MISCEnum.Lock", {5, 1, 0, over32}},
           {"ResourceList.Lock", {5, 4, list({list({1, over32, over32End})})}},
           {"ResourceList.Lock", {5, 0, list({list({XmlRpcValue(std::int64_t{0x100000001}), 0x10, 0})})}},
       }) {
    EXPECT_EQ(call(c.method, c.params), calvane::kLockBadParameters) << c.method;
  }
  // These are the six kinds that the cases above name; a refused call must not leave an owner
  // behind in any of them.
  for (auto kind : {calvane::ResourceKind::IO, calvane::ResourceKind::ZEP, calvane::ResourceKind::MEM,
                    calvane::ResourceKind::MSR, calvane::ResourceKind::PCI, calvane::ResourceKind::MISCEnum}) {
    EXPECT_TRUE(manager_.ownersOf(kind).empty());
  }
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  // The <i8> that fits is read as the number it is.
  EXPECT_EQ(call("IO.Lock", {5, 1, XmlRpcValue(std::int64_t{0}), XmlRpcValue(std::int64_t{10})}), calvane::kLockDone);
}

TEST_F(MethodsTest, UnreadableParametersAnswerTwoAndChangeNothing) {
  EXPECT_EQ(call("IO.Lock", {100, 1, 0xCF8}), calvane::kLockBadParameters);
  EXPECT_EQ(call("IO.Lock", {100, 1, "0xCF8", 0xCFF}), calvane::kLockBadParameters);
  // Text that looks like a number is not converted, and neither is the double 1.0 in the next
  // call, even though its value is whole.
  EXPECT_EQ(call("IO.Lock", {"100", 1, 0xCF8, 0xCFF}), calvane::kLockBadParameters);
  EXPECT_EQ(call("IO.Lock", {100, 1.0, 0xCF8, 0xCFF}), calvane::kLockBadParameters);
  EXPECT_EQ(call("IO.Lock", {100, 1, 0xCFF, 0xCF8}), calvane::kLockBadParameters);  // start above end
  // MISC wants a string as its name, the reverse of the number fields, which refuse strings.
  EXPECT_EQ(call("MISC.Lock", {100, 1, 5, 0}), calvane::kLockBadParameters);
  // The start 9 is above the end 8; PCI offsets follow the same order rule as IO ranges.
  EXPECT_EQ(call("PCI.Lock", {100, 1, 0, 0, 0, 9, 8}), calvane::kLockBadParameters);
  EXPECT_TRUE(manager_.ownersOf(calvane::ResourceKind::IO).empty());
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
}

TEST_F(MethodsTest, InitAnswersZeroForAnything) {
  EXPECT_EQ(call("CV.Init", {}), 0);
  // Neither the number of parameters nor their types matter to this method: an integer, a string
  // and an empty array pass together.
  EXPECT_EQ(call("CV.Init", {1, "x", list({})}), 0);
}

TEST_F(MethodsTest, AnOwnerOtherThanTheCallerIsRefusedAndLogged) {
  acceptAnyOwner_ = false;
  caller_ = 300;
  EXPECT_EQ(call("IO.Lock", {301, 1, 0xCF8, 0xCFF}), calvane::kLockInternalFailure);
  // The owner check covers batches too, and it comes before anything is locked, as the empty table
  // below shows.
  EXPECT_EQ(call("ResourceList.Lock", {301, 4, list({list({1, 0, 1})})}), calvane::kLockInternalFailure);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  // One line for each of the two refusals so far. The later refused unlock would add to the count,
  // so this check has to stay ahead of it.
  EXPECT_EQ(logged_.size(), 2u);
  EXPECT_NE(logged_[0].find("301"), std::string::npos);
  EXPECT_EQ(call("IO.Lock", {300, 1, 0xCF8, 0xCFF}), calvane::kLockDone);
  // Another process cannot release it either.
  EXPECT_EQ(call("IO.Unlock", {301, 1, 0xCF8, 0xCFF}), calvane::kLockInternalFailure);
  // The refused unlock came with the exact range of the lock, and only the owner differed. The
  // lock of 300 is still there.
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 1u);
}

TEST_F(MethodsTest, NoManagerAnswersSeven) {
  // The methods were created while a manager was available; they ask for it again at each call, so
  // the change takes effect here.
  managerAvailable_ = false;
  EXPECT_EQ(call("IO.Lock", {100, 1, 0xCF8, 0xCFF}), calvane::kLockInternalFailure);
  EXPECT_EQ(call("ResourceList.Lock", {100, 4, list({list({1, 0, 1})})}), calvane::kLockInternalFailure);
}

// ---- Batches ----

const XmlRpcValue kPortsAndZep[] = {4, list({list({1, 0xCF8, 0xCFB}), list({1, 0xCFC, 0xCFF})}), 5,
                                    list({list({1, 0, 15})})};

TEST_F(MethodsTest, BatchLocksAndReleasesEveryEntry) {
  // The owner goes in front of pairs of a kind number and its entries: 100, 4, two IO ranges, 5,
  // one ZEP range.
  std::vector<XmlRpcValue> params = {100};
  params.insert(params.end(), std::begin(kPortsAndZep), std::end(kPortsAndZep));
  EXPECT_EQ(call("ResourceList.Lock", params), calvane::kLockDone);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 2u);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::ZEP).size(), 1u);
  // Shows that a batch lock binds other callers like a single one: 3 lies inside the exclusive 0
  // to 15, so even lock type 0 is refused.
  EXPECT_EQ(call("ZEP.Lock", {101, 0, 3, 3}), calvane::kLockConflict);
  EXPECT_EQ(call("ResourceList.Unlock", params), calvane::kLockDone);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::ZEP).size(), 0u);
  EXPECT_TRUE(manager_.ownersOf(calvane::ResourceKind::IO).empty());
}

TEST_F(MethodsTest, BatchOfEveryKind) {
  // An entry repeats the fields of the single method without the owner. MISC also drops its unread
  // last parameter, while MISCEnum keeps the unread one in the middle.
  const std::vector<XmlRpcValue> params = {
      100,
      0, list({list({1, 0x10, 0}), list({1, 0x10, 1})}),   // MSR: type, number, core
      1, list({list({1, 0, 0x18, 3, 0x40, 0x4F})}),        // PCI
      2, list({list({1, 0, 0xFFF})}),                      // MEM
      3, list({list({1, 0, 0xFFF})}),                      // MMIO
      4, list({list({1, 0xCF8, 0xCFF})}),                  // IO
      5, list({list({1, 0, 7})}),                          // ZEP
      6, list({list({1, "name"})}),                        // MISC
      7, list({list({1, 0, 42})})};                        // MISCEnum
  ASSERT_EQ(call("ResourceList.Lock", params), calvane::kLockDone);
  // The two MSR entries share the number 0x10 and differ only in the core, so they count as two
  // resources.
  EXPECT_EQ(manager_.msrTable().size(), 2u);
  EXPECT_EQ(manager_.pciTable().size(), 1u);
  EXPECT_EQ(manager_.miscTable().size(), 1u);
  EXPECT_EQ(manager_.miscEnumTable().size(), 1u);
  // The ranges 0x40 to 0x4F and 0x4F to 0x50 share just the offset 0x4F, which is enough because
  // both ends are inclusive.
  EXPECT_EQ(call("PCI.Lock", {101, 0, 0, 0x18, 3, 0x4F, 0x50}), calvane::kLockConflict);
  ASSERT_EQ(call("ResourceList.Unlock", params), calvane::kLockDone);
  EXPECT_EQ(manager_.msrTable().size() + manager_.pciTable().size() + manager_.miscTable().size() +
                manager_.miscEnumTable().size(),
            0u);
  for (auto t : {calvane::RangeTable::MEM, calvane::RangeTable::MMIO, calvane::RangeTable::IO,
                 calvane::RangeTable::ZEP}) {
    EXPECT_EQ(manager_.rangeTable(t).size(), 0u);
  }
}

TEST_F(MethodsTest, RefusedEntryRollsTheWholeBatchBack) {
  // Another owner's lock, which the first case runs into at 0x580 and which every rollback must
  // leave in place.
  ASSERT_EQ(call("MEM.Lock", {200, 1, 0x500, 0x5FF}), calvane::kLockDone);
  struct Case {
    const char* name;
    std::vector<XmlRpcValue> params;
    int expect;
  };
  // Each batch begins with IO entries that can be locked, so there is something to undo when a
  // later one fails. The second entry is checked against what the batch itself already took: the
  // same range again is already held, and 0xCFA to 0xD00 overlaps 0xCF8 to 0xCFB. The last two
  // cases fail on their form, one entry lacking its end and one kind having 3 where its entries
  // belong.
  const std::vector<Case> cases = {
      {"ThirdEntryConflicts",
       {100, 4, list({list({1, 0xCF8, 0xCFB}), list({1, 0xCFC, 0xCFF})}), 2, list({list({0, 0x580, 0x580})})},
       calvane::kLockConflict},
      {"SameRangeTwice", {100, 4, list({list({1, 0xCF8, 0xCFB}), list({1, 0xCF8, 0xCFB})})},
       calvane::kLockAlreadyHeld},
      {"OverlapsItsOwnEarlierEntry", {100, 4, list({list({1, 0xCF8, 0xCFB})}), 4, list({list({1, 0xCFA, 0xD00})})},
       calvane::kLockOverlapsOwn},
      {"UnreadableEntry", {100, 4, list({list({1, 0xCF8, 0xCFB}), list({1, 0xCFC})})},
       calvane::kLockBadParameters},
      {"EntriesNotAnArray", {100, 4, list({list({1, 0xCF8, 0xCFB})}), 5, 3}, calvane::kLockBadParameters},
  };
  for (const auto& c : cases) {
    // The answer is the code of the entry that failed. The cases share one manager, so a lock left
    // by one would also disturb the next.
    EXPECT_EQ(call("ResourceList.Lock", c.params), c.expect) << c.name;
    EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u) << c.name;
    EXPECT_EQ(manager_.ownersOf(calvane::ResourceKind::IO), std::vector<std::uint32_t>{}) << c.name;
    EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::MEM).size(), 1u) << c.name;
  }
}

TEST_F(MethodsTest, BatchRollbackLeavesLocksHeldBeforeTheBatch) {
  ASSERT_EQ(call("IO.Lock", {100, 1, 0x60, 0x64}), calvane::kLockDone);
  // The batch gains 0x70 to 0x71 and then fails on 0x60 to 0x64, which its owner already had. The
  // rollback may release only what this batch added, not everything that owner 100 holds.
  EXPECT_EQ(call("ResourceList.Lock", {100, 4, list({list({1, 0x70, 0x71}), list({1, 0x60, 0x64})})}),
            calvane::kLockAlreadyHeld);
  const auto held = manager_.rangeTable(calvane::RangeTable::IO).snapshot();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].start(), 0x60u);
}

TEST_F(MethodsTest, BatchSkipsUnknownKindsAndCountsItsParameters) {
  // Kinds 0 to 7 are known, so 9 is passed over together with its entries, and the pair after it
  // is still locked.
  EXPECT_EQ(call("ResourceList.Lock", {100, 9, list({list({1, 0, 1})}), 4, list({list({1, 0x80, 0x8F})})}),
            calvane::kLockDone);
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 1u);
  EXPECT_EQ(call("ResourceList.Unlock", {100, 9, list({}), 4, list({list({1, 0x80, 0x8F})})}), calvane::kLockDone);

  for (const char* name : {"ResourceList.Lock", "ResourceList.Unlock"}) {
    EXPECT_EQ(call(name, {}), calvane::kLockBadParameters) << name;
    EXPECT_EQ(call(name, {100, 4}), calvane::kLockBadParameters) << name;
    // A batch is an owner followed by whole pairs. Here the last 5 has no entries, and the valid
    // pair before it must not stay locked.
    EXPECT_EQ(call(name, {100, 4, list({list({1, 0, 1})}), 5}), calvane::kLockBadParameters) << name;
  }
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
}

TEST_F(MethodsTest, BatchReleaseGoesOnPastEntriesNotHeld) {
  ASSERT_EQ(call("IO.Lock", {100, 1, 0x10, 0x1F}), calvane::kLockDone);
  ASSERT_EQ(call("IO.Lock", {100, 1, 0x30, 0x3F}), calvane::kLockDone);
  // Owner 100 never held 0x20 to 0x2F. The batch reports the failure, with a different code from
  // the not-held answer of a single unlock, but does not stop there.
  EXPECT_EQ(call("ResourceList.Unlock",
                 {100, 4, list({list({1, 0x10, 0x1F}), list({1, 0x20, 0x2F}), list({1, 0x30, 0x3F})})}),
            calvane::kLockInternalFailure);
  // An empty table means that the third range was released after the second had failed.
  EXPECT_EQ(manager_.rangeTable(calvane::RangeTable::IO).size(), 0u);
}

}  // namespace
}  // namespace XMLRPCInterface
