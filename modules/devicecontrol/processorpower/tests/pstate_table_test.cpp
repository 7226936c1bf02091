/*
 * Checks how P-state tables are read from MSRs, PCI registers, _PSS packages or frequency limits,
 * and how they are written back. Tests seed a Machine first, because the table constructors read
 * their registers and limits from it, then inspect the table or call Apply. Logs are cleared
 * between construction and Apply where writes are counted. ApplyFixture starts with eight enabled
 * definitions and a known limit register, while FidVid covers tables computed from a maximum
 * frequency and the HT link speed.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/devicecontrol/processorpower/pstate_table.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

// Definition of P-state 0; the definition of state n is at kDef0 + n.
constexpr std::uint32_t kDef0 = 0xC0010064;
constexpr std::uint64_t kEnabled = 1ull << 63;

// Packs the frequency identifier from bit 0, the divisor from bit 6 and the voltage identifier
// from bit 9. Nothing is masked, so fid must stay below 64 and did below 8. def(20, 0, 10) has
// 0x1414 in its low bits.
std::uint64_t def(std::uint32_t fid, std::uint32_t did = 0, std::uint32_t vid = 0) {
  return kEnabled | vid << 9 | did << 6 | fid;
}

// Gives the P-state number at each table position. The two differ once a state has been skipped or
// a package lists states out of order.
std::vector<int> numbers(const PStateTable& t) {
  std::vector<int> out;
  for (std::size_t i = 0; i < t.size(); ++i) out.push_back(t[i].GetPStateNumber());
  return out;
}

std::vector<int> frequencies(const PStateTable& t) {
  std::vector<int> out;
  for (std::size_t i = 0; i < t.size(); ++i) out.push_back(t[i].GetCoreFrequency());
  return out;
}

void fillDefinitions(Machine& m, std::uint32_t cpu, unsigned count) {
  // State 0 gets fid 20 and vid 10, state 7 gets fid 6 and vid 17. The subtraction is unsigned, so
  // count must not exceed 11.
  for (unsigned n = 0; n < count; ++n) m.msr.set(cpu, kDef0 + n, def(20 - 2 * n, 0, 10 + n));
}

TEST(PStateTables, DisabledRegistersAreSkippedUnlessAllowed) {
  Machine m;
  fillDefinitions(m, 0, 5);
  // Same frequency as before with only the enable bit cleared, so a skip is due to that bit alone.
  m.msr.set(0, kDef0 + 2, def(16) & ~kEnabled);
  // The last argument decides about disabled states: false leaves them out, so numbers 3 and 4
  // move up one position; true keeps them.
  PStateTableBesk strict(SourceMsr, *m.sa, m.cpu(0), false);
  EXPECT_EQ(numbers(strict), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(strict.tableSource, SourceMsr);
  PStateTableBesk all(SourceMsr, *m.sa, m.cpu(0), true);
  EXPECT_EQ(numbers(all), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(all[2].IsEnabled());

  // The shift and the | bind tighter than the conditional, so each register but the seventh gets
  // bit 27 plus its own number. The seventh is 0 and is skipped as disabled.
  for (unsigned n = 0; n < 8; ++n) m.pci.node(0, 4, 0x1E0 + 4 * n, n == 6 ? 0 : 1u << 27 | n);
  PStateTableCimo pci(SourcePci, *m.sa, m.cpu(0), false);
  EXPECT_EQ(numbers(pci), (std::vector<int>{0, 1, 2, 3, 4, 5, 7}));
}

TEST(PStateTables, RegisterTablesRefuseOtherSources) {
  Machine m;
  try {
    PStateTableBesk t(SourcePss, *m.sa, m.cpu(0), false);
    // Reached only if the constructor did not throw. An exception of another type is not caught
    // here and fails the test as well.
    FAIL();
  } catch (const PStateError& e) {
    EXPECT_STREQ(e.what(), "PStateTableBesk: Unknown Source");
  }
  try {
    PStateTableCimo t(SourceFidVid, *m.sa, m.cpu(0), false);
    FAIL();
  } catch (const PStateError& e) {
    EXPECT_STREQ(e.what(), "PStateTableCimo: Unknown Source");
  }
}

TEST(PStateTables, LimitsOfEachFamily) {
  // MSR 0xC0010071: maxFid bits 54:49, minVid 48:42, maxVid 41:35.
  auto limits = [](std::uint64_t maxFid, std::uint64_t minVid, std::uint64_t maxVid) {
    return maxFid << 49 | minVid << 42 | maxVid << 35;
  };
  Machine m;
  m.msr.set(0, 0xC0010071, limits(26, 40, 0));
  PStateTableBesk besk(SourceMsr, *m.sa, m.cpu(0), false);
  // Fid 26 is 26 * 100 MHz here, while the other family adds 8 first: (26 + 8) * 100 = 3400.
  EXPECT_EQ(besk.GetMaxFrequency(), 2600);
  // The same maxVid of 0 reads as 0 V in this family but as 1.55 V in the one below.
  EXPECT_DOUBLE_EQ(besk.GetMaxVoltage(), 0.0);
  EXPECT_DOUBLE_EQ(besk.GetMinVoltage(), 1.55 - 0.0125 * 40);
  PStateTableCimo cimo(SourceMsr, *m.sa, m.cpu(0), false);
  EXPECT_EQ(cimo.GetMaxFrequency(), 3400);
  EXPECT_DOUBLE_EQ(cimo.GetMaxVoltage(), 1.55);

  // MSR 0xC0010042: maxFid bits 21:16, startFid 13:8; maxVid 52:48 and minVid 60:56 below class 5.
  Machine old(1, {kSigFamily0F, kEdxFidVid, 0, 9});
  // maxVid 33 does not fit in five bits: 33 & 0x1F = 1, as checked below. maxFid 14 gives 800 + 14
  // * 100 = 2200 MHz.
  old.msr.set(0, 0xC0010042, std::uint64_t(20) << 56 | std::uint64_t(33) << 48 | 14u << 16 | 4u << 8);
  PStateTableArdo ardo(*old.sa, old.cpu(0), std::vector<PssEntry>{});
  EXPECT_EQ(ardo.GetMaxFrequency(), 2200);
  EXPECT_EQ(ardo.maxVid, 1);  // five bits below class 5
  // One step of 0.025 V below 1.55 V, less 0.1 V for brand 9, gives 1.425 V. The minimum takes 20
  // steps and gives 0.95 V.
  EXPECT_NEAR(ardo.GetMaxVoltage(), 1.55 - 0.025 - 0.1, 1e-9);
  EXPECT_NEAR(ardo.GetMinVoltage(), 1.55 - 0.025 * 20 - 0.1, 1e-9);
  // This table type cannot be applied to the MSRs.
  EXPECT_FALSE(ardo.Apply(SourceMsr));

  Machine newer(1, {kSigFamily0FClass5, kEdxFidVid, 0, 9});
  newer.msr.set(0, 0xC0010042, std::uint64_t(34) << 48 | 42u << 16);
  PStateTableArdo ardo5(*newer.sa, newer.cpu(0), std::vector<PssEntry>{});
  // Fid 42 is no usable maximum, so the frequency is 0 rather than 800 + 4200.
  EXPECT_EQ(ardo5.GetMaxFrequency(), 0);
  // The minVid bits of the register are 0 here, yet at class 5 the limit is 0x3F.
  EXPECT_EQ(ardo5.minVid, 0x3F);
  // Vid 34 needs the sixth bit. From 32 on the voltage starts at 0.7625 V and falls by 0.0125 V a
  // step: two steps give 0.7375 V.
  EXPECT_NEAR(ardo5.GetMaxVoltage(), 0.7625 - 0.0125 * 2, 1e-9);  // no brand offset in the low range
}

struct ApplyFixture : ::testing::Test {
  Machine m;
  void SetUp() override {
    fillDefinitions(m, 0, 8);
    // Bits 10..8 hold the highest P-state number, here 5. The other bits are a pattern that must
    // survive an update of that field.
    m.pci.node(0, 3, 0xDC, 0xABCDE000 | 0x500);
  }
  std::vector<std::uint32_t> writtenMsrs() const {
    std::vector<std::uint32_t> out;
    for (const auto& w : m.msr.writes) out.push_back(w.msr);
    return out;
  }
};

TEST_F(ApplyFixture, WritesEveryStateAndTheHighestNumber) {
  // The last two fields, control and status, supply the P-state numbers 0, 3 and 1.
  std::vector<PssEntry> package{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 3, 3}, {0, 0, 0, 0, 1, 1}};
  PStateTableBesk t(*m.sa, m.cpu(0), package, false);
  ASSERT_EQ(t.size(), 3u);
  m.msr.writes.clear();
  EXPECT_TRUE(t.Apply(SourceMsr));
  // Writes follow table order, not number order.
  EXPECT_EQ(writtenMsrs(), (std::vector<std::uint32_t>{kDef0, kDef0 + 3, kDef0 + 1}));
  // The limit is the highest number, 3, not the last one written or the count.
  EXPECT_EQ(m.pci.node(0, 3, 0xDC), 0xABCDE000u | 0x300);
  EXPECT_FALSE(t.Apply(SourcePci));
}

TEST_F(ApplyFixture, StopsAtANumberBeyondTheFamilysRegisters) {
  // Number 5 is one past this family's last register, 4. It is in the middle, so the test shows
  // what happens to entries on both sides.
  std::vector<PssEntry> package{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 5}, {0, 0, 0, 0, 1, 1}};
  PStateTableBesk t(*m.sa, m.cpu(0), package, false);
  ASSERT_EQ(t.size(), 3u);
  m.msr.writes.clear();
  EXPECT_FALSE(t.Apply(SourceMsr));
  // State 0 was written before the bad number was met and stays written; state 1 and the limit
  // register are not touched.
  EXPECT_EQ(writtenMsrs(), (std::vector<std::uint32_t>{kDef0}));
  EXPECT_EQ(m.pci.node(0, 3, 0xDC), 0xABCDE000u | 0x500);
}

TEST_F(ApplyFixture, FailedWritesAreReported) {
  PStateTableCimo t(SourceMsr, *m.sa, m.cpu(0), false);
  // Set after construction. The failure in the middle of the table must also keep the limit from
  // being updated.
  m.msr.failWrites.insert(kDef0 + 2);
  EXPECT_FALSE(t.Apply(SourceMsr));
  EXPECT_EQ(m.pci.node(0, 3, 0xDC), 0xABCDE000u | 0x500);

  m.msr.failWrites.clear();
  m.pci.failWrites.insert({0, 0x18, 3, 0xDC});
  EXPECT_TRUE(t.Apply(SourceMsr));  // the definitions were written; the limit is only reported
  EXPECT_EQ(m.pci.node(0, 3, 0xDC), 0xABCDE000u | 0x500);
  m.pci.failWrites.clear();
  EXPECT_TRUE(t.Apply(SourceMsr));
  // Eight states, so the highest number is 7.
  EXPECT_EQ(m.pci.node(0, 3, 0xDC), 0xABCDE000u | 0x700);
}

// The log sink is a plain function pointer that carries no context, so the messages go to a global
// that has to be cleared before use.
std::vector<std::string> gReported;
void collect(const char* message) { gReported.emplace_back(message); }

TEST_F(ApplyFixture, AnAccessorThatCannotWriteTheLimitStillAppliesTheStates) {
  // The system's PCI accessor reads but never writes.
  PStateTableCimo t(SourceMsr, *m.sa, m.cpu(0), false);
  m.pci.failWrites.insert({0, 0x18, 3, 0xDC});
  m.msr.writes.clear();
  gReported.clear();
  SetPStateLogSink(&collect);
  EXPECT_TRUE(t.Apply(SourceMsr));
  // The sink is global; left installed, it would go on collecting messages from later calls and
  // tests.
  SetPStateLogSink(nullptr);
  EXPECT_EQ(writtenMsrs().size(), t.size());
  // The failed limit write leaves Apply successful, so this one message is the only sign of it.
  ASSERT_EQ(gReported.size(), 1u);
  EXPECT_NE(gReported[0].find("P-state limit of node 0 cannot be written"), std::string::npos) << gReported[0];
  // Without the sink nothing is reported and the answer is the same.
  EXPECT_TRUE(t.Apply(SourceMsr));
  EXPECT_EQ(gReported.size(), 1u);
}

TEST_F(ApplyFixture, EmptyTableWritesNothing) {
  // A value of 0 has no enable bit, so the strict table below has no states.
  for (unsigned n = 0; n < 8; ++n) m.msr.set(0, kDef0 + n, 0);
  PStateTableBesk t(SourceMsr, *m.sa, m.cpu(0), false);
  ASSERT_TRUE(t.empty());
  m.msr.writes.clear();
  // Applying nothing counts as failure, and neither the definitions nor the limit may be touched.
  EXPECT_FALSE(t.Apply(SourceMsr));
  EXPECT_TRUE(m.msr.writes.empty());
  EXPECT_TRUE(m.pci.writes.empty());
}

TEST_F(ApplyFixture, CimoHoldsTheMirroredFirstStateAroundItsWrite) {
  // Model 3 stepping 1 with bit 36 of MSR 0xC001001F: F4x1E4 mirrors P-state 1.
  m.cpuid(0).leaves[1][0] = kSigFamily11;
  m.msr.set(0, 0xC001001F, std::uint64_t(1) << 36);
  m.pci.node(0, 4, 0x1E4, 0x1234);
  // Bit 0 is set here so that the test can see it cleared for the write to 0x1E4 and restored
  // afterwards.
  m.pci.node(0, 3, 0x64, 0x81);
  PStateTableCimo t(SourceMsr, *m.sa, m.cpu(0), false);
  ASSERT_EQ(t.p1RegisterMismatch, 1);
  // Construction comes first because it detects the mismatch; only the writes of Apply are
  // compared below.
  m.pci.writes.clear();
  ASSERT_TRUE(t.Apply(SourceMsr));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // (register, value)
  // Keeps only register and value, as the expected sequence concerns order: clear the bit, write
  // the mirrored state, restore, then update the limit.
  for (const auto& [key, value] : m.pci.writes) writes.emplace_back(std::get<3>(key), value);
  EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {0x64, 0x80}, {0x1E4, 0x1234}, {0x64, 0x81}, {0xDC, 0xABCDE000u | 0x700}}));
  // Apply must not leave bit 33 set.
  EXPECT_EQ(m.msr.get(0, 0xC001001F) & (1ull << 33), 0u);

  Machine early(1, {0x00200F30});  // model 3 stepping 0: not checked
  early.msr.set(0, 0xC001001F, std::uint64_t(1) << 36);
  early.pci.node(0, 4, 0x1E4, 0x1234);
  EXPECT_EQ(PStateTableCimo(SourceMsr, *early.sa, early.cpu(0), true).p1RegisterMismatch, 0);
}

// Family 0Fh tables synthesised from the limits and the HT link.
struct FidVid : ::testing::Test {
  Machine m{1, {kSigFamily0FClass5, kEdxFidVid}};
  // startFid matters only when maxFid is not usable.
  void limits(std::uint32_t maxFid, std::uint32_t startFid, std::uint32_t maxVid) {
    m.msr.set(0, 0xC0010042, std::uint64_t(maxVid) << 48 | maxFid << 16 | startFid << 8);
  }
  // Seeds node 0 with one two-link capability. Link 1 has the end-of-chain bit 0x40, so the speed
  // comes from the code of link 0 alone.
  void link(std::uint32_t code) {
    m.pci.set(0, 0x18, 0, 0, 0x11001022);
    m.pci.set(0, 0x18, 0, 0x0C, 0);
    m.pci.set(0, 0x18, 0, 0x34, 0x80);
    m.pci.set(0, 0x18, 0, 0x80, 0x08);
    m.pci.set(0, 0x18, 0, 0x84, 0);
    m.pci.set(0, 0x18, 0, 0x88, 0x40);
    m.pci.set(0, 0x18, 0, 0x8C, code << 8);
    m.pci.set(0, 0x18, 0, 0x9C, 0);
  }
};

TEST_F(FidVid, StepsDownByTwoHundredThenAddsTheLinkSpeed) {
  link(6);  // 1000 MHz
  // maxFid 16 gives 800 + 1600 = 2400 MHz as the first state. With 42 the table starts from
  // startFid 12, which is 2000. maxFid 1 is 900, below the 1000 of the link, so the table is
  // empty.
  struct Case {
    std::uint32_t maxFid, startFid;
    std::vector<int> mhz;
  } cases[] = {{16, 0, {2400, 2200, 2000, 1800, 1000}},
               {28, 0, {3600, 3400, 3200, 3000, 2800, 2600, 1000}},
               {42, 12, {2000, 1800, 1000}},  // no usable maximum: from the start identifier
               {1, 0, {}}};                    // slower than the link itself: nothing
  for (const auto& c : cases) {
    limits(c.maxFid, c.startFid, 8);
    PStateTableArdo t(*m.sa, m.cpu(0));
    EXPECT_EQ(t.tableSource, SourceFidVid);
    EXPECT_EQ(frequencies(t), c.mhz) << c.maxFid;
  }
}

TEST_F(FidVid, EveryStateHasTheVoltageTwoStepsAboveTheLimit) {
  link(6);
  // The limit of 30 plus two steps is 32, the first identifier of the low range, which is 0.7625 V
  // for each state.
  limits(16, 0, 30);  // v = 32: low range at class 5
  PStateTableArdo t(*m.sa, m.cpu(0));
  ASSERT_FALSE(t.empty());
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_NEAR(t[i].GetCoreVoltage(), 0.7625, 1e-9) << i;
}

TEST_F(FidVid, NoStateBelowTheLowestFrequencyIdentifier) {
  // Link codes 0 to 4 (200 to 600 MHz) are below identifier 0 (800 MHz).
  struct Case {
    std::uint32_t code;
    // Code 5 is 800 MHz, exactly identifier 0, and is still added. Codes 0 and 4 lie below it, so
    // those tables end with the last step of 200.
    std::vector<int> mhz;
  } cases[] = {{0, {2400, 2200, 2000, 1800, 1600, 1400}},
               {4, {2400, 2200, 2000, 1800, 1600, 1400}},
               {5, {2400, 2200, 2000, 1800, 1600, 800}}};
  for (const auto& c : cases) {
    link(c.code);
    limits(16, 0, 8);
    PStateTableArdo t(*m.sa, m.cpu(0));
    EXPECT_EQ(frequencies(t), c.mhz) << c.code;
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_GE(t[i].GetCoreFrequency(), 800) << c.code;
  }
}

TEST_F(FidVid, WithoutALinkThereIsNoZeroMegahertzState) {
  // Fid 4 is 1200 MHz. No northbridge registers are seeded, so there is no link speed to append,
  // and the steps run down to 800 without a 0 at the end.
  limits(4, 0, 8);
  PStateTableArdo t(*m.sa, m.cpu(0));
  EXPECT_EQ(frequencies(t), (std::vector<int>{1200, 1000, 800}));
}

}  // namespace
