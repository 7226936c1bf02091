/*
 * Decodes P-states from MSRs, node registers and ACPI entries for three processor implementations,
 * and writes the register-based ones back. In Besk and Cimo, ACPI entries and MSR numbers are
 * first reduced to a checked P-state number, then FromMsr loads the register and the node-wide
 * fields; the constructors from a node register decode its different layout themselves. Ardo has
 * no definition registers here and takes its values from the ACPI control and status words, or
 * from a requested frequency and voltage. Its Load must run before any decoding, because the
 * voltage encoding depends on the model class.
 */
#include "modules/devicecontrol/processorpower/pstate.h"

#include <cmath>

#include "modules/devicecontrol/processorpower/hw_access.h"

using namespace pstate_hw;

namespace {

constexpr const char* kDisabled = "Disabled PState";
constexpr const char* kRegisterDisabled = "PState Disabled";
constexpr const char* kXpssSize = "XPSS Control size incorrect (must be 64 bits)";
constexpr const char* kXpssWordSize = "XPSS Package control word size incorrect (must be 32 bits).";
constexpr const char* kNumberRange = "PState number out of range";

// Assembles a little-endian word and needs at least four bytes; callers check the buffer size
// first.
std::uint32_t firstWord(const std::vector<std::uint8_t>& b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// Rows are multipliers 8 to 32 and columns are memory clock codes 0 to 3.
const short kMemoryClock[25][4] = {
    {200, 266, 320, 400}, {200, 257, 300, 360}, {200, 250, 333, 400}, {200, 244, 314, 367}, {200, 266, 300, 400},
    {200, 260, 325, 371}, {200, 255, 311, 400}, {200, 250, 333, 375}, {200, 266, 320, 400}, {200, 262, 309, 378},
    {200, 257, 327, 400}, {200, 253, 317, 380}, {200, 266, 333, 400}, {200, 263, 323, 382}, {200, 259, 314, 400},
    {200, 256, 329, 383}, {200, 266, 320, 400}, {200, 263, 333, 385}, {200, 260, 325, 400}, {200, 257, 318, 386},
    {200, 266, 329, 400}, {200, 264, 322, 387}, {200, 261, 333, 400}, {200, 258, 326, 388}, {200, 266, 320, 400}};

}  // namespace

// Returns 0 outside the table. Multiplier 16 with code 1 reads row 8 and gives 266.
int MemoryClockTable(int multiplier, int code) {
  if (multiplier < 8 || multiplier > 32 || code < 0 || code > 3) return 0;
  return kMemoryClock[multiplier - 8][code];
}

// The register number comes from firmware data: only the eight definition
// registers may ever be read or written through it.
std::uint32_t PStateRegisterBased::definitionMsr(std::uint32_t number) {
  if (number > kMaxPStateNumber) throw PStateError(kNumberRange);
  return kPStateDefinition0 + number;
}

std::uint32_t PStateRegisterBased::numberOfRegister(std::uint16_t reg) {
  // Registers are four bytes apart from 0x1E0: 0x1E8 is number 2, while 0x1E6 is refused. Testing
  // the lower bound first keeps the subtraction from going negative.
  if (reg < 0x1E0 || (reg - 0x1E0) % 4 != 0 || (reg - 0x1E0) / 4u > kMaxPStateNumber) throw PStateError(kNumberRange);
  return (reg - 0x1E0) / 4u;
}

// ---- ExtendedConfigGuard

ExtendedConfigGuard::ExtendedConfigGuard(SystemAccessor& sa, const ProcessorRecord& p) : sa(sa), processor(p) {
  Msr64 v;
  readMsr(sa, p, kNbConfig, v);
  // Remembers whether the bit was clear, so that the destructor undoes only a change made here and
  // nested guards leave the outer one's setting alone.
  wasClear = (v.high & 0x2) == 0;
  if (wasClear) writeMsr(sa, p, kNbConfig, {v.high | 0x2, v.low});
}

ExtendedConfigGuard::~ExtendedConfigGuard() {
  if (!wasClear) return;
  Msr64 v;
  // The register is read again instead of restoring a saved value, which keeps changes made to
  // other bits in the meantime.
  readMsr(sa, processor, kNbConfig, v);
  writeMsr(sa, processor, kNbConfig, {v.high & ~0x2u, v.low});
}

// ---- PStateBesk

PStateBesk::PStateBesk(SystemAccessor& sa, const ProcessorRecord& p) : PStateRegisterBased(p) { LoadNodeFields(sa); }

PStateBesk::PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, const PssEntry& entry, bool allowDisabled)
    : PStateRegisterBased(p) {
  pssEntry = entry;
  // The control value of the entry serves as the P-state number: 2 selects MSR 0xC0010066.
  FromMsr(sa, definitionMsr(entry.control), allowDisabled);
}

PStateBesk::PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, const XpssEntry& entry, bool allowDisabled)
    : PStateRegisterBased(p) {
  // The size test must come before firstWord. Of the eight bytes only the low four select the
  // register.
  if (entry.control.size() != 8) throw PStateError(kXpssSize);
  xpssEntry = entry;
  FromMsr(sa, definitionMsr(firstWord(entry.control)), allowDisabled);
}

PStateBesk::PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, bool allowDisabled)
    : PStateRegisterBased(p) {
  // An MSR below the first definition register wraps to a huge unsigned number, so definitionMsr
  // rejects it as well.
  FromMsr(sa, definitionMsr(msr - kPStateDefinition0), allowDisabled);
}

PStateBesk::PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, std::uint16_t reg, bool allowDisabled)
    : PStateRegisterBased(p) {
  pstateNumber = std::uint8_t(numberOfRegister(reg));
  const std::uint32_t x = nodeReg(sa, p, 4, reg);
  const std::uint32_t nbVids = nodeReg(sa, p, 4, 0x1F4);
  // A disabled state throws before its fields are decoded, unless the caller asked to accept it.
  if (bits(x, 27, 27) == 0 && !allowDisabled) throw PStateError(kRegisterDisabled);
  LoadNodeFields(sa);
  enabled = std::uint8_t(bits(x, 27, 27));
  fid = std::uint8_t(bits(x, 5, 0));
  did = std::uint8_t(bits(x, 8, 6));
  vid = std::uint8_t(bits(x, 15, 9));
  nbDid = std::uint8_t(bits(x, 16, 16));
  // The node register holds no northbridge voltage of its own. Its bit 16 selects one of two
  // shared values in 0x1F4: bits 13 to 7 when set, bits 6 to 0 when clear.
  nbVid = std::uint8_t(nbDid ? bits(nbVids, 13, 7) : bits(nbVids, 6, 0));
  iddValue = std::uint8_t(bits(x, 24, 17));
  iddDiv = std::uint8_t(bits(x, 26, 25));
}

void PStateBesk::FromMsr(SystemAccessor& sa, std::uint32_t msr, bool allowDisabled) {
  pstateNumber = std::uint8_t(msr - kPStateDefinition0);
  Msr64 v;
  readMsr(sa, *processor, msr, v);
  // A failed read leaves v at 0, so it is reported as a disabled state, or gives all-zero MSR
  // fields when allowDisabled is set.
  if ((v.high >> 31) == 0 && !allowDisabled) throw PStateError(kDisabled);
  LoadNodeFields(sa);
  enabled = std::uint8_t(v.high >> 31);
  DecodeMsrLow(v.low);
  iddValue = std::uint8_t(bits(v.high, 7, 0));
  iddDiv = std::uint8_t(bits(v.high, 9, 8));
}

// A low half of 0x2442 gives fid 2, did 1 and vid 18. StoreToMsr packs the same positions, so the
// two must be changed together.
void PStateBesk::DecodeMsrLow(std::uint32_t low) {
  fid = std::uint8_t(bits(low, 5, 0));
  did = std::uint8_t(bits(low, 8, 6));
  vid = std::uint8_t(bits(low, 15, 9));
  nbDid = std::uint8_t(bits(low, 22, 22));
  nbVid = std::uint8_t(bits(low, 31, 25));
}

// These fields belong to the node, not to one P-state, and are read afresh for each object. If the
// read fails, nbFidValid is 0.
void PStateBesk::LoadNodeFields(const SystemAccessor& sa) {
  const std::uint32_t d4 = nodeReg(sa, *processor, 3, 0xD4);
  nbFidValid = std::uint8_t(bits(d4, 5, 5));
  nbFid = std::uint8_t(bits(d4, 4, 0));
}

bool PStateBesk::StoreToMsr(SystemAccessor& sa, std::uint32_t msr) const {
  if (msr < kPStateDefinition0 || msr > kPStateDefinition0 + kMaxPStateNumber) return false;
  Msr64 r;
  // Without the old value the bits that are carried over would be lost, so a failed read stops the
  // write.
  if (!readMsr(sa, *processor, msr, r)) return false;
  Msr64 w;
  // The mask keeps bits 30 to 10 of the high half; the enable bit and the two current fields are
  // replaced.
  w.high = (r.high & 0x7FFFFC00u) | std::uint32_t(enabled & 1) << 31 | std::uint32_t(iddDiv & 3) << 8 | iddValue;
  // Bits 24, 23 and 21 to 16 are kept. Each field is masked to its width so that an oversized
  // value cannot spill into its neighbour.
  w.low = (r.low & 0x01BF0000u) | std::uint32_t(nbVid & 0x7F) << 25 | std::uint32_t(nbDid & 1) << 22 |
          std::uint32_t(vid & 0x7F) << 9 | std::uint32_t(did & 7) << 6 | (fid & 0x3Fu);
  return writeMsr(sa, *processor, msr, w);
}

bool PStateBesk::operator==(const PState& other) const {
  auto* o = dynamic_cast<const PStateBesk*>(&other);
  // A state of another class is never equal. The same cast in operator< makes states of different
  // classes unordered, with neither less than the other.
  return o != nullptr && sameValues(*o);
}

bool PStateBesk::operator<(const PState& other) const {
  auto* o = dynamic_cast<const PStateBesk*>(&other);
  return o != nullptr && lessThan(*o);
}

// ---- PStateCimo

PStateCimo::PStateCimo(SystemAccessor& sa, const ProcessorRecord& p) : PStateRegisterBased(p) {
  RefreshNodeFields(sa, p);
}

PStateCimo::PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, const PssEntry& entry, bool allowDisabled)
    : PStateRegisterBased(p) {
  pssEntry = entry;
  FromMsr(sa, definitionMsr(entry.control), allowDisabled);
}

PStateCimo::PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, const XpssEntry& entry, bool allowDisabled)
    : PStateRegisterBased(p) {
  if (entry.control.size() != 8) throw PStateError(kXpssSize);
  xpssEntry = entry;
  FromMsr(sa, definitionMsr(firstWord(entry.control)), allowDisabled);
}

PStateCimo::PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, bool allowDisabled)
    : PStateRegisterBased(p) {
  FromMsr(sa, definitionMsr(msr - kPStateDefinition0), allowDisabled);
}

PStateCimo::PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, std::uint16_t reg, bool allowDisabled)
    : PStateRegisterBased(p) {
  pstateNumber = std::uint8_t(numberOfRegister(reg));
  std::uint32_t x = 0;
  {
    // The block ends the guard straight after the read, so the changed configuration bit is
    // restored before the disabled test can throw.
    ExtendedConfigGuard guard(sa, p);
    x = nodeReg(sa, p, 4, reg);
  }
  if (bits(x, 27, 27) == 0 && !allowDisabled) throw PStateError(kRegisterDisabled);
  RefreshNodeFields(sa, p);
  enabled = std::uint8_t(bits(x, 27, 27));
  fid = std::uint8_t(bits(x, 5, 0));
  did = std::uint8_t(bits(x, 8, 6));
  vid = std::uint8_t(bits(x, 15, 9));
  iddValue = std::uint8_t(bits(x, 24, 17));
  iddDiv = std::uint8_t(bits(x, 26, 25));
}

void PStateCimo::FromMsr(SystemAccessor& sa, std::uint32_t msr, bool allowDisabled) {
  pstateNumber = std::uint8_t(msr - kPStateDefinition0);
  Msr64 v;
  readMsr(sa, *processor, msr, v);
  if ((v.high >> 31) == 0 && !allowDisabled) throw PStateError(kDisabled);
  RefreshNodeFields(sa, *processor);
  enabled = std::uint8_t(v.high >> 31);
  DecodeMsrLow(v.low);
  iddValue = std::uint8_t(bits(v.high, 7, 0));
  iddDiv = std::uint8_t(bits(v.high, 9, 8));
}

// Shorter than the Besk version because the northbridge voltage comes from a node register, read
// in RefreshNodeFields.
void PStateCimo::DecodeMsrLow(std::uint32_t low) {
  fid = std::uint8_t(bits(low, 5, 0));
  did = std::uint8_t(bits(low, 8, 6));
  vid = std::uint8_t(bits(low, 15, 9));
}

// Collects node-wide values from three registers. A failed read clears the valid bits, which
// GetNbFrequency then takes into account.
void PStateCimo::RefreshNodeFields(const SystemAccessor& sa, const ProcessorRecord& p) {
  const std::uint32_t f294 = nodeReg(sa, p, 2, 0x94);
  const std::uint32_t d4 = nodeReg(sa, p, 3, 0xD4);
  const std::uint32_t dc = nodeReg(sa, p, 3, 0xDC);
  memClockCode = std::uint8_t(bits(f294, 2, 0));
  memClockValid = std::uint8_t(bits(f294, 3, 3));
  mainPllFid = std::uint8_t(bits(d4, 5, 0));
  mainPllFidValid = std::uint8_t(bits(d4, 6, 6));
  nbVid = std::uint8_t(bits(dc, 18, 12));
}

int PStateCimo::GetNbFrequency() const {
  // The stored code is the multiplier minus 8, and 16 is used when it is not valid. Code 12 gives
  // multiplier 20, which with memory clock code 2 yields 333; multipliers above 32 yield 0 from
  // the table.
  const int m = mainPllFidValid ? mainPllFid + 8 : 16;
  if (!memClockValid || memClockCode > 3) return 0;
  return MemoryClockTable(m, memClockCode);
}

bool PStateCimo::StoreToMsr(SystemAccessor& sa, std::uint32_t msr) const {
  if (msr < kPStateDefinition0 || msr > kPStateDefinition0 + kMaxPStateNumber) return false;
  Msr64 r;
  if (!readMsr(sa, *processor, msr, r)) return false;
  Msr64 w;
  w.high = (r.high & 0x7FFFFC00u) | std::uint32_t(enabled & 1) << 31 | std::uint32_t(iddDiv & 3) << 8 | iddValue;
  // The whole upper 16 bits are kept, since this class decodes nothing from them.
  w.low = (r.low & 0xFFFF0000u) | std::uint32_t(vid & 0x7F) << 9 | std::uint32_t(did & 7) << 6 | (fid & 0x3Fu);
  return writeMsr(sa, *processor, msr, w);
}

bool PStateCimo::operator==(const PState& other) const {
  auto* o = dynamic_cast<const PStateCimo*>(&other);
  return o != nullptr && sameValues(*o);
}

bool PStateCimo::operator<(const PState& other) const {
  auto* o = dynamic_cast<const PStateCimo*>(&other);
  return o != nullptr && lessThan(*o);
}

// ---- PStateArdo

PStateArdo::PStateArdo(const ProcessorRecord& p, SystemAccessor& sa) : processor(&p) { Load(sa); }

PStateArdo::PStateArdo(const PssEntry& entry, SystemAccessor& sa, const ProcessorRecord& p) : processor(&p) {
  // Load has to come first: Decode chooses the vid field by modelClass.
  Load(sa);
  pssEntry = entry;
  Decode(entry.control, entry.status);
}

PStateArdo::PStateArdo(const XpssEntry& entry, SystemAccessor& sa, const ProcessorRecord& p) : processor(&p) {
  // Here both words must be exactly four bytes, unlike the eight-byte control of the other two
  // classes.
  if (entry.control.size() != 4 || entry.status.size() != 4) throw PStateError(kXpssWordSize);
  Load(sa);
  xpssEntry = entry;
  Decode(firstWord(entry.control), firstWord(entry.status));
}

PStateArdo::PStateArdo(const ProcessorRecord& p, SystemAccessor& sa, int frequencyMhz, double voltage)
    : processor(&p) {
  Load(sa);
  // Steps of 100 MHz from 800: 2000 gives fid 12, and any remainder below 100 is dropped.
  fid = std::uint8_t((frequencyMhz - 800) / 100);
  double v;
  // Inverts the formulas of GetCoreVoltage, before its brand offset. The added 0.1 keeps a
  // rounding error from truncating to the code below: 1.30 V gives 10.1 and so vid 10, and 0.70 V
  // on model class 5 or higher gives 37.1 and so 37.
  if (modelClass >= 5 && voltage < double(0.775f))
    v = (double(0.7625f) - voltage) / double(0.0125f) + double(0.1f) + 32;
  else
    v = (double(1.55f) - voltage) / double(0.025f) + double(0.1f);
  vid = std::uint8_t(int(std::trunc(v)));
}

void PStateArdo::Load(SystemAccessor& sa) {
  // This appends to the processor list, so Load may run only once per object.
  CollectNodeProcessors();
  brandVoltageOffset = pstate_hw::brandVoltageOffset(sa, *processor) ? 1 : 0;
  modelClass = pstate_hw::modelClass(sa, *processor);
}

void PStateArdo::CollectNodeProcessors() {
  if (processor->node == nullptr) {
    processors.push_back(processor);  // a processor without a node still applies to itself
    return;
  }
  // The state applies to all processors of the node; the list holds plain pointers to the
  // topology's records.
  for (const ProcessorRecord* p : processor->node->processors) processors.push_back(p);
}

void PStateArdo::Decode(std::uint32_t c, std::uint32_t s) {
  fid = std::uint8_t(bits(c, 5, 0));
  // The six-bit vid in the status word is used only when model class, control bit 27 and clear
  // status bits 31 to 29 all agree. Otherwise the five-bit control field limits vid to 31. A
  // control word of 0x28C gives fid 12 and vid 10.
  if (modelClass >= 5 && bits(c, 27, 27) && bits(s, 31, 29) == 0)
    vid = std::uint8_t(bits(s, 11, 6));
  else
    vid = std::uint8_t(bits(c, 10, 6));
  parameters.voltageStabilizationTime = bits(c, 17, 11);
  parameters.maxVoltageStep = bits(c, 19, 18);
  parameters.pllLockTime = bits(c, 26, 20) * 200;
  parameters.rampVoltageOffset = bits(c, 29, 28);
  parameters.isochronousReliefTime = bits(c, 31, 30);
  parameters.reservedFlag = 0;
}

double PStateArdo::GetCoreVoltage() const {
  // Codes up to 31 step by 25 mV and higher ones by 12.5 mV where the model class allows: vid 10
  // is 1.30 V, 31 is 0.775 V and 32 is 0.7625 V.
  double v = (modelClass >= 5 && vid > 31) ? 0.7625 - 0.0125 * (vid - 32) : 1.55 - 0.025 * vid;
  return brandVoltageOffset ? v - 0.1 : v;
}

bool PStateArdo::operator==(const PState& other) const {
  auto* o = dynamic_cast<const PStateArdo*>(&other);
  // Equality includes the processor, so the same fid and vid on another APIC ID is a different
  // state.
  return o != nullptr && processor->apicId == o->processor->apicId && fid == o->fid && vid == o->vid;
}

bool PStateArdo::operator<(const PState& other) const {
  auto* o = dynamic_cast<const PStateArdo*>(&other);
  // At equal fid the higher vid sorts first, because a higher vid means a lower voltage. The
  // processor plays no part in the order, so two states can be unequal with neither less than the
  // other.
  return o != nullptr && (fid < o->fid || (fid == o->fid && vid > o->vid));
}
