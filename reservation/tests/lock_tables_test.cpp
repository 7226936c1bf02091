// Decision order of the lock tables, step by step: each case is a sequence
// of lock and unlock requests with the answer each must get.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reservation/lock_tables.h"

namespace calvane {
namespace {

constexpr std::uint8_t S = 0;  // shared
constexpr std::uint8_t X = 1;  // exclusive

// One request and its expected answer; lock chooses between lock() and unlock().
struct RangeStep {
  bool lock;
  std::uint32_t owner;
  std::uint32_t start;
  std::uint32_t end;
  std::uint8_t type;
  LockStatus expect;
};

// Steps share one table, so each answer depends on those before it. locksLeft is the number of
// locks still held after the last step.
struct RangeCase {
  const char* name;
  std::vector<RangeStep> steps;
  std::size_t locksLeft;
};

// The test library calls this to show a parameter, so a failure names the case instead of dumping
// its bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

constexpr bool L = true;
constexpr bool U = false;

class RangeTableTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTableTest, AnswersEachStep) {
  RangeLockTable<RangeResource> table;
  const auto& c = GetParam();
  // A wrong answer does not stop the loop, so later steps are also checked, but they may then fail
  // only as a consequence. Steps count from 0.
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    const RangeResource r(s.start, s.end, s.owner, s.type);
    const LockStatus got = s.lock ? table.lock(r) : table.unlock(r);
    EXPECT_EQ(got, s.expect) << "step " << i;
  }
  EXPECT_EQ(table.size(), c.locksLeft);
}

// Bounds are inclusive. With 100..199 held, the same owner gets "already held" for 150..160, which
// lies inside, and "overlaps own" for 150..300, which sticks out; 200..300 merely adjoins and is
// granted. Asking for exclusive inside an own shared lock is also "already held", so no lock is
// upgraded. In the last case only owner 3's 5..7 remains once owners 1 and 2 have released 5..9,
// so 8..9 is free while 7 still conflicts. The case names become test names, so they must be
// unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeTableTest,
    ::testing::Values(
        RangeCase{"SharedOwnersThenExclusiveOverlap",
                  {{L, 1, 0xCF8, 0xCFB, S, kLockDone},
                   {L, 2, 0xCF8, 0xCFB, S, kLockDone},
                   {L, 3, 0xCFA, 0xCFF, X, kLockConflict}},
                  2},
        RangeCase{"OwnRangeContainsStartsInsideEndsInsideOrBeside",
                  {{L, 1, 100, 199, S, kLockDone},
                   {L, 1, 150, 160, S, kLockAlreadyHeld},
                   {L, 1, 100, 199, X, kLockAlreadyHeld},
                   {L, 1, 150, 300, S, kLockOverlapsOwn},
                   {L, 1, 50, 100, S, kLockOverlapsOwn},
                   {L, 1, 50, 300, S, kLockOverlapsOwn},
                   {L, 1, 200, 300, S, kLockDone},
                   {L, 1, 0, 99, S, kLockDone}},
                  3},
        RangeCase{"InclusiveBoundsTouchOnBothSides",
                  {{L, 1, 10, 20, X, kLockDone},
                   {L, 2, 20, 30, S, kLockConflict},
                   {L, 2, 0, 10, S, kLockConflict},
                   {L, 2, 15, 15, S, kLockConflict},
                   {L, 2, 0, 100, S, kLockConflict},
                   {L, 2, 21, 30, X, kLockDone},
                   {L, 2, 0, 9, X, kLockDone}},
                  3},
        RangeCase{"SharedAgainstExclusiveEitherWay",
                  {{L, 1, 10, 20, S, kLockDone},
                   {L, 2, 15, 25, X, kLockConflict},
                   {L, 2, 15, 25, S, kLockDone},
                   {L, 3, 0, 30, S, kLockDone},
                   {L, 4, 12, 13, X, kLockConflict}},
                  3},
        RangeCase{"OwnContainingLockWinsOverAnotherOwnersConflict",
                  {{L, 2, 0, 100, S, kLockDone},
                   {L, 1, 0, 100, S, kLockDone},
                   {L, 1, 10, 20, X, kLockAlreadyHeld},
                   {L, 3, 10, 20, X, kLockConflict}},
                  2},
        RangeCase{"WholeNumberRangeAndItsEdges",
                  {{L, 1, 0xFFFFFFFF, 0xFFFFFFFF, X, kLockDone},
                   {L, 2, 0, 0xFFFFFFFF, S, kLockConflict},
                   {L, 2, 0, 0xFFFFFFFE, X, kLockDone},
                   {L, 3, 0, 0, S, kLockConflict}},
                  2},
        RangeCase{"StartAboveEndIsRefused",
                  {{L, 1, 20, 10, X, kLockBadParameters}, {L, 2, 0, 30, X, kLockDone}},
                  1},
        RangeCase{"UnlockNeedsOwnerStartAndEnd",
                  {{L, 1, 10, 30, X, kLockDone},
                   {U, 1, 10, 20, X, kLockNotHeld},
                   {U, 2, 10, 30, X, kLockNotHeld},
                   {U, 1, 11, 30, X, kLockNotHeld},
                   {L, 2, 10, 30, S, kLockConflict},
                   {U, 1, 10, 30, S, kLockDone},  // the lock type is not compared
                   {U, 1, 10, 30, X, kLockNotHeld},
                   {L, 2, 10, 30, X, kLockDone}},
                  1},
        RangeCase{"UnlockAmongEqualStartsReleasesOnlyTheOwners",
                  {{L, 1, 5, 9, S, kLockDone},
                   {L, 2, 5, 9, S, kLockDone},
                   {L, 3, 5, 7, S, kLockDone},
                   {U, 2, 5, 9, S, kLockDone},
                   {L, 4, 8, 9, X, kLockConflict},
                   {U, 1, 5, 9, S, kLockDone},
                   {L, 4, 8, 9, X, kLockDone},
                   {L, 4, 7, 7, X, kLockConflict}},
                  2}),
    [](const auto& info) { return std::string(info.param.name); });

// The first three numbers select the function, and ranges are compared only within it. That is why
// 0x40..0x4F can be held exclusively four times here.
TEST(PciTableTest, OnlyTheSameFunctionConflicts) {
  RangeLockTable<PCIResource> table;
  EXPECT_EQ(table.lock(PCIResource(0, 0x18, 3, 0x40, 0x4F, 1, X)), kLockDone);
  EXPECT_EQ(table.lock(PCIResource(0, 0x18, 4, 0x40, 0x4F, 2, X)), kLockDone);
  EXPECT_EQ(table.lock(PCIResource(0, 0x19, 3, 0x40, 0x4F, 2, X)), kLockDone);
  EXPECT_EQ(table.lock(PCIResource(1, 0x18, 3, 0x40, 0x4F, 2, X)), kLockDone);
  // Shares only 0x4F with owner 1's lock, which is enough to conflict since the end is inclusive;
  // starting at 0x50, as below, is granted.
  EXPECT_EQ(table.lock(PCIResource(0, 0x18, 3, 0x4F, 0x60, 2, S)), kLockConflict);
  EXPECT_EQ(table.lock(PCIResource(0, 0x18, 3, 0x44, 0x47, 1, S)), kLockAlreadyHeld);
  EXPECT_EQ(table.lock(PCIResource(0, 0x18, 3, 0x50, 0x60, 2, S)), kLockDone);
  // Unlock looks within the function only.
  EXPECT_EQ(table.unlock(PCIResource(0, 0x18, 4, 0x40, 0x4F, 1, X)), kLockNotHeld);
  // Owner 1's lock goes and owner 2 can take the range. Five locks were granted before this, one
  // is released and one added, so five remain.
  EXPECT_EQ(table.unlock(PCIResource(0, 0x18, 3, 0x40, 0x4F, 1, X)), kLockDone);
  EXPECT_EQ(table.lock(PCIResource(0, 0x18, 3, 0x40, 0x4F, 2, S)), kLockDone);
  EXPECT_EQ(table.size(), 5u);
}

TEST(RangeTableTest, ManyLocksStayConsistentAcrossBothOrders) {
  // Disjoint ranges of alternating owners, then every neighbour gap probed.
  RangeLockTable<RangeResource> table;
  // Ranges 0..4, 10..14, 20..24 and so on, held by owner 1 for even i and owner 2 for odd i; the
  // numbers 5..9 of each ten stay free.
  for (std::uint32_t i = 0; i < 200; ++i) {
    ASSERT_EQ(table.lock(RangeResource(i * 10, i * 10 + 4, i % 2 + 1, X)), kLockDone);
  }
  for (std::uint32_t i = 0; i < 200; ++i) {
    EXPECT_EQ(table.lock(RangeResource(i * 10 + 5, i * 10 + 9, 3, X)), kLockDone) << i;
    // Touches both the original range and the gap just filled: for i = 0, 4..5 meets 0..4 and
    // 5..9.
    EXPECT_EQ(table.lock(RangeResource(i * 10 + 4, i * 10 + 5, 4, S)), kLockConflict) << i;
  }
  for (std::uint32_t i = 0; i < 200; i += 2) {
    EXPECT_EQ(table.unlock(RangeResource(i * 10, i * 10 + 4, 1, X)), kLockDone);
  }
  // 200 ranges and 200 filled gaps, less the 100 that owner 1 released. So 0..4 is free again,
  // while 10..14 still belongs to owner 2.
  EXPECT_EQ(table.size(), 300u);
  EXPECT_EQ(table.lock(RangeResource(0, 4, 4, X)), kLockDone);
  EXPECT_EQ(table.lock(RangeResource(10, 14, 4, X)), kLockConflict);
}

struct KeyedStep {
  bool lock;
  std::uint32_t owner;
  std::uint8_t type;
  LockStatus expect;
};

using KeyedCase = std::pair<const char*, std::vector<KeyedStep>>;
void PrintTo(const KeyedCase& c, std::ostream* os) { *os << c.first; }

class KeyedTableTest : public ::testing::TestWithParam<std::pair<const char*, std::vector<KeyedStep>>> {};

// Every step uses key 7. unlock() takes only the owner, so the type in an unlock step has no
// effect.
TEST_P(KeyedTableTest, AnswersEachStepOnOneKey) {
  KeyedLockTable<MiscEnumKey> table;
  const auto& steps = GetParam().second;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const LockStatus got = s.lock ? table.lock(7, Holder{s.owner, s.type}) : table.unlock(7, s.owner);
    EXPECT_EQ(got, s.expect) << "step " << i;
  }
}

// An owner who already holds the key gets "already held" whatever type is asked, so shared is not
// turned into exclusive. Exclusive is granted only when no holder is left: in the release case
// owner 3 is still refused after owner 2 leaves, and succeeds once owner 1 has gone too.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyedTableTest,
    ::testing::Values(
        std::pair<const char*, std::vector<KeyedStep>>{
            "SharedHoldersThenExclusive",
            {{L, 1, S, kLockDone}, {L, 2, S, kLockDone}, {L, 3, X, kLockConflict}, {L, 3, S, kLockDone}}},
        std::pair<const char*, std::vector<KeyedStep>>{
            "SameOwnerTwice",
            {{L, 1, S, kLockDone}, {L, 1, S, kLockAlreadyHeld}, {L, 1, X, kLockAlreadyHeld}}},
        std::pair<const char*, std::vector<KeyedStep>>{
            "ExclusiveHolderRefusesEveryone",
            {{L, 1, X, kLockDone}, {L, 2, S, kLockConflict}, {L, 2, X, kLockConflict},
             {L, 1, S, kLockAlreadyHeld}}},
        std::pair<const char*, std::vector<KeyedStep>>{
            "UnlockReleasesOnlyTheOwnersHolder",
            {{L, 1, S, kLockDone}, {L, 2, S, kLockDone}, {U, 2, S, kLockDone}, {U, 2, S, kLockNotHeld},
             {L, 3, X, kLockConflict}, {U, 1, X, kLockDone}, {L, 3, X, kLockDone}}},
        std::pair<const char*, std::vector<KeyedStep>>{
            "UnlockOfNothing", {{U, 1, S, kLockNotHeld}}}),
    [](const auto& info) { return std::string(info.param.first); });

// Removing 3 from 5, 3, 9, 1 must close the gap and give 5, 9, 1; filling it with the last holder
// would give 5, 1, 9.
TEST(KeyedTableTest, HoldersKeepTheOrderTheyWereAdded) {
  KeyedLockTable<MiscEnumKey> table;
  for (std::uint32_t owner : {5u, 3u, 9u, 1u}) ASSERT_EQ(table.lock(1, Holder{owner, S}), kLockDone);
  ASSERT_EQ(table.unlock(1, 3), kLockDone);
  std::vector<std::uint32_t> owners;
  for (const auto& h : table.holdersOf(1)) owners.push_back(h.owner);
  EXPECT_EQ(owners, (std::vector<std::uint32_t>{5, 9, 1}));
}

// Both parts of the key count: number 16 on another core and number 17 on the same core are free,
// and only the exact pair conflicts.
TEST(KeyedTableTest, MsrKeyIsCoreAndNumber) {
  KeyedLockTable<MsrKey> table;
  EXPECT_EQ(table.lock(MsrKey{0, 16}, Holder{1, X}), kLockDone);
  EXPECT_EQ(table.lock(MsrKey{1, 16}, Holder{2, X}), kLockDone);
  EXPECT_EQ(table.lock(MsrKey{0, 17}, Holder{2, X}), kLockDone);
  EXPECT_EQ(table.lock(MsrKey{0, 16}, Holder{2, S}), kLockConflict);
}

TEST(KeyedTableTest, MiscNamesAreCaseSensitiveAndEndAtZero) {
  KeyedLockTable<MiscKey> table;
  EXPECT_EQ(table.lock(miscKeyOf("Lock"), Holder{1, X}), kLockDone);
  EXPECT_EQ(table.lock(miscKeyOf("lock"), Holder{2, X}), kLockDone);
  // The length 9 is needed to get the zero byte and the tail into the string at all. The key ends
  // at the zero, so this is "Lock" again and conflicts, while a trailing space makes a different
  // name.
  EXPECT_EQ(table.lock(miscKeyOf(std::string("Lock\0tail", 9)), Holder{2, X}), kLockConflict);
  EXPECT_EQ(table.lock(miscKeyOf("Lock "), Holder{2, X}), kLockDone);
  // Bytes above 0x7F are their own names too.
  EXPECT_EQ(table.lock(miscKeyOf("\xC3\xA9"), Holder{1, X}), kLockDone);
  // The two names differ only in bit 0x20 of the last byte, the bit that separates upper and lower
  // case in ASCII, so folding case bytewise would merge them. The granted requests make five keys.
  EXPECT_EQ(table.lock(miscKeyOf("\xC3\x89"), Holder{2, X}), kLockDone);
  EXPECT_EQ(table.size(), 5u);
}

}  // namespace
}  // namespace calvane

namespace calvane {
namespace {

// The decision order written out over a plain list of locks (kept in the
// order they were granted, which is how equal keys are ordered), to compare
// the two-order table against on random requests.
template <class Element>
class ReferenceRangeTable {
 public:
  // Decides in three passes: locks that contain the whole request, locks that start inside it,
  // then locks that end inside it. The order matters because different passes can give different
  // answers to the same request.
  LockStatus lock(const Element& r) {
    if (r.start() > r.end()) return kLockBadParameters;
    const std::uint32_t s = r.start(), e = r.end(), o = r.Owner();
    const bool x = r.IsExclusive();
    // A conflict is only remembered in this pass, because an own lock containing the request wins
    // even when it comes later in the order.
    bool conflict = false;
    for (const auto& l : byEnd(r.group())) {
      if (l.end() < e || l.start() > s) continue;
      if (l.Owner() == o) return kLockAlreadyHeld;
      if (x || l.IsExclusive()) conflict = true;
    }
    if (conflict) return kLockConflict;
    // Here the first lock that matters decides at once. If owner 1 asks for 10..20 exclusively, an
    // own lock at 12..13 before another's at 15..16 gives "overlaps own"; with the owners swapped
    // the answer is a conflict.
    for (const auto& l : byStart(r.group())) {
      if (l.start() < s || l.start() > e) continue;
      if (l.Owner() == o) return kLockOverlapsOwn;
      if (x || l.IsExclusive()) return kLockConflict;
    }
    // Catches locks that begin before the request and end within it, such as 5..12 against 10..20,
    // which neither earlier pass sees.
    for (const auto& l : byEnd(r.group())) {
      if (l.end() < s || l.end() > e) continue;
      if (l.Owner() == o) return kLockOverlapsOwn;
      if (x || l.IsExclusive()) return kLockConflict;
    }
    locks_.push_back(r);
    return kLockDone;
  }

  LockStatus unlock(const Element& r) {
    for (const auto& l : byStart(r.group())) {
      if (l.start() != r.start() || l.Owner() != r.Owner()) continue;
      // One owner cannot hold two locks with the same start in a group, as lock() refuses the
      // second. A different end therefore settles the answer without looking further.
      if (l.end() != r.end()) return kLockNotHeld;
      // The lock found is an element of a sorted copy, so its original has to be located again by
      // value in locks_.
      for (auto it = locks_.begin(); it != locks_.end(); ++it) {
        if (it->group() == l.group() && it->start() == l.start() && it->end() == l.end() &&
            it->Owner() == l.Owner()) {
          // Erasing invalidates the iterator, so the loop must end here.
          locks_.erase(it);
          break;
        }
      }
      return kLockDone;
    }
    return kLockNotHeld;
  }

  std::size_t size() const { return locks_.size(); }

 private:
  std::vector<Element> inGroup(std::uint32_t group) const {
    std::vector<Element> v;
    for (const auto& l : locks_) {
      if (l.group() == group) v.push_back(l);
    }
    return v;
  }
  std::vector<Element> byStart(std::uint32_t group) const {
    auto v = inGroup(group);
    // The sort must be stable: locks with equal starts keep the order in which they were granted,
    // and the first match can decide the answer. byEnd() relies on the same for equal ends.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.start() < b.start(); });
    return v;
  }
  std::vector<Element> byEnd(std::uint32_t group) const {
    auto v = inGroup(group);
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.end() < b.end(); });
    return v;
  }
  std::vector<Element> locks_;
};

// Random requests over a small space so that every answer occurs often;
// `span` is the largest number; ranges are up to a quarter of it long.
template <class Element, class Make>
void compareOnRandomRequests(std::uint32_t seed, std::uint32_t span, Make make) {
  // A fixed seed repeats the same requests on each run with the same library, so a reported step
  // can be reproduced.
  std::mt19937 random(seed);
  RangeLockTable<Element> table;
  ReferenceRangeTable<Element> reference;
  // One request in three is an unlock, one in four is exclusive, and one in fifty has its bounds
  // swapped.
  std::uniform_int_distribution<std::uint32_t> point(0, span), length(0, span / 4), owner(1, 5), type(0, 3),
      op(0, 2), group(0, 2), reversed(0, 49);
  std::map<LockStatus, int> seen;
  for (int i = 0; i < 10000; ++i) {
    // The end may pass span: with span 40, start 40 and length 10 give 50.
    std::uint32_t s = point(random), e = s + length(random);
    // Swapping produces the start-above-end case; a range of length 0 stays valid.
    if (reversed(random) == 0) std::swap(s, e);
    const Element r = make(group(random), s, e, owner(random), static_cast<std::uint8_t>(type(random) == 0 ? 1 : 0));
    if (op(random) == 0) {
      // Stops at the first difference, because once the two tables disagree their later answers no
      // longer compare.
      ASSERT_EQ(table.unlock(r), reference.unlock(r)) << "unlock " << i;
    } else {
      const LockStatus got = table.lock(r);
      ASSERT_EQ(got, reference.lock(r)) << "lock " << i << " [" << s << ", " << e << "]";
      ++seen[got];
    }
    ASSERT_EQ(table.size(), reference.size()) << i;
  }
  // Guards against a comparison that passes because an answer hardly occurred. With about 6,700
  // lock requests, one in fifty reversed gives some 130 bad ones. An answer that never came up
  // reads as 0 and fails. "Not held" is absent because only unlock() gives it.
  for (LockStatus status : {kLockDone, kLockBadParameters, kLockConflict, kLockAlreadyHeld, kLockOverlapsOwn}) {
    EXPECT_GT(seen[status], 50) << "answer " << status << " too rare to compare";
  }
}

TEST(RangeTableTest, AgreesWithTheDecisionOrderOnRandomRequests) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    compareOnRandomRequests<RangeResource>(seed, 40, [](std::uint32_t, std::uint32_t s, std::uint32_t e,
                                                       std::uint32_t o, std::uint8_t t) {
      return RangeResource(s, e, o, t);
    });
  }
  // A wider space with lengths up to 100 makes equal starts and ends rarer than in the runs above,
  // where they are frequent.
  compareOnRandomRequests<RangeResource>(4, 400, [](std::uint32_t, std::uint32_t s, std::uint32_t e, std::uint32_t o,
                                                    std::uint8_t t) { return RangeResource(s, e, o, t); });
}

TEST(PciTableTest, AgreesWithTheDecisionOrderOnRandomRequests) {
  compareOnRandomRequests<PCIResource>(5, 40, [](std::uint32_t g, std::uint32_t s, std::uint32_t e, std::uint32_t o,
                                                 std::uint8_t t) {
    // The group becomes function 3, 4 or 5 of one device, so equal ranges in different functions
    // come up often and must not affect each other.
    return PCIResource(0, 0x18, static_cast<std::uint8_t>(3 + g), s, e, o, t);
  });
}

}  // namespace
}  // namespace calvane
