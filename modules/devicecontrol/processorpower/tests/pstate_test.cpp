/*
 * Exercises the P-state model against a simulated machine whose MSRs and PCI node registers are
 * plain tables the tests fill in. A typical test stores a raw value, builds a state object from a
 * register address, a firmware entry or nothing, and compares the decoded fields, frequencies and
 * voltages with hand-computed numbers. The fake also records reads and writes, which lets tests
 * prove that a refused address touched no register and that a temporary register change was
 * undone. The registers must be set before the state is constructed, because construction is what
 * reads them.
 */
#include <gtest/gtest.h>

#include "modules/devicecontrol/processorpower/hw_access.h"
#include "modules/devicecontrol/processorpower/pstate.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"

using namespace pptest;

namespace {

constexpr std::uint32_t kDef0 = 0xC0010064;
constexpr std::uint64_t kEnabled = 1ull << 63;

// Packs the fields at the positions the definition register uses: fid from bit 0, did from 6, vid
// from 9, nbDid at 22, nbVid from 25, iddValue from 32, iddDiv from 40. Arguments are not masked,
// so a value too wide for its field would spill into the next one. The enable bit is set here;
// tests wanting a disabled register clear it afterwards.
std::uint64_t msrState(std::uint32_t fid, std::uint32_t did, std::uint32_t vid, std::uint32_t nbDid = 0,
                       std::uint32_t nbVid = 0, std::uint32_t iddValue = 0, std::uint32_t iddDiv = 0) {
  return kEnabled | std::uint64_t(iddDiv) << 40 | std::uint64_t(iddValue) << 32 | std::uint64_t(nbVid) << 25 |
         std::uint64_t(nbDid) << 22 | vid << 9 | did << 6 | fid;
}

// Stores the value first and then lets the constructor read it back, so decoding is tested through
// the real register path. The cast to a 32-bit address matters: a 16-bit argument selects the
// constructor for PCI function 4 registers instead.
template <class State>
State fromMsr(Machine& m, std::uint32_t n, std::uint64_t value, bool allowDisabled = false, std::size_t cpu = 0) {
  m.msr.set(std::uint32_t(cpu), kDef0 + n, value);
  return State(*m.sa, m.cpu(cpu), std::uint32_t(kDef0 + n), allowDisabled);
}

TEST(PStateModel, CoreFrequenciesOfEachFamily) {
  Machine m;
  struct Case {
    // The expected values are 100 * (fid + 16) / 2^did for the first type and 100 * (fid + 8) /
    // 2^did for the second. Fid 10 with did 1 gives 2600 / 2 = 1300 and 1800 / 2 = 900.
    std::uint32_t fid, did;
    int besk, cimo;
  } cases[] = {{0, 0, 1600, 800}, {0, 3, 200, 100}, {10, 0, 2600, 1800}, {10, 1, 1300, 900}};
  for (const auto& c : cases) {
    EXPECT_EQ(fromMsr<PStateBesk>(m, 0, msrState(c.fid, c.did, 0)).GetCoreFrequency(), c.besk);
    EXPECT_EQ(fromMsr<PStateCimo>(m, 0, msrState(c.fid, c.did, 0)).GetCoreFrequency(), c.cimo);
  }
}

TEST(PStateModel, BeskDecodesEveryFieldOfADefinitionRegister) {
  Machine m;
  m.pci.node(0, 3, 0xD4, 0x20 | 6);  // northbridge fid 6, valid
  // Every field gets a different value, so a swapped or misaligned field cannot pass by chance.
  // The vid 0x55 is 85, giving 1.55 - 1.0625 = 0.4875 V.
  auto s = fromMsr<PStateBesk>(m, 3, msrState(0x2A, 2, 0x55, 1, 0x33, 0x9C, 2));
  EXPECT_TRUE(s.IsEnabled());
  EXPECT_EQ(s.GetPStateNumber(), 3);
  EXPECT_EQ(s.GetFid(), 0x2A);
  EXPECT_EQ(s.did, 2);
  EXPECT_EQ(s.GetVid(), 0x55);
  EXPECT_EQ(s.nbDid, 1);
  EXPECT_EQ(s.nbVid, 0x33);
  EXPECT_EQ(s.iddValue, 0x9C);
  EXPECT_EQ(s.iddDiv, 2);
  EXPECT_DOUBLE_EQ(s.GetCoreVoltage(), 1.55 - 0.0125 * 0x55);
  EXPECT_DOUBLE_EQ(s.GetNbVoltage(), 1.55 - 0.0125 * 0x33);
  EXPECT_EQ(s.GetNbFrequency(), 200 * (6 + 4) / 2);
  ASSERT_EQ(s.GetProcessors().size(), 1u);
  EXPECT_EQ(s.GetProcessors()[0], &m.cpu(0));

  // Bit 5 is now clear, so the node's fid 6 must not be used: with nbDid 1 it would give 1000,
  // while the expected result is 800.
  m.pci.node(0, 3, 0xD4, 6);  // not valid
  EXPECT_EQ(fromMsr<PStateBesk>(m, 3, msrState(1, 0, 0, 1)).GetNbFrequency(), 800);
}

TEST(PStateModel, DisabledRegistersAreRefusedUnlessAllowed) {
  Machine m;
  // The message is compared, not just the type, because the MSR path and the function 4 path below
  // word their refusals differently. That shows which check fired.
  try {
    fromMsr<PStateBesk>(m, 2, msrState(1, 0, 0) & ~kEnabled);
    FAIL();
  } catch (const PStateError& e) {
    EXPECT_STREQ(e.what(), "Disabled PState");
  }
  EXPECT_THROW(fromMsr<PStateCimo>(m, 2, 0), PStateError);
  EXPECT_FALSE(fromMsr<PStateCimo>(m, 2, msrState(5, 0, 0) & ~kEnabled, true).IsEnabled());

  // The function 4 layout has its enable flag in bit 27 rather than bit 63. The P-state number
  // follows from the offset: (0x1E8 - 0x1E0) / 4 = 2.
  m.pci.node(0, 4, 0x1E8, 0x7);  // bit 27 clear
  try {
    PStateBesk s(*m.sa, m.cpu(0), std::uint16_t(0x1E8), false);
    FAIL();
  } catch (const PStateError& e) {
    EXPECT_STREQ(e.what(), "PState Disabled");
  }
  PStateBesk allowed(*m.sa, m.cpu(0), std::uint16_t(0x1E8), true);
  EXPECT_FALSE(allowed.IsEnabled());
  EXPECT_EQ(allowed.GetPStateNumber(), 2);
}

TEST(PStateModel, EntriesNameTheirDefinitionRegisterWithinTheEight) {
  Machine m;
  m.msr.set(0, kDef0 + 2, msrState(4, 0, 8));
  // The fifth value is the control word, which names definition register 2. The fid is then read
  // from that register, while the entry itself stays available with its own frequency of 2000.
  PssEntry e{2000, 1, 2, 3, 2, 2};
  PStateBesk s(*m.sa, m.cpu(0), e, false);
  EXPECT_EQ(s.GetPStateNumber(), 2);
  EXPECT_EQ(s.GetFid(), 4);
  ASSERT_NE(s.GetPssEntry(), nullptr);
  EXPECT_EQ(s.GetPssEntry()->coreFrequency, 2000u);
  EXPECT_EQ(s.GetXpssEntry(), nullptr);

  // Firmware data must never pick an arbitrary register.
  m.msr.reads.clear();
  // 8 is the first number past the eight registers. 0xFFFFFFFF would turn into a valid 7 if the
  // code masked the control instead of checking its range. Disabled states are allowed here, so
  // the range check alone must cause the refusal, and it must come before any read.
  for (std::uint32_t control : {8u, 0x1234u, 0xFFFFFFFFu}) {
    PssEntry bad{2000, 1, 2, 3, control, 0};
    EXPECT_THROW(PStateCimo(*m.sa, m.cpu(0), bad, true), PStateError) << control;
  }
  EXPECT_TRUE(m.msr.reads.empty());
  EXPECT_THROW(PStateBesk(*m.sa, m.cpu(0), std::uint32_t(0xC0010010), true), PStateError);
  // 0x1E2 is not on a four-byte boundary, and 0x200 is one register past the last of the eight,
  // 0x1E0 + 7 * 4 = 0x1FC.
  EXPECT_THROW(PStateBesk(*m.sa, m.cpu(0), std::uint16_t(0x1E2), true), PStateError);
  EXPECT_THROW(PStateBesk(*m.sa, m.cpu(0), std::uint16_t(0x200), true), PStateError);
}

TEST(PStateModel, XpssControlBufferSizes) {
  Machine m;
  m.msr.set(0, kDef0 + 1, msrState(3, 0, 0));
  XpssEntry e;
  e.control = {1, 0, 0, 0};
  try {
    PStateBesk s(*m.sa, m.cpu(0), e, false);
    FAIL();
  } catch (const PStateError& err) {
    EXPECT_STREQ(err.what(), "XPSS Control size incorrect (must be 64 bits)");
  }
  // Eight bytes are accepted, and the low four, read in little-endian order, select register 1.
  // The nonzero upper bytes and the two-byte status must not disturb that choice.
  e.control = {1, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  e.status = {7, 7};
  PStateCimo s(*m.sa, m.cpu(0), e, false);
  EXPECT_EQ(s.GetPStateNumber(), 1);
  EXPECT_EQ(s.GetFid(), 3);

  auto clone = s.Clone();
  ASSERT_NE(clone->GetXpssEntry(), nullptr);
  EXPECT_EQ(clone->GetXpssEntry()->control, e.control);
  // Different data pointers prove that the clone owns its own buffer, so it stays valid after the
  // original is gone, while still comparing equal.
  EXPECT_NE(clone->GetXpssEntry()->control.data(), s.GetXpssEntry()->control.data());
  EXPECT_TRUE(*clone == s);
}

TEST(PStateModel, BeskFromFunctionFourRegister) {
  Machine m;
  // This layout differs from the MSR one: iddDiv sits from bit 25, iddValue from bit 17 and nbDid
  // at bit 16, with vid, did and fid placed as before.
  const std::uint32_t x = 1u << 27 | 3u << 25 | 0x44u << 17 | 1u << 16 | 0x21u << 9 | 1u << 6 | 0x12;
  m.pci.node(0, 4, 0x1EC, x);
  // The two candidate voltage identifiers differ, so picking the wrong half would show up as 0x15
  // instead of 0x2A.
  m.pci.node(0, 4, 0x1F4, 0x2Au << 7 | 0x15);
  PStateBesk s(*m.sa, m.cpu(0), std::uint16_t(0x1EC), false);
  EXPECT_EQ(s.GetPStateNumber(), 3);
  EXPECT_EQ(s.fid, 0x12);
  EXPECT_EQ(s.did, 1);
  EXPECT_EQ(s.vid, 0x21);
  EXPECT_EQ(s.nbDid, 1);
  EXPECT_EQ(s.nbVid, 0x2A);  // bits 13:7 because nbDid is set
  EXPECT_EQ(s.iddValue, 0x44);
  EXPECT_EQ(s.iddDiv, 3);
}

TEST(PStateModel, CimoFunctionFourReadSetsAndRestoresExtendedConfigAccess) {
  Machine m;
  m.msr.set(0, 0xC001001F, 0x0000000100000005ull);  // bit 32 set, bit 33 clear
  m.pci.node(0, 4, 0x1E0, 1u << 27 | 0x10);
  PStateCimo s(*m.sa, m.cpu(0), std::uint16_t(0x1E0), false);
  EXPECT_EQ(s.fid, 0x10);
  auto writes = m.msr.writesOf(0xC001001F);
  ASSERT_EQ(writes.size(), 2u);
  // The first write turns the upper half from 1 into 3, which sets bit 33 and keeps bit 32 and the
  // low half. The second puts the saved value back, so the processor's configuration is unchanged
  // after the read.
  EXPECT_EQ(writes[0].value, 0x0000000300000005ull);
  EXPECT_EQ(writes[1].value, 0x0000000100000005ull);

  m.msr.writes.clear();
  m.msr.set(0, 0xC001001F, 0x0000000200000000ull);  // already set: left alone
  PStateCimo again(*m.sa, m.cpu(0), std::uint16_t(0x1E0), false);
  EXPECT_TRUE(m.msr.writesOf(0xC001001F).empty());
}

TEST(PStateModel, CimoMemoryClock) {
  // In the first register bit 6 marks the fid as valid and the multiplier is fid + 8, so 2 gives
  // 10 and 25 gives 33. In the second, bit 3 marks the memory clock as valid and the low bits hold
  // its code. A result of 0 means that no frequency is known.
  const struct Case {
    std::uint32_t d4, f294;
    int mhz;
  } cases[] = {
      {0x40 | 2, 0x8 | 1, 250},  // multiplier 10, code 1
      {0x00, 0x8 | 3, 400},      // fid not valid: multiplier 16
      {0x40 | 25, 0x8 | 0, 0},   // multiplier 33 is past the table
      {0x40 | 1, 0x0 | 1, 0},    // memory clock not valid
  };
  for (const auto& c : cases) {
    // A fresh machine for each case keeps register values from carrying over. The holder is built
    // without a definition register, so the frequency can come only from the node.
    Machine m;
    m.pci.node(0, 3, 0xD4, c.d4);
    m.pci.node(0, 2, 0x94, c.f294);
    PStateCimo holder(*m.sa, m.cpu(0));
    EXPECT_EQ(holder.GetNbFrequency(), c.mhz) << c.d4;
  }
  EXPECT_EQ(MemoryClockTable(16, 1), 266);
  EXPECT_EQ(MemoryClockTable(31, 3), 388);
  // A multiplier of 7 cannot come from a valid fid, since fid + 8 is at least 8, so the lower
  // bound is checked by a direct call.
  EXPECT_EQ(MemoryClockTable(7, 0), 0);
}

TEST(PStateModel, CimoNodeVoltageComesFromTheNode) {
  Machine m;
  m.pci.node(0, 3, 0xDC, 0x30u << 12);
  // The MSR carries 0x7F in the node voltage field as a decoy. The expected 0x30, from bit 12
  // upward of the node register, gives 1.55 - 0.6 = 0.95 V.
  auto s = fromMsr<PStateCimo>(m, 0, msrState(1, 0, 2, 0, 0x7F));
  EXPECT_EQ(s.nbVid, 0x30);
  EXPECT_DOUBLE_EQ(s.GetNbVoltage(), 1.55 - 0.0125 * 0x30);
}

TEST(PStateModel, StoreToMsrKeepsForeignBitsAndReportsFailure) {
  Machine m;
  auto besk = fromMsr<PStateBesk>(m, 1, msrState(0x11, 1, 0x22, 1, 0x33, 0x44, 1));
  // None of these bits overlap the state's fields, so the register must end up as the plain OR of
  // both values. A lost bit or a stray write to a reserved one breaks the equality.
  const std::uint64_t previous = 0x7FFFFC0001BF0000ull;  // only bits the state does not own
  m.msr.set(0, kDef0 + 4, previous);
  ASSERT_TRUE(besk.StoreToMsr(*m.sa, kDef0 + 4));
  EXPECT_EQ(m.msr.get(0, kDef0 + 4), previous | msrState(0x11, 1, 0x22, 1, 0x33, 0x44, 1));

  auto cimo = fromMsr<PStateCimo>(m, 1, msrState(0x11, 1, 0x22, 0, 0, 0x44, 1));
  // Bits 31:16 are all set here, including the node fields at 22 and 31:25. This type must leave
  // them alone, whereas the previous one writes them.
  m.msr.set(0, kDef0 + 5, 0x7FFFFC00FFFF0000ull);
  ASSERT_TRUE(cimo.StoreToMsr(*m.sa, kDef0 + 5));
  EXPECT_EQ(m.msr.get(0, kDef0 + 5), 0x7FFFFC00FFFF0000ull | msrState(0x11, 1, 0x22, 0, 0, 0x44, 1));

  m.msr.failWrites.insert(kDef0 + 4);
  EXPECT_FALSE(besk.StoreToMsr(*m.sa, kDef0 + 4));
  m.msr.writes.clear();
  // The target must be one of the eight definition registers; kDef0 + 8 is the first address past
  // them. The write log was cleared just before, so an empty log proves the refusal came before
  // any write.
  EXPECT_FALSE(besk.StoreToMsr(*m.sa, 0xC0010015));
  EXPECT_FALSE(cimo.StoreToMsr(*m.sa, kDef0 + 8));
  EXPECT_TRUE(m.msr.writes.empty());
}

TEST(PStateModel, HoldersStartUnset) {
  Machine m;
  // A holder has no P-state until one is read into it. 255 marks that here, while the last type
  // uses -1, so callers must handle both.
  EXPECT_EQ(PStateBesk(*m.sa, m.cpu(0)).GetPStateNumber(), 255);
  EXPECT_EQ(PStateCimo(*m.sa, m.cpu(0)).GetPStateNumber(), 255);
  Machine old(1, {kSigFamily0F, kEdxFidVid});
  EXPECT_EQ(PStateArdo(old.cpu(0), *old.sa).GetPStateNumber(), -1);
  EXPECT_TRUE(PStateArdo(old.cpu(0), *old.sa).IsEnabled());
}

TEST(PStateModel, ArdoVoltages) {
  // Voltage starts at 1.55 and falls by 0.025 per vid: 31 gives 0.775. From model class 5, steps
  // past 31 are 0.0125, so 32 gives 0.7625 there but 0.75 on the older class. The nonzero brands
  // listed lower the result by 0.1.
  struct Case {
    std::uint32_t signature, brand;
    std::uint8_t vid;
    double volts;
  } cases[] = {
      {kSigFamily0FClass5, 0, 31, 0.775}, {kSigFamily0FClass5, 0, 32, 0.7625}, {kSigFamily0F, 0, 32, 0.75},
      {kSigFamily0FClass5, 9, 31, 0.675}, {kSigFamily0FClass5, 35, 32, 0.6625}, {kSigFamily0F, 30, 0, 1.45},
  };
  for (const auto& c : cases) {
    Machine m(1, {c.signature, kEdxFidVid, 0, c.brand});
    PStateArdo s(m.cpu(0), *m.sa);
    s.vid = c.vid;
    EXPECT_NEAR(s.GetCoreVoltage(), c.volts, 1e-9) << int(c.vid) << " brand " << c.brand;
  }
}

TEST(PStateModel, ArdoFrequencyVoltageEncoding) {
  // The reverse conversion: fid is (MHz - 800) / 100, so 2000 gives 12, and 850, which lies
  // between two steps, gives 0. For 0.75 V the fine steps give 31 + 0.025 / 0.0125 = 33, and the
  // coarse ones 0.8 / 0.025 = 32.
  struct Case {
    std::uint32_t signature;
    int mhz;
    double volts;
    int fid, vid;
  } cases[] = {{kSigFamily0F, 2000, 1.3, 12, 10},
               {kSigFamily0FClass5, 2000, 0.75, 12, 33},
               {kSigFamily0FClass5, 2000, 0.775, 12, 31},
               {kSigFamily0F, 1000, 0.75, 2, 32},
               {kSigFamily0F, 850, 1.0, 0, 22}};
  for (const auto& c : cases) {
    Machine m(1, {c.signature, kEdxFidVid});
    PStateArdo s(m.cpu(0), *m.sa, c.mhz, c.volts);
    EXPECT_EQ(s.GetFid(), c.fid) << c.mhz << " " << c.volts;
    EXPECT_EQ(s.GetVid(), c.vid) << c.mhz << " " << c.volts;
    EXPECT_EQ(s.parameters.pllLockTime, 400u);
  }
}

TEST(PStateModel, ArdoDecodesControlAndStatus) {
  Machine m(2, {kSigFamily0FClass5, kEdxFidVid});
  // fid 14, vid 9 in the control; status vid 40; parameters in the upper bits.
  const std::uint32_t control = 3u << 30 | 2u << 28 | 1u << 27 | 5u << 20 | 1u << 18 | 7u << 11 | 9u << 6 | 14;
  PssEntry e{2200, 1, 2, 3, control, 40u << 6};
  PStateArdo s(e, *m.sa, m.cpu(1));
  EXPECT_EQ(s.GetFid(), 14);
  EXPECT_EQ(s.GetVid(), 40);  // model class 5, bit 27 set, status bits 31:29 clear
  EXPECT_EQ(s.parameters.voltageStabilizationTime, 7u);
  EXPECT_EQ(s.parameters.maxVoltageStep, 1u);
  // The lock time is scaled by 200, so the coded 5 becomes 1000; the neighbouring fields are
  // returned as coded.
  EXPECT_EQ(s.parameters.pllLockTime, 1000u);
  EXPECT_EQ(s.parameters.rampVoltageOffset, 2u);
  EXPECT_EQ(s.parameters.isochronousReliefTime, 3u);
  EXPECT_EQ(s.GetCoreFrequency(), 2200);
  EXPECT_EQ(s.GetProcessors().size(), 2u);  // every processor of its node

  // Bit 29 of the status is set, so its vid 40 is not taken and the control's 9 is used.
  PssEntry statusBusy{2200, 1, 2, 3, control, 1u << 29 | 40u << 6};
  EXPECT_EQ(PStateArdo(statusBusy, *m.sa, m.cpu(0)).GetVid(), 9);

  XpssEntry x;
  x.control = {1, 0, 0, 0, 0};
  x.status = {0, 0, 0, 0};
  try {
    PStateArdo bad(x, *m.sa, m.cpu(0));
    FAIL();
  } catch (const PStateError& err) {
    EXPECT_STREQ(err.what(), "XPSS Package control word size incorrect (must be 32 bits).");
  }
  x.control = {14, 0, 0, 0};
  EXPECT_EQ(PStateArdo(x, *m.sa, m.cpu(0)).GetFid(), 14);
}

TEST(PStateModel, ComparisonsAreConsistentBothWays) {
  Machine m(2);
  // Frequency decides the order first and voltage breaks ties. The third state has the highest
  // voltage but still ranks below the faster one.
  auto fast = fromMsr<PStateBesk>(m, 0, msrState(10, 0, 20));
  auto slow = fromMsr<PStateBesk>(m, 1, msrState(4, 0, 30));
  auto slowHighVoltage = fromMsr<PStateBesk>(m, 2, msrState(4, 0, 10));
  auto fastOther = fromMsr<PStateBesk>(m, 0, msrState(10, 0, 20), false, 1);
  auto cimo = fromMsr<PStateCimo>(m, 0, msrState(10, 0, 20));

  EXPECT_TRUE(slow < fast);
  EXPECT_TRUE(fast > slow);
  EXPECT_FALSE(slow > fast);
  EXPECT_TRUE(slowHighVoltage <= fast);
  EXPECT_TRUE(slow < slowHighVoltage);  // a higher identifier is a lower voltage
  EXPECT_TRUE(fast >= fast);
  EXPECT_TRUE(fast == fast);

  // Same values on another processor: not equal, and not ordered either way.
  EXPECT_FALSE(fast == fastOther);
  EXPECT_FALSE(fast < fastOther);
  EXPECT_FALSE(fast > fastOther);
  EXPECT_FALSE(fastOther > fast);

  // Across families only != holds.
  const PState& a = fast;
  const PState& b = cimo;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a <= b);
  EXPECT_FALSE(a > b);
  EXPECT_FALSE(a >= b);
  EXPECT_FALSE(b > a);
}

}  // namespace
