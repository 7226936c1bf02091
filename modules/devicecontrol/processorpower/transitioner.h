#pragma once
// Reading and changing a processor's current P-state.
#include <cstdint>

#include "modules/devicecontrol/processorpower/pstate.h"

class PStateTransitioner {
 public:
  virtual ~PStateTransitioner() = default;
  // True when the processor of `target` has reached it.
  virtual bool SetPState(const PState& target, bool noWait, bool noAffinity) = 0;
  // Fills a holder of the transitioner's family with the current state.
  virtual bool GetPState(PState& current) = 0;
};

enum TransitionMethod : std::uint32_t { MethodPStateControl = 0, MethodFidVidControl = 1 };

// Status polls per transition.
inline constexpr int kTransitionPolls = 1024;

template <class State>
class PStateTransitionerRegisterBased : public PStateTransitioner {
 public:
  explicit PStateTransitionerRegisterBased(SystemAccessor& sa, std::uint32_t method = MethodPStateControl)
      : accessor(&sa), method(method) {}
  bool SetPState(const PState& target, bool noWait, bool noAffinity) override;
  bool GetPState(PState& current) override;

  SystemAccessor* accessor;
  std::uint32_t method;
};

using PStateTransitionerBesk = PStateTransitionerRegisterBased<PStateBesk>;
using PStateTransitionerCimo = PStateTransitionerRegisterBased<PStateCimo>;

class PStateTransitionerArdo : public PStateTransitioner {
 public:
  explicit PStateTransitionerArdo(SystemAccessor& sa) : accessor(&sa) {}
  // False without a frequency/voltage accessor for the processor.
  bool SetPState(const PState& target, bool noWait, bool noAffinity) override;
  bool GetPState(PState& current) override;

  SystemAccessor* accessor;
};

extern template class PStateTransitionerRegisterBased<PStateBesk>;
extern template class PStateTransitionerRegisterBased<PStateCimo>;
