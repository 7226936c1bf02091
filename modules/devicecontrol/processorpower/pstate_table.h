#pragma once
// The defined P-states of one processor, read from one source, and the
// builders that make one table per processor.
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/devicecontrol/processorpower/pstate.h"

enum PStateSource : std::uint32_t {
  SourcePss = 1,
  SourceXpss = 2,
  SourceMsr = 3,
  SourcePci = 4,
  SourceFidVid = 5,
  SourceNone = 6,
};

#pragma pack(push, 4)
struct PStateTableListFactoryParam {
  SystemAccessor* accessor = nullptr;
  std::uint32_t tableSource = SourceNone;
  std::uint8_t onlyThisSource = 0;
  std::uint8_t allowDisabled = 0;
};
#pragma pack(pop)

// Where the tables report what they could not do that is no failure (a
// P-state limit register the PCI accessor cannot write). Unset: nowhere.
using PStateLogSink = void (*)(const char* message);
void SetPStateLogSink(PStateLogSink sink);

class PStateTable {
 public:
  using PStateTableList = std::vector<std::unique_ptr<PStateTable>>;

  virtual ~PStateTable() = default;
  virtual int GetMaxFrequency() const = 0;
  virtual double GetMaxVoltage() const = 0;
  virtual double GetMinVoltage() const = 0;
  // Writes the states into the P-state definition registers; true when they
  // were all written. The node's limit register is set afterwards; an
  // accessor that cannot write it is logged, not a failure.
  virtual bool Apply(PStateSource target) = 0;

  std::size_t size() const { return pstates.size(); }
  bool empty() const { return pstates.empty(); }
  const PState& operator[](std::size_t i) const { return *pstates[i]; }

  std::vector<std::unique_ptr<PState>> pstates;
  PStateSource tableSource = SourceNone;

 protected:
  // Appends a state unless its constructor refuses it.
  template <class Make>
  void addOrSkip(Make make) {
    try {
      pstates.push_back(make());
    } catch (const PStateError&) {
    }
  }
};

class PStateTableBesk : public PStateTable {
 public:
  PStateTableBesk(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<PssEntry>& package,
                  bool allowDisabled);
  PStateTableBesk(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<XpssEntry>& package,
                  bool allowDisabled);
  // SourceMsr or SourcePci; anything else throws PStateError.
  PStateTableBesk(PStateSource source, SystemAccessor& sa, const ProcessorRecord& p, bool allowDisabled);

  int GetMaxFrequency() const override { return maxFid * 100; }
  double GetMaxVoltage() const override { return maxVid == 0 ? 0.0 : 1.55 - 0.0125 * maxVid; }
  double GetMinVoltage() const override { return minVid == 0 ? 0.0 : 1.55 - 0.0125 * minVid; }
  bool Apply(PStateSource target) override;

  std::uint8_t maxFid = 0, maxVid = 0, minVid = 0;
  SystemAccessor* accessor = nullptr;

  static constexpr unsigned kRegisterCount = 5;

 private:
  void LoadLimits(const ProcessorRecord& p);
};

class PStateTableCimo : public PStateTable {
 public:
  PStateTableCimo(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<PssEntry>& package,
                  bool allowDisabled);
  PStateTableCimo(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<XpssEntry>& package,
                  bool allowDisabled);
  PStateTableCimo(PStateSource source, SystemAccessor& sa, const ProcessorRecord& p, bool allowDisabled);

  int GetMaxFrequency() const override { return (maxFid + 8) * 100; }
  double GetMaxVoltage() const override { return 1.55 - 0.0125 * maxVid; }
  double GetMinVoltage() const override { return 1.55 - 0.0125 * minVid; }
  bool Apply(PStateSource target) override;

  std::uint8_t maxFid = 0, maxVid = 0, minVid = 0;
  std::uint8_t p1RegisterMismatch = 0;
  SystemAccessor* accessor = nullptr;

  static constexpr unsigned kRegisterCount = 8;

 private:
  void LoadLimits(const ProcessorRecord& p);
};

class PStateTableArdo : public PStateTable {
 public:
  PStateTableArdo(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<PssEntry>& package);
  PStateTableArdo(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<XpssEntry>& package);
  // Synthesised from the frequency/voltage status and the HT link speed.
  PStateTableArdo(SystemAccessor& sa, const ProcessorRecord& p);

  int GetMaxFrequency() const override { return maxFid < 42 ? 800 + 100 * maxFid : 0; }
  double GetMaxVoltage() const override { return voltageOf(maxVid); }
  double GetMinVoltage() const override { return voltageOf(minVid); }
  bool Apply(PStateSource) override { return false; }

  std::uint8_t maxFid = 0, startFid = 0, maxVid = 0, minVid = 0;
  std::uint8_t brandVoltageOffset = 0;
  std::int32_t modelClass = -1;

  static constexpr unsigned kMaxSynthesised = 6;
  static constexpr int kMinFidVidMhz = 800;  // frequency identifier 0

 private:
  void LoadLimits(SystemAccessor& sa, const ProcessorRecord& p);
  double voltageOf(std::uint8_t vid) const {
    if (vid > 31) return 0.7625 - 0.0125 * (vid - 32);
    return 1.55 - 0.025 * vid - (brandVoltageOffset ? 0.1 : 0.0);
  }
};

// One table per processor that supports P-states; null when none yields a
// table (BuildFromFidVid answers its list even when it is empty).
std::unique_ptr<PStateTable::PStateTableList> BuildFromPssBesk(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromXpssBesk(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromMsrBesk(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromPciBesk(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromPssCimo(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromXpssCimo(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromMsrCimo(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromPciCimo(SystemAccessor& sa, bool allowDisabled);
std::unique_ptr<PStateTable::PStateTableList> BuildFromPssArdo(SystemAccessor& sa);
std::unique_ptr<PStateTable::PStateTableList> BuildFromXpssArdo(SystemAccessor& sa);
std::unique_ptr<PStateTable::PStateTableList> BuildFromFidVid(SystemAccessor& sa);

// The source choice of the table-list factories, per family.
std::unique_ptr<PStateTable::PStateTableList> CreateTableListBesk(const PStateTableListFactoryParam& param);
std::unique_ptr<PStateTable::PStateTableList> CreateTableListCimo(const PStateTableListFactoryParam& param);
std::unique_ptr<PStateTable::PStateTableList> CreateTableListArdo(const PStateTableListFactoryParam& param);
