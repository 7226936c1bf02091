/*
 * Reads and changes the current P-state, either through MSRs or, for one family, through a
 * frequency/voltage accessor. The register-based template covers two state types and branches on
 * the method: one requests a P-state by number, the other writes frequency and voltage identifiers
 * directly. A change computes the request, writes it and polls the status until it matches or the
 * polls run out. Each entry point first casts to its own state type and returns false for another
 * family before touching hardware.
 */
#include "modules/devicecontrol/processorpower/transitioner.h"

#include <type_traits>

#include "modules/devicecontrol/processorpower/hw_access.h"

using namespace pstate_hw;

namespace {


void refreshNode(SystemAccessor& sa, PStateBesk& s) { s.LoadNodeFields(sa); }
void refreshNode(SystemAccessor& sa, PStateCimo& s) { s.RefreshNodeFields(sa, *s.processor); }

// The identifiers of a frequency/voltage control or status value.
template <class State>
std::uint32_t identifiers(const State& s) {
  // Each field is cut to its width before shifting, so an oversized value cannot leak into its
  // neighbour or into the P-state number at bits 18:16.
  std::uint32_t v = (s.fid & 0x3Fu) | std::uint32_t(s.did & 7) << 6 | std::uint32_t(s.vid & 0x7F) << 9;
  if constexpr (std::is_same_v<State, PStateBesk>)
    v |= std::uint32_t(s.nbDid & 1) << 22 | std::uint32_t(s.nbVid & 0x7F) << 25;
  return v;
}

// Must cover exactly the bits that identifiers() fills: 15:0 for both types, plus 22 and 31:25 for
// the one with node fields. A missing bit would let a wait end early.
template <class State>
constexpr std::uint32_t identifierMask() {
  return std::is_same_v<State, PStateBesk> ? 0xFE40FFFFu : 0x0000FFFFu;
}

}  // namespace

template <class State>
bool PStateTransitionerRegisterBased<State>::GetPState(PState& current) {
  auto* s = dynamic_cast<State*>(&current);
  if (s == nullptr) return false;
  SystemAccessor& sa = *accessor;
  const ProcessorRecord& p = *s->processor;
  refreshNode(sa, *s);
  Msr64 v;
  if (method == MethodPStateControl) {
    Msr64 status;
    readMsr(sa, p, kPStateStatus, status);
    const std::uint32_t n = bits(status.low, 2, 0);
    // Three bits limit n to 0 to 7, so the address stays within the definition registers.
    readMsr(sa, p, kPStateDefinition0 + n, v);
    s->DecodeMsrLow(v.low);
    s->pstateNumber = std::uint8_t(n);
  } else if (method == MethodFidVidControl) {
    readMsr(sa, p, kFidVidStatus, v);
    s->DecodeMsrLow(v.low);
    s->pstateNumber = std::uint8_t(bits(v.low, 18, 16));
  }
  return true;
}

// False covers a refusal, a request written without waiting, and a wait that ran out of polls.
template <class State>
bool PStateTransitionerRegisterBased<State>::SetPState(const PState& target, bool noWait, bool noAffinity) {
  auto* t = dynamic_cast<const State*>(&target);
  if (t == nullptr) return false;
  SystemAccessor& sa = *accessor;
  const ProcessorRecord& p = *t->processor;

  if (method == MethodPStateControl) {
    const int number = t->GetPStateNumber();
    // An unset number (255) would otherwise request P-state 7.
    if (number < 0 || unsigned(number) > kMaxPStateNumber) return false;
    writeMsr(sa, p, kPStateControl, {0, std::uint32_t(number)}, noAffinity);
    if (noWait) return false;
    for (int i = 0; i < kTransitionPolls; ++i) {
      Msr64 status;
      readMsr(sa, p, kPStateStatus, status, noAffinity);
      if (bits(status.low, 2, 0) == unsigned(number)) return true;
    }
    return false;
  }
  if (method != MethodFidVidControl) return false;

  std::uint32_t w = nodeReg(sa, p, 3, 0xDC);
  std::uint32_t pmax = bits(w, 10, 8);
  Msr64 s;
  readMsr(sa, p, kFidVidStatus, s, noAffinity);
  std::uint32_t pnum = bits(s.low, 18, 16);
  // Copying the target gives the scratch state the same processor, without which the comparisons
  // below would find no order. GetPState then replaces its identifiers.
  State cur(*t);
  GetPState(cur);
  const bool up = cur < *t;
  const bool down = *t < cur;
  // The final write must change the number in the direction of the move. At 0 there is no room to
  // go down and at the limit none to go up, so an intermediate write makes room first.
  if ((up && pnum == 0) || (down && pnum == pmax)) {
    // A limit of 0 would make pmax - 1 wrap around, so it is raised to 1 in the node register
    // first.
    if (pmax == 0) {
      w = (w & ~0x700u) | 0x100u;
      writeNode(sa, p, 3, 0xDC, w);
      pmax = 1;
    }
    pnum = up ? 1 : pmax - 1;
    writeMsr(sa, p, kFidVidControl, {s.high, (s.low & ~0x70000u) | pnum << 16}, noAffinity);
  }
  // Faster means one number lower. Adding 7 modulo 8 subtracts 1 without unsigned wraparound: 1
  // gives 0.
  const std::uint32_t next = up ? (pnum + 7) % 8 : down ? (pnum + 1) % 8 : pnum;
  const std::uint32_t c = identifiers(*t) | next << 16;
  writeMsr(sa, p, kFidVidControl, {0, c}, noAffinity);
  if (noWait) return false;
  constexpr std::uint32_t mask = identifierMask<State>() | 0x70000u;
  for (int i = 0; i < kTransitionPolls; ++i) {
    Msr64 status;
    readMsr(sa, p, kFidVidStatus, status, noAffinity);
    if ((status.low & mask) == (c & mask)) return true;
  }
  return false;
}

// The member definitions are visible only in this file, so another state type needs its own
// instantiation here.
template class PStateTransitionerRegisterBased<PStateBesk>;
template class PStateTransitionerRegisterBased<PStateCimo>;

bool PStateTransitionerArdo::GetPState(PState& current) {
  auto* s = dynamic_cast<PStateArdo*>(&current);
  if (s == nullptr) return false;
  SystemAccessor& sa = *accessor;
  Msr64 v;
  readMsr(sa, *s->processor, kFidVidStatusArdo, v);
  const std::int32_t cls = modelClass(sa, *s->processor);
  s->fid = std::uint8_t(bits(v.low, 5, 0));
  s->vid = std::uint8_t(cls >= 5 ? bits(v.high, 5, 0) : bits(v.high, 4, 0));
  return true;
}

// The two unnamed flags have no effect here; the accessor's own result is returned.
bool PStateTransitionerArdo::SetPState(const PState& target, bool, bool) {
  auto* t = dynamic_cast<const PStateArdo*>(&target);
  if (t == nullptr) return false;
  SystemAccessor& sa = *accessor;
  // Odd fids need model class 6 or later, so this is checked before the accessor is looked up.
  if (modelClass(sa, *t->processor) < 6 && (t->fid & 1) != 0) return false;
  FidVidAccessor* fv = sa.FindFidVidAccessor(*t->processor);
  if (fv == nullptr) return false;
  return fv->Transition(t->fid, t->vid, &t->parameters, 0);
}
