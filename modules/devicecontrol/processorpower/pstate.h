/*
 * Models a processor performance state as raw frequency and voltage identifiers and turns them
 * into MHz and volts on demand. Callers work through the abstract PState; PStateRegisterBased
 * holds the decoded fields and the ordering rule offered to the Besk and Cimo states, while
 * PStateArdo stands apart because it has no register number. The states keep plain pointers to
 * ProcessorRecord objects, which have to outlive them. Writing a Besk or Cimo state back goes
 * through StoreToMsr, and ExtendedConfigGuard brackets node register accesses that need extended
 * configuration space.
 */
#pragma once
// Processor performance states of families 0Fh (Ardo), 10h (Besk) and 11h (Cimo).
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/devicecontrol/hal/system_accessor.h"
#include "modules/devicecontrol/processorpower/pss.h"

// Thrown, for instance, when a register table is asked to read from a source other than MSR or
// PCI.
class PStateError : public std::runtime_error {
 public:
  explicit PStateError(const std::string& message) : std::runtime_error(message) {}
};

class PState {
 public:
  using PStateList = std::vector<std::unique_ptr<PState>>;
  using ProcessorList = std::vector<const ProcessorRecord*>;

  virtual ~PState() = default;
  // The overrides copy-construct the concrete type, so a clone has its own ACPI entries but points
  // at the same processor records.
  virtual std::unique_ptr<PState> Clone() const = 0;
  virtual bool IsEnabled() const = 0;
  // Negative when the state has no definition register, as for PStateArdo; applyToMsr refuses such
  // a state.
  virtual int GetPStateNumber() const = 0;
  virtual int GetCoreFrequency() const = 0;
  virtual double GetCoreVoltage() const = 0;
  virtual std::uint8_t GetFid() const = 0;
  virtual std::uint8_t GetVid() const = 0;
  virtual const ProcessorList& GetProcessors() const = 0;
  virtual int GetNbFrequency() const = 0;
  virtual double GetNbVoltage() const = 0;
  // Points into the state itself, so it is valid only while the state lives; null when the state
  // holds no such entry.
  virtual const PssEntry* GetPssEntry() const = 0;
  virtual const XpssEntry* GetXpssEntry() const = 0;
  // Only states of the same family compare; across families every
  // comparison is false except !=.
  virtual bool operator==(const PState& other) const = 0;
  virtual bool operator<(const PState& other) const = 0;

  bool operator!=(const PState& other) const { return !(*this == other); }
  bool operator<=(const PState& other) const { return *this < other || *this == other; }
  // Mirrors of < and <=, so that a > b and b > a are never both true.
  bool operator>(const PState& other) const { return other < *this; }
  bool operator>=(const PState& other) const { return other <= *this; }
};

// The highest P-state number a definition register exists for.
inline constexpr unsigned kMaxPStateNumber = 7;

// Fields shared by the family 10h and 11h states.
class PStateRegisterBased : public PState {
 public:
  bool IsEnabled() const override { return enabled != 0; }
  int GetPStateNumber() const override { return pstateNumber; }
  std::uint8_t GetFid() const override { return fid; }
  std::uint8_t GetVid() const override { return vid; }
  const ProcessorList& GetProcessors() const override { return processors; }
  const PssEntry* GetPssEntry() const override { return pssEntry ? &*pssEntry : nullptr; }
  const XpssEntry* GetXpssEntry() const override { return xpssEntry ? &*xpssEntry : nullptr; }
  // A higher identifier means a lower voltage: vid 0 gives 1.55 V and vid 40 gives 1.55 - 0.5 =
  // 1.05 V.
  double GetCoreVoltage() const override { return 1.55 - 0.0125 * vid; }
  double GetNbVoltage() const override { return 1.55 - 0.0125 * nbVid; }

  const ProcessorRecord* processor = nullptr;
  std::uint8_t enabled = 0;
  std::uint8_t fid = 0;
  std::uint8_t vid = 0;
  std::uint8_t did = 0;
  std::uint8_t nbVid = 0;
  std::uint8_t iddDiv = 0;
  std::uint8_t iddValue = 0;
  // 255 is beyond kMaxPStateNumber, so a state whose number was never set cannot pass for P-state
  // 0.
  std::uint8_t pstateNumber = 255;
  ProcessorList processors;
  std::optional<PssEntry> pssEntry;
  std::optional<XpssEntry> xpssEntry;

 protected:
  // The list starts with the state's own processor, so the front of GetProcessors can name the
  // node from the start.
  explicit PStateRegisterBased(const ProcessorRecord& p) : processor(&p), processors{&p} {}
  // Compares raw identifiers, not the resulting frequency, and leaves out the number, the enabled
  // flag and nbVid. For Besk, fid 16 with did 1 and fid 0 with did 0 both give 1600 MHz, yet they
  // are not the same values.
  bool sameValues(const PStateRegisterBased& o) const {
    return processor->apicId == o.processor->apicId && fid == o.fid && vid == o.vid && did == o.did;
  }
  // At equal frequency the higher vid, hence the lower voltage, ranks lower: vid 40 (1.05 V) comes
  // before vid 20 (1.30 V). The processor plays no part here, unlike in sameValues.
  bool lessThan(const PStateRegisterBased& o) const {
    const int a = GetCoreFrequency(), b = o.GetCoreFrequency();
    return a < b || (a == b && vid > o.vid);
  }
  // MSR number of P-state `number`, refused beyond the last register.
  static std::uint32_t definitionMsr(std::uint32_t number);
  static std::uint32_t numberOfRegister(std::uint16_t reg);
};

class PStateBesk : public PStateRegisterBased {
 public:
  PStateBesk(SystemAccessor& sa, const ProcessorRecord& p);
  PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, const PssEntry& entry, bool allowDisabled);
  PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, const XpssEntry& entry, bool allowDisabled);
  // Only the argument width separates this overload from the PCI register one below, so callers
  // cast to the exact type; a plain int would be ambiguous.
  PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, bool allowDisabled);
  PStateBesk(SystemAccessor& sa, const ProcessorRecord& p, std::uint16_t reg, bool allowDisabled);

  std::unique_ptr<PState> Clone() const override { return std::make_unique<PStateBesk>(*this); }
  // MHz; did halves the clock once per step and the shift drops the fraction. fid 8 with did 1
  // gives 2400 >> 1 = 1200, and fid 1 with did 3 gives 1700 >> 3 = 212.
  int GetCoreFrequency() const override { return (100 * (fid + 16)) >> did; }
  // Until nbFidValid is set, nbFid and nbDid are ignored and 800 MHz is reported. With it set,
  // nbFid 5 and nbDid 1 give 1800 >> 1 = 900.
  int GetNbFrequency() const override { return nbFidValid ? (200 * (nbFid + 4)) >> nbDid : 800; }
  bool operator==(const PState& other) const override;
  bool operator<(const PState& other) const override;

  // Writes the state into a definition register; false when it cannot be
  // read, is not a definition register, or the write fails.
  bool StoreToMsr(SystemAccessor& sa, std::uint32_t msr) const;
  void LoadNodeFields(const SystemAccessor& sa);
  void DecodeMsrLow(std::uint32_t low);

  std::uint8_t nbFidValid = 0;
  std::uint8_t nbFid = 0;
  std::uint8_t nbDid = 0;

 private:
  void FromMsr(SystemAccessor& sa, std::uint32_t msr, bool allowDisabled);
};

class PStateCimo : public PStateRegisterBased {
 public:
  PStateCimo(SystemAccessor& sa, const ProcessorRecord& p);
  PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, const PssEntry& entry, bool allowDisabled);
  PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, const XpssEntry& entry, bool allowDisabled);
  PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, std::uint32_t msr, bool allowDisabled);
  PStateCimo(SystemAccessor& sa, const ProcessorRecord& p, std::uint16_t reg, bool allowDisabled);

  std::unique_ptr<PState> Clone() const override { return std::make_unique<PStateCimo>(*this); }
  // The base is 8 here against 16 for Besk, so equal raw fields mean different clocks: fid 8 with
  // did 1 is 800 MHz here and 1200 MHz there.
  int GetCoreFrequency() const override { return (100 * (fid + 8)) >> did; }
  int GetNbFrequency() const override;
  bool operator==(const PState& other) const override;
  bool operator<(const PState& other) const override;

  // PStateTableCimo::Apply may have to save and restore function 4 register 0x1E4 around this call
  // for P-state 1.
  bool StoreToMsr(SystemAccessor& sa, std::uint32_t msr) const;
  void RefreshNodeFields(const SystemAccessor& sa, const ProcessorRecord& p);
  void DecodeMsrLow(std::uint32_t low);

  std::uint8_t mainPllFid = 0;
  std::uint8_t mainPllFidValid = 0;
  std::uint8_t memClockCode = 0;
  std::uint8_t memClockValid = 0;

 private:
  void FromMsr(SystemAccessor& sa, std::uint32_t msr, bool allowDisabled);
};

// Handed whole to the frequency/voltage accessor.
#pragma pack(push, 4)
struct ArdoTransitionParameters {
  std::uint32_t voltageStabilizationTime = 2;
  std::uint32_t rampVoltageOffset = 2;
  std::uint32_t isochronousReliefTime = 3;
  std::uint32_t pllLockTime = 400;
  std::uint32_t maxVoltageStep = 0;
  std::uint8_t reservedFlag = 0;
};
#pragma pack(pop)
// Five 32-bit fields take 20 bytes, the flag one more, and 4-byte alignment pads the total to 24.
// The assertion catches a change of size but not a reordering of fields.
static_assert(sizeof(ArdoTransitionParameters) == 24);

class PStateArdo : public PState {
 public:
  PStateArdo(const ProcessorRecord& p, SystemAccessor& sa);
  PStateArdo(const PssEntry& entry, SystemAccessor& sa, const ProcessorRecord& p);
  PStateArdo(const XpssEntry& entry, SystemAccessor& sa, const ProcessorRecord& p);
  // The frequency must be at least 800 MHz, because fid counts 100 MHz steps up from there in an
  // unsigned byte; PStateTableArdo checks this before the call.
  PStateArdo(const ProcessorRecord& p, SystemAccessor& sa, int frequencyMhz, double voltage);

  std::unique_ptr<PState> Clone() const override { return std::make_unique<PStateArdo>(*this); }
  bool IsEnabled() const override { return true; }
  int GetPStateNumber() const override { return -1; }
  int GetCoreFrequency() const override { return 800 + 100 * fid; }
  double GetCoreVoltage() const override;
  std::uint8_t GetFid() const override { return fid; }
  std::uint8_t GetVid() const override { return vid; }
  const ProcessorList& GetProcessors() const override { return processors; }
  int GetNbFrequency() const override { return 0; }
  double GetNbVoltage() const override { return 0.0; }
  const PssEntry* GetPssEntry() const override { return pssEntry ? &*pssEntry : nullptr; }
  const XpssEntry* GetXpssEntry() const override { return xpssEntry ? &*xpssEntry : nullptr; }
  bool operator==(const PState& other) const override;
  bool operator<(const PState& other) const override;

  void CollectNodeProcessors();

  const ProcessorRecord* processor = nullptr;
  // Stays -1 until the class is known. PStateTableArdo reads six-bit voltage identifiers for class
  // 5 and up and five-bit ones below.
  std::int32_t modelClass = -1;
  std::uint8_t fid = 0;
  std::uint8_t vid = 0;
  ArdoTransitionParameters parameters;
  ProcessorList processors;
  std::optional<PssEntry> pssEntry;
  std::optional<XpssEntry> xpssEntry;
  std::uint8_t brandVoltageOffset = 0;

 private:
  void Load(SystemAccessor& sa);
  void Decode(std::uint32_t control, std::uint32_t status);
};

// Sets the extended configuration access bit (MSR 0xC001001F bit 33) for
// its lifetime when it was clear.
class ExtendedConfigGuard {
 public:
  ExtendedConfigGuard(SystemAccessor& sa, const ProcessorRecord& p);
  ~ExtendedConfigGuard();
  // A copy would end its own lifetime separately and could clear the bit while the other guard
  // still needs it.
  ExtendedConfigGuard(const ExtendedConfigGuard&) = delete;
  ExtendedConfigGuard& operator=(const ExtendedConfigGuard&) = delete;

 private:
  // Held by reference, so the accessor and the record must outlive the guard.
  SystemAccessor& sa;
  const ProcessorRecord& processor;
  // Remembers whether this guard set the bit; an inner guard that finds it already set leaves it
  // to the outer one.
  bool wasClear = false;
};

// Memory clock in MHz for multiplier 8..32 and code 0..3; 0 outside.
int MemoryClockTable(int multiplier, int code);
