/*
 * Builds tables of performance states, one table per processor, and writes Besk and Cimo tables
 * back to the hardware. A CreateTableList function hands its family's ordered builders to choose,
 * which tries the requested source and then, if permitted, the others. The builders walk the
 * processors of the topology, and the table constructors read the identifier limits before they
 * add states from ACPI packages, registers or, for Ardo, a computed frequency ladder. Apply passes
 * the states to applyToMsr, which stores them and then adjusts the node's limit. The log sink is
 * the one piece of state shared by the whole process.
 */
#include "modules/devicecontrol/processorpower/pstate_table.h"

#include "modules/devicecontrol/processorpower/acpi_tables.h"
#include "modules/devicecontrol/processorpower/hw_access.h"
#include "modules/devicecontrol/processorpower/ht_info.h"
#include "modules/devicecontrol/processorpower/pss.h"

#include <atomic>
#include <string>

using namespace pstate_hw;
using TableList = PStateTable::PStateTableList;

namespace {

// Atomic, so the sink can be exchanged while another thread reports; while it is null, messages
// are dropped.
std::atomic<PStateLogSink> gLogSink{nullptr};

// The pointer is loaded once into a local, so a sink reset to null by another thread cannot slip
// in between the test and the call.
void report(const std::string& message) {
  if (PStateLogSink sink = gLogSink.load()) sink(message.c_str());
}

// The fields lie in the upper half of the 64-bit register, so 32 is taken off their positions:
// bits 54:49 become 22:17 of v.high.
void loadFidVidLimits(SystemAccessor& sa, const ProcessorRecord& p, std::uint8_t& maxFid, std::uint8_t& maxVid,
                      std::uint8_t& minVid) {
  Msr64 v;
  readMsr(sa, p, kFidVidStatus, v);
  maxFid = std::uint8_t(bits(v.high, 22, 17));  // bits 54:49
  maxVid = std::uint8_t(bits(v.high, 9, 3));    // bits 41:35
  minVid = std::uint8_t(bits(v.high, 16, 10));  // bits 48:42
}

// Writes the states into the definition registers, then the highest
// number into the node's P-state limit (function 3 register 0xDC). The
// answer says whether the definition registers were written: the system's
// PCI accessor writes nothing, so a limit left unwritten is only reported.
template <class State, class Around>
bool applyToMsr(SystemAccessor& sa, const std::vector<std::unique_ptr<PState>>& states, unsigned limit,
                Around around) {
  if (states.empty()) return false;  // there is no node to set the limit of
  int highest = 0;
  for (const auto& s : states) {
    const int n = s->GetPStateNumber();
    if (n > highest) highest = n;
    // The sign is tested before the conversion, which would turn -1 into a huge number. A refusal
    // here ends the loop with the earlier states already written; nothing is rolled back and the
    // limit stays as it was.
    if (n < 0 || unsigned(n) >= limit) return false;
    // The vector holds the base type, so a state of another family shows up as null here and is
    // refused.
    auto* state = dynamic_cast<const State*>(s.get());
    if (state == nullptr) return false;
    bool ok = false;
    // The callable around decides what happens before and after the store, but it has to call the
    // lambda: if it does not, ok stays false and the state counts as failed.
    around(*state, n, [&] { ok = state->StoreToMsr(sa, kPStateDefinition0 + unsigned(n)); });
    if (!ok) return false;
  }
  // The first processor of the first state names the node for the whole table; a processor without
  // a node record counts as node 0.
  const PState::ProcessorList& processors = states.front()->GetProcessors();
  const std::uint32_t node =
      !processors.empty() && processors.front()->node != nullptr ? processors.front()->node->nodeId : 0;
  // Node n answers as PCI device 0x18 + n on bus 0, so node 2 is device 0x1A.
  const std::uint32_t device = 0x18 + node;
  std::uint32_t dc = 0;
  // The order of the tests matters: the pointer must be known to be non-null before Read is called
  // through it.
  if (processors.empty() || sa.pci == nullptr || !sa.pci->Read(0, device, 3, 0xDC, &dc)) {
    report("PStateTable::Apply: the P-state limit of node " + std::to_string(node) + " cannot be read");
    return true;
  }
  // Replaces only bits 10:8 and keeps the rest: with highest 4, 0x1234 becomes 0x1434.
  dc = (dc & ~0x700u) | (std::uint32_t(highest) & 7) << 8;
  if (!sa.pci->Write(0, device, 3, 0xDC, dc))
    report("PStateTable::Apply: the P-state limit of node " + std::to_string(node) + " cannot be written (" +
           std::to_string(highest) + ")");
  return true;
}

}  // namespace

// Passing null turns reporting off. The text handed to the sink is valid only during the call, so
// a sink that keeps it must copy it.
void SetPStateLogSink(PStateLogSink sink) { gLogSink.store(sink); }

// ---- PStateTableBesk

void PStateTableBesk::LoadLimits(const ProcessorRecord& p) { loadFidVidLimits(*accessor, p, maxFid, maxVid, minVid); }

// The accessor is set in the initialiser list because LoadLimits already reads through it. Each
// state is built inside a lambda, so an exception from its constructor arises within addOrSkip and
// not in this loop.
PStateTableBesk::PStateTableBesk(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<PssEntry>& package,
                                 bool allowDisabled)
    : accessor(&sa) {
  LoadLimits(p);
  tableSource = SourcePss;
  for (const auto& e : package) addOrSkip([&] { return std::make_unique<PStateBesk>(sa, p, e, allowDisabled); });
}

// Differs from the PSS constructor in the recorded source and in the entry type, which selects the
// matching PStateBesk overload.
PStateTableBesk::PStateTableBesk(SystemAccessor& sa, const ProcessorRecord& p,
                                 const std::vector<XpssEntry>& package, bool allowDisabled)
    : accessor(&sa) {
  LoadLimits(p);
  tableSource = SourceXpss;
  for (const auto& e : package) addOrSkip([&] { return std::make_unique<PStateBesk>(sa, p, e, allowDisabled); });
}

PStateTableBesk::PStateTableBesk(PStateSource source, SystemAccessor& sa, const ProcessorRecord& p,
                                 bool allowDisabled)
    : accessor(&sa) {
  LoadLimits(p);
  // The ACPI sources have constructors of their own that take the package, so only the two
  // register sources are valid here.
  if (source != SourceMsr && source != SourcePci) throw PStateError("PStateTableBesk: Unknown Source");
  tableSource = source;
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    // The casts choose the PStateBesk overload: 32 bits for an MSR number, 16 bits for a PCI
    // register offset. P-state 3 is read from kPStateDefinition0 + 3 or from offset 0x1E0 + 12 =
    // 0x1EC.
    if (source == SourceMsr)
      addOrSkip([&] { return std::make_unique<PStateBesk>(sa, p, std::uint32_t(kPStateDefinition0 + n), allowDisabled); });
    else
      addOrSkip([&] { return std::make_unique<PStateBesk>(sa, p, std::uint16_t(0x1E0 + 4 * n), allowDisabled); });
  }
}

// MSR is the only target that can be written. The target is not compared with tableSource, so
// where the states came from does not matter. No extra steps are needed around a store, so the
// lambda just calls write.
bool PStateTableBesk::Apply(PStateSource target) {
  if (target != SourceMsr) return false;
  return applyToMsr<PStateBesk>(*accessor, pstates, kRegisterCount,
                                [](const PStateBesk&, int, const auto& write) { write(); });
}

// ---- PStateTableCimo

void PStateTableCimo::LoadLimits(const ProcessorRecord& p) {
  loadFidVidLimits(*accessor, p, maxFid, maxVid, minVid);
  // Cleared first, so processors that fail one of the checks below get the plain write in Apply.
  p1RegisterMismatch = 0;
  std::uint32_t regs[4];
  cpuid(*accessor, p, 1, regs);
  // The extended model supplies the upper four bits and the base model the lower four. 0x00200F31
  // gives model 0 * 16 + 3 = 3 and stepping 1, which just passes the test below.
  const std::uint32_t model = bits(regs[0], 19, 16) * 16 + bits(regs[0], 7, 4);
  const std::uint32_t stepping = bits(regs[0], 3, 0);
  // Models 0 to 2 are left out, models 3 and 4 count from stepping 1, and higher models count at
  // any stepping.
  if (model > 4 || ((model == 3 || model == 4) && stepping >= 1)) {
    Msr64 nb;
    readMsr(*accessor, p, kNbConfig, nb);
    if (bits(nb.high, 4, 4)) {  // bit 36
      // Offset 0x1E4 lies beyond the 256 bytes of ordinary PCI configuration space, so extended
      // access is kept on until this block ends.
      ExtendedConfigGuard guard(*accessor, p);
      const std::uint32_t reg = nodeReg(*accessor, p, 4, 0x1E4);
      Msr64 p1;
      readMsr(*accessor, p, kPStateDefinition0 + 1, p1);
      // Only the low 16 bits are compared. A difference makes Apply preserve register 0x1E4 when
      // it writes P-state 1.
      p1RegisterMismatch = (reg & 0xFFFF) != (p1.low & 0xFFFF) ? 1 : 0;
    }
  }
}

PStateTableCimo::PStateTableCimo(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<PssEntry>& package,
                                 bool allowDisabled)
    : accessor(&sa) {
  LoadLimits(p);
  tableSource = SourcePss;
  for (const auto& e : package) addOrSkip([&] { return std::make_unique<PStateCimo>(sa, p, e, allowDisabled); });
}

PStateTableCimo::PStateTableCimo(SystemAccessor& sa, const ProcessorRecord& p,
                                 const std::vector<XpssEntry>& package, bool allowDisabled)
    : accessor(&sa) {
  LoadLimits(p);
  tableSource = SourceXpss;
  for (const auto& e : package) addOrSkip([&] { return std::make_unique<PStateCimo>(sa, p, e, allowDisabled); });
}

// Reads the definition registers in ascending order, after LoadLimits has settled whether P-state
// 1 needs special care in Apply.
PStateTableCimo::PStateTableCimo(PStateSource source, SystemAccessor& sa, const ProcessorRecord& p,
                                 bool allowDisabled)
    : accessor(&sa) {
  LoadLimits(p);
  if (source != SourceMsr && source != SourcePci) throw PStateError("PStateTableCimo: Unknown Source");
  tableSource = source;
  for (unsigned n = 0; n < kRegisterCount; ++n) {
    if (source == SourceMsr)
      addOrSkip([&] { return std::make_unique<PStateCimo>(sa, p, std::uint32_t(kPStateDefinition0 + n), allowDisabled); });
    else
      addOrSkip([&] { return std::make_unique<PStateCimo>(sa, p, std::uint16_t(0x1E0 + 4 * n), allowDisabled); });
  }
}

bool PStateTableCimo::Apply(PStateSource target) {
  if (target != SourceMsr) return false;
  SystemAccessor& sa = *accessor;
  const bool mismatch = p1RegisterMismatch != 0;
  return applyToMsr<PStateCimo>(sa, pstates, kRegisterCount, [&](const PStateCimo& s, int n, const auto& write) {
    // Only P-state 1 with differing registers needs the longer sequence; any other state is stored
    // directly.
    if (!mismatch || n != 1) {
      write();
      return;
    }
    // P-state 1 is mirrored in function 4 register 0x1E4: hold the mirror
    // still around the write and put both registers back afterwards.
    const ProcessorRecord& p = *s.processor;
    std::uint32_t w = 0, x = 0;
    {
      // The inner block ends this guard before write runs, so the store sees the access bit as it
      // was found; a second guard covers the restore.
      ExtendedConfigGuard guard(sa, p);
      w = nodeReg(sa, p, 3, 0x64);
      // Bit 0 of register 0x64 is cleared before 0x1E4 is read, so the saved x is the value found
      // while that bit is off.
      writeNode(sa, p, 3, 0x64, w & ~1u);
      x = nodeReg(sa, p, 4, 0x1E4);
    }
    // Success is recorded through the lambda's own flag, not here, so both registers are restored
    // even when the store fails.
    write();
    ExtendedConfigGuard guard(sa, p);
    writeNode(sa, p, 4, 0x1E4, x);
    // Comes last, so that 0x1E4 already holds its old value when bit 0 returns to its former
    // setting.
    writeNode(sa, p, 3, 0x64, w);
  });
}

// ---- PStateTableArdo

void PStateTableArdo::LoadLimits(SystemAccessor& sa, const ProcessorRecord& p) {
  Msr64 v;
  readMsr(sa, p, kFidVidStatusArdo, v);
  // The qualifier is needed because the member of the same name hides the function. The class must
  // be known before the voltage fields, whose width depends on it.
  modelClass = pstate_hw::modelClass(sa, p);
  maxFid = std::uint8_t(bits(v.low, 21, 16));
  startFid = std::uint8_t(bits(v.low, 13, 8));
  // From class 5 the maximum is a six-bit field and the minimum is fixed at 63; below that both
  // are five-bit fields read from the register.
  if (modelClass >= 5) {
    maxVid = std::uint8_t(bits(v.high, 21, 16));  // bits 53:48
    minVid = 0x3F;
  } else {
    maxVid = std::uint8_t(bits(v.high, 20, 16));  // bits 52:48
    minVid = std::uint8_t(bits(v.high, 28, 24));  // bits 60:56
  }
  brandVoltageOffset = pstate_hw::brandVoltageOffset(sa, p) ? 1 : 0;
}

// There is no allowDisabled parameter as in the other families, because a PStateArdo always
// reports itself enabled.
PStateTableArdo::PStateTableArdo(SystemAccessor& sa, const ProcessorRecord& p, const std::vector<PssEntry>& package) {
  LoadLimits(sa, p);
  tableSource = SourcePss;
  for (const auto& e : package) addOrSkip([&] { return std::make_unique<PStateArdo>(e, sa, p); });
}

PStateTableArdo::PStateTableArdo(SystemAccessor& sa, const ProcessorRecord& p,
                                 const std::vector<XpssEntry>& package) {
  LoadLimits(sa, p);
  tableSource = SourceXpss;
  for (const auto& e : package) addOrSkip([&] { return std::make_unique<PStateArdo>(e, sa, p); });
}

// Computes a ladder of states without any table from the firmware: from the top frequency down in
// 200 MHz steps, then one state at the link frequency. All of them get the same voltage.
PStateTableArdo::PStateTableArdo(SystemAccessor& sa, const ProcessorRecord& p) {
  LoadLimits(sa, p);
  tableSource = SourceFidVid;
  // Stays 0 without a node or PCI accessor; the ladder then runs down to 800 MHz and no link state
  // is added.
  std::uint32_t ht = 0;
  if (p.node != nullptr && sa.pci != nullptr) {
    HTTopology topology(sa.pci);
    HTControl control(sa.pci);
    HTInfo info(topology, control);
    ht = info.GetMaxLinkFrequency(*p.node);
  }
  const int v = maxVid + 2;
  // Up to 31 a step is 0.025 V, and from 32 on, for class 5 and up, it is 0.0125 V. maxVid 6 gives
  // v = 8 and 1.35 V; v = 31 gives 0.775 V and v = 32 gives 0.7625 V, so the two scales join
  // without a jump.
  double voltage = (modelClass >= 5 && v > 31) ? 0.7625 - 0.0125 * (v - 32) : 1.55 - 0.025 * v;
  if (brandVoltageOffset) voltage -= 0.1;
  // An identifier of 42 or more is not used as the maximum, and the start identifier takes its
  // place: maxFid 42 with startFid 12 gives 2000 MHz.
  int f = maxFid < 42 ? 800 + 100 * maxFid : 0;
  if (f == 0) f = 800 + 100 * startFid;
  const int link = int(ht);
  // Keeps ladder states at least 800 MHz above the link. From 2000 MHz with a 1000 MHz link it
  // adds 2000 and 1800, stops at 1600, and the line after the loop adds 1000, provided
  // kMaxSynthesised does not end it sooner.
  while (pstates.size() < kMaxSynthesised && f >= link + 800) {
    pstates.push_back(std::make_unique<PStateArdo>(p, sa, f, voltage));
    f -= 200;
  }
  // The frequency identifier starts at 800 MHz: a slower link (or none)
  // has no state of its own; its identifier would wrap.
  if (link >= kMinFidVidMhz && f >= link) pstates.push_back(std::make_unique<PStateArdo>(p, sa, link, voltage));
}

// ---- Builders

namespace {

// Turns an empty list into null, which choose reads as a failed source and a reason to try the
// next one.
std::unique_ptr<TableList> finish(std::unique_ptr<TableList> list) {
  if (list->empty()) return nullptr;
  return list;
}

// Processors without P-state support and tables without states are left out, so a position in the
// list is not a processor index.
template <class Make>
std::unique_ptr<TableList> walkRegisters(SystemAccessor& sa, Make make) {
  auto list = std::make_unique<TableList>();
  if (sa.topology == nullptr) return nullptr;
  for (const ProcessorRecord* p : sa.topology->processors) {
    if (!supportsPStates(sa, *p)) continue;
    std::unique_ptr<PStateTable> table = make(*p);
    if (!table->empty()) list->push_back(std::move(table));
  }
  return finish(std::move(list));
}

template <class Reader, class Entry, class Make>
std::unique_ptr<TableList> walkAcpi(SystemAccessor& sa, Make make) {
  // The emptiness test guards the call to front below.
  if (sa.topology == nullptr || sa.topology->processors.empty()) return nullptr;
  auto list = std::make_unique<TableList>();
  // The list is declared outside the try block so that it survives an exception from the table
  // reader. Other exception types pass through to the caller.
  try {
    ACPITables tables(sa.FindMemoryAccessor(*sa.topology->processors.front()));
    Reader reader(tables);
    for (const ProcessorRecord* p : sa.topology->processors) {
      if (!supportsPStates(sa, *p)) continue;
      std::vector<Entry> package;
      // Packages are looked up by logical index. A processor whose lookup fails or yields nothing
      // is skipped without ending the walk.
      if (reader.GetPackage(p->logicalIndex, package) != 0 || package.empty()) continue;
      std::unique_ptr<PStateTable> table = make(*p, package);
      if (!table->empty()) list->push_back(std::move(table));
    }
  } catch (const ACPIException&) {
    // The tables made so far are kept.
  }
  return finish(std::move(list));
}

}  // namespace

// The reader and entry types are named explicitly, while the type of the lambda is deduced; the
// entry type then selects the table constructor.
std::unique_ptr<TableList> BuildFromPssBesk(SystemAccessor& sa, bool allowDisabled) {
  return walkAcpi<PSS_generic, PssEntry>(sa, [&](const ProcessorRecord& p, const std::vector<PssEntry>& pkg) {
    return std::make_unique<PStateTableBesk>(sa, p, pkg, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromXpssBesk(SystemAccessor& sa, bool allowDisabled) {
  return walkAcpi<XPSS_generic, XpssEntry>(sa, [&](const ProcessorRecord& p, const std::vector<XpssEntry>& pkg) {
    return std::make_unique<PStateTableBesk>(sa, p, pkg, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromMsrBesk(SystemAccessor& sa, bool allowDisabled) {
  return walkRegisters(sa, [&](const ProcessorRecord& p) {
    return std::make_unique<PStateTableBesk>(SourceMsr, sa, p, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromPciBesk(SystemAccessor& sa, bool allowDisabled) {
  return walkRegisters(sa, [&](const ProcessorRecord& p) {
    return std::make_unique<PStateTableBesk>(SourcePci, sa, p, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromPssCimo(SystemAccessor& sa, bool allowDisabled) {
  return walkAcpi<PSS_generic, PssEntry>(sa, [&](const ProcessorRecord& p, const std::vector<PssEntry>& pkg) {
    return std::make_unique<PStateTableCimo>(sa, p, pkg, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromXpssCimo(SystemAccessor& sa, bool allowDisabled) {
  return walkAcpi<XPSS_generic, XpssEntry>(sa, [&](const ProcessorRecord& p, const std::vector<XpssEntry>& pkg) {
    return std::make_unique<PStateTableCimo>(sa, p, pkg, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromMsrCimo(SystemAccessor& sa, bool allowDisabled) {
  return walkRegisters(sa, [&](const ProcessorRecord& p) {
    return std::make_unique<PStateTableCimo>(SourceMsr, sa, p, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromPciCimo(SystemAccessor& sa, bool allowDisabled) {
  return walkRegisters(sa, [&](const ProcessorRecord& p) {
    return std::make_unique<PStateTableCimo>(SourcePci, sa, p, allowDisabled);
  });
}
std::unique_ptr<TableList> BuildFromPssArdo(SystemAccessor& sa) {
  return walkAcpi<PSS_generic, PssEntry>(sa, [&](const ProcessorRecord& p, const std::vector<PssEntry>& pkg) {
    return std::make_unique<PStateTableArdo>(sa, p, pkg);
  });
}
std::unique_ptr<TableList> BuildFromXpssArdo(SystemAccessor& sa) {
  return walkAcpi<XPSS_generic, XpssEntry>(sa, [&](const ProcessorRecord& p, const std::vector<XpssEntry>& pkg) {
    return std::make_unique<PStateTableArdo>(sa, p, pkg);
  });
}

// Unlike walkRegisters, this gives an empty list and not null when there is no topology or no
// processor qualifies, and it keeps tables without states. choose therefore accepts its answer
// every time.
std::unique_ptr<TableList> BuildFromFidVid(SystemAccessor& sa) {
  auto list = std::make_unique<TableList>();
  if (sa.topology == nullptr) return list;
  for (const ProcessorRecord* p : sa.topology->processors) {
    if (!supportsPStates(sa, *p)) continue;
    list->push_back(std::make_unique<PStateTableArdo>(sa, *p));
  }
  return list;
}

// ---- Source choice

namespace {

using Builder = std::unique_ptr<TableList> (*)(SystemAccessor&, bool);

// The builder is a plain function pointer, so all entries need the same signature.
struct SourceBuilder {
  PStateSource source;
  Builder build;
};

// Makes two passes: the first tries only the requested source, the second goes through the whole
// order, the requested one included. A Cimo request for XPSS that finds nothing goes on with PSS,
// XPSS, MSR and PCI until one gives a list.
std::unique_ptr<TableList> choose(const PStateTableListFactoryParam& param, const SourceBuilder* order,
                                  std::size_t count) {
  if (param.accessor == nullptr) return nullptr;
  SystemAccessor& sa = *param.accessor;
  const bool allow = param.allowDisabled != 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (order[i].source != param.tableSource) continue;
    if (auto list = order[i].build(sa, allow)) return list;
  }
  // SourceNone asks for no table at all and does not mean any source; onlyThisSource rules out the
  // second pass.
  if (param.tableSource == SourceNone || param.onlyThisSource) return nullptr;
  for (std::size_t i = 0; i < count; ++i)
    if (auto list = order[i].build(sa, allow)) return list;
  return nullptr;
}

// This wrapper and the two below drop the flag, which the Ardo builders do not take, to fit the
// Builder signature.
std::unique_ptr<TableList> pssArdo(SystemAccessor& sa, bool) { return BuildFromPssArdo(sa); }
std::unique_ptr<TableList> xpssArdo(SystemAccessor& sa, bool) { return BuildFromXpssArdo(sa); }
std::unique_ptr<TableList> fidVidArdo(SystemAccessor& sa, bool) { return BuildFromFidVid(sa); }

}  // namespace

std::unique_ptr<TableList> CreateTableListBesk(const PStateTableListFactoryParam& param) {
  // The order is the preference of the fallback pass: ACPI data first, then the registers.
  static const SourceBuilder order[] = {{SourcePss, BuildFromPssBesk},
                                        {SourceXpss, BuildFromXpssBesk},
                                        {SourceMsr, BuildFromMsrBesk},
                                        {SourcePci, BuildFromPciBesk}};
  return choose(param, order, 4);
}

std::unique_ptr<TableList> CreateTableListCimo(const PStateTableListFactoryParam& param) {
  static const SourceBuilder order[] = {{SourcePss, BuildFromPssCimo},
                                        {SourceXpss, BuildFromXpssCimo},
                                        {SourceMsr, BuildFromMsrCimo},
                                        {SourcePci, BuildFromPciCimo}};
  return choose(param, order, 4);
}

std::unique_ptr<TableList> CreateTableListArdo(const PStateTableListFactoryParam& param) {
  // The computed ladder has to stay last, since its builder never returns null and an entry after
  // it would not be reached in the fallback pass.
  static const SourceBuilder order[] = {{SourcePss, pssArdo}, {SourceXpss, xpssArdo}, {SourceFidVid, fidVidArdo}};
  // The count must match the number of entries in the array above, as choose cannot check it.
  return choose(param, order, 3);
}
