/*
 * Checks how the transitioners turn a target state into register writes or accessor calls, and how
 * they read the current state back. The fake machine logs the writes, and its follow flags make a
 * status register mirror the matching control register, so a wait can succeed. Left off, the
 * status stays put and the polling limit can be tested. The frequency/voltage tests set the node's
 * limit and the current status first, then compare the exact sequence of control writes, because
 * the order of the steps matters as much as the final value.
 */
#include <gtest/gtest.h>

#include "modules/devicecontrol/processorpower/transitioner.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

constexpr std::uint32_t kDef0 = 0xC0010064;
constexpr std::uint32_t kControl = 0xC0010062;
constexpr std::uint32_t kStatus = 0xC0010063;
constexpr std::uint32_t kFvControl = 0xC0010070;
constexpr std::uint32_t kFvStatus = 0xC0010071;
constexpr std::uint64_t kEnabled = 1ull << 63;

std::uint32_t ids(std::uint32_t fid, std::uint32_t did, std::uint32_t vid) { return vid << 9 | did << 6 | fid; }

struct Transitions : ::testing::Test {
  Machine m;
  void SetUp() override {
    // Fills definitions 0 to 4 so that a higher number is slower and has a lower voltage: 0 is fid
    // 20 with vid 10, 2 is fid 12 with vid 14, 4 is fid 4 with vid 18. The tests below rely on
    // these pairs.
    for (std::uint32_t n = 0; n < 5; ++n) m.msr.set(0, kDef0 + n, kEnabled | ids(20 - 4 * n, 0, 10 + 2 * n));
  }
  PStateBesk state(std::uint32_t n) { return PStateBesk(*m.sa, m.cpu(0), std::uint32_t(kDef0 + n), false); }
};

TEST_F(Transitions, PStateControlRequestsAndWaitsForTheStatus) {
  PStateTransitionerBesk t(*m.sa);
  m.msr.followPStateControl = true;
  EXPECT_TRUE(t.SetPState(state(3), false, false));
  ASSERT_EQ(m.msr.writesOf(kControl).size(), 1u);
  EXPECT_EQ(m.msr.writesOf(kControl)[0].value, 3u);

  m.msr.writes.clear();
  EXPECT_FALSE(t.SetPState(state(1), true, false));  // no wait: written, not confirmed
  ASSERT_EQ(m.msr.writesOf(kControl).size(), 1u);
  EXPECT_EQ(m.msr.writesOf(kControl)[0].value, 1u);
}

TEST_F(Transitions, PStateControlGivesUpAfterItsPolls) {
  PStateTransitionerBesk t(*m.sa);
  m.msr.reads.clear();
  // The status never becomes 2, so the call must end by its own limit, after exactly
  // kTransitionPolls reads.
  EXPECT_FALSE(t.SetPState(state(2), false, false));
  EXPECT_EQ(m.msr.readsOf(kStatus), std::size_t(kTransitionPolls));
}

TEST_F(Transitions, UnsetTargetIsRefusedWithoutARequest) {
  PStateTransitionerCimo t(*m.sa);
  PStateCimo holder(*m.sa, m.cpu(0));
  ASSERT_EQ(holder.GetPStateNumber(), 255);
  EXPECT_FALSE(t.SetPState(holder, false, false));
  EXPECT_TRUE(m.msr.writesOf(kControl).empty());
}

TEST_F(Transitions, GetPStateReadsTheCurrentDefinition) {
  // Status 2 leads to definition 2, hence fid 12 and vid 14 below. The nbFid of 3 comes from the
  // node register instead.
  m.msr.set(0, kStatus, 2);
  m.pci.node(0, 3, 0xD4, 0x20 | 3);
  PStateTransitionerBesk t(*m.sa);
  PStateBesk holder(*m.sa, m.cpu(0));
  ASSERT_TRUE(t.GetPState(holder));
  EXPECT_EQ(holder.GetPStateNumber(), 2);
  EXPECT_EQ(holder.GetFid(), 12);
  EXPECT_EQ(holder.GetVid(), 14);
  EXPECT_EQ(holder.nbFid, 3);
  EXPECT_TRUE(holder == state(2));

  t.method = MethodFidVidControl;
  // With this method the identifiers come from the status value itself. Definition 4 holds fid 4,
  // so a result of 9 proves that it was not consulted.
  m.msr.set(0, kFvStatus, 4u << 16 | ids(9, 1, 30));
  ASSERT_TRUE(t.GetPState(holder));
  EXPECT_EQ(holder.GetPStateNumber(), 4);
  EXPECT_EQ(holder.GetFid(), 9);
  EXPECT_EQ(holder.did, 1);

  PStateCimo other(*m.sa, m.cpu(0));
  EXPECT_FALSE(t.GetPState(other));
  EXPECT_FALSE(t.SetPState(other, false, false));
}

struct FidVidControl : Transitions {
  PStateTransitionerBesk t{*m.sa, MethodFidVidControl};
  // The pattern in the upper half is a marker: the intermediate write must carry it over, while
  // the final write has a zero upper half.
  void status(std::uint32_t pstate, std::uint32_t identifiers) { m.msr.set(0, kFvStatus, 0x0000ABCD00000000ull | pstate << 16 | identifiers); }
  // The limit occupies bits 10:8; the pattern above it shows whether an update keeps the other
  // bits.
  void limit(std::uint32_t pmax) { m.pci.node(0, 3, 0xDC, 0x12340000u | pmax << 8); }
  std::vector<std::uint64_t> controlWrites() const {
    std::vector<std::uint64_t> out;
    for (const auto& w : m.msr.writesOf(kFvControl)) out.push_back(w.value);
    return out;
  }
};

// Going faster lowers the number, which is impossible from 0. The first write therefore keeps the
// current identifiers and changes the number to 1, and the second returns to 0 with the new
// identifiers.
TEST_F(FidVidControl, FasterFromPStateZeroStepsThroughOne) {
  limit(4);
  status(0, ids(4, 0, 18));  // slower than the target below
  m.msr.followFidVidControl = true;
  const PStateBesk target = state(0);  // fid 20 vid 10
  EXPECT_TRUE(t.SetPState(target, false, false));
  EXPECT_EQ(controlWrites(), (std::vector<std::uint64_t>{0x0000ABCD00000000ull | 1u << 16 | ids(4, 0, 18),
                                                         std::uint64_t(0u << 16 | ids(20, 0, 10))}));
}

// The mirror case: the number is already at the limit of 3, so it first drops to 2 with unchanged
// identifiers and then goes up to 3 with the slower ones. The result is false because no wait was
// requested.
TEST_F(FidVidControl, SlowerFromTheLimitStepsBelowIt) {
  limit(3);
  status(3, ids(20, 0, 10));
  const PStateBesk target = state(4);  // fid 4 vid 18
  EXPECT_FALSE(t.SetPState(target, true, false));
  EXPECT_EQ(controlWrites(), (std::vector<std::uint64_t>{0x0000ABCD00000000ull | 2u << 16 | ids(20, 0, 10),
                                                         std::uint64_t(3u << 16 | ids(4, 0, 18))}));
}

// With a limit of 0 there is no second number to step through. The limit becomes 1, the first
// write stays at 0 and the final one uses 1.
TEST_F(FidVidControl, ZeroLimitIsRaisedToOneFirst) {
  limit(0);
  status(0, ids(20, 0, 10));
  EXPECT_FALSE(t.SetPState(state(4), true, false));
  EXPECT_EQ(m.pci.node(0, 3, 0xDC), 0x12340000u | 1u << 8);
  EXPECT_EQ(controlWrites(), (std::vector<std::uint64_t>{0x0000ABCD00000000ull | 0u << 16 | ids(20, 0, 10),
                                                         std::uint64_t(1u << 16 | ids(4, 0, 18))}));
}

TEST_F(FidVidControl, SameStateKeepsItsNumber) {
  limit(4);
  status(2, ids(12, 0, 14));
  m.msr.set(0, kStatus, 2);
  EXPECT_FALSE(t.SetPState(state(2), true, false));
  // Neither faster nor slower means no intermediate step: a single write repeats number 2.
  EXPECT_EQ(controlWrites(), (std::vector<std::uint64_t>{std::uint64_t(2u << 16 | ids(12, 0, 14))}));
  // A method value outside the enum is refused.
  t.method = 7;
  EXPECT_FALSE(t.SetPState(state(2), false, false));
}

TEST(ArdoTransitions, OddIdentifiersNeedModelClassSix) {
  struct Case {
    std::uint32_t signature;
    std::uint8_t fid;
    // Whether the request should reach the accessor. Fid 11 is refused below model class 6, while
    // the even 10 passes on class 5.
    bool handed;
  } cases[] = {{kSigFamily0FClass5, 11, false}, {kSigFamily0FClass6, 11, true}, {kSigFamily0FClass5, 10, true}};
  for (const auto& c : cases) {
    Machine m(1, {c.signature, kEdxFidVid});
    m.addFidVid(0);
    PStateTransitionerArdo t(*m.sa);
    PStateArdo target(m.cpu(0), *m.sa);
    target.fid = c.fid;
    target.vid = 6;
    EXPECT_EQ(t.SetPState(target, false, false), c.handed) << int(c.fid);
    EXPECT_EQ(m.fidVidCalls.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(m.fidVidCalls[0], (std::pair<int, int>{c.fid, 6}));
    }
  }
  // No frequency/voltage accessor was added to this machine, so even the newest class used here
  // gets false.
  Machine bare(1, {kSigFamily0FClass6, kEdxFidVid});
  PStateTransitionerArdo t(*bare.sa);
  EXPECT_FALSE(t.SetPState(PStateArdo(bare.cpu(0), *bare.sa), false, false));
}

TEST(ArdoTransitions, GetPStateReadsTheStatusByModelClass) {
  // The status holds 0x3A, binary 111010. The older class keeps five bits, which gives 0x1A, and
  // class 5 keeps all six.
  for (auto [signature, vid] : {std::pair{kSigFamily0F, 0x1A}, std::pair{kSigFamily0FClass5, 0x3A}}) {
    Machine m(1, {signature, kEdxFidVid});
    m.msr.set(0, 0xC0010042, std::uint64_t(0x3A) << 32 | 0x0E);
    PStateTransitionerArdo t(*m.sa);
    PStateArdo holder(m.cpu(0), *m.sa);
    ASSERT_TRUE(t.GetPState(holder));
    EXPECT_EQ(holder.GetFid(), 0x0E);
    EXPECT_EQ(holder.GetVid(), vid);
    PStateBesk other(*m.sa, m.cpu(0));
    EXPECT_FALSE(t.GetPState(other));
  }
}

}  // namespace
