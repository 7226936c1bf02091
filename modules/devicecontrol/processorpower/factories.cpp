#include "modules/devicecontrol/processorpower/factories.h"

#include "modules/devicecontrol/processorpower/hw_access.h"

template <class State>
std::unique_ptr<PState::PStateList> PStateListFactoryOf<State>::Create(SystemAccessor& sa) {
  auto list = std::make_unique<PState::PStateList>();
  if (sa.topology == nullptr) return list;
  for (const ProcessorRecord* p : sa.topology->processors) {
    if (!pstate_hw::supportsPStates(sa, *p)) continue;
    if constexpr (std::is_same_v<State, PStateArdo>)
      list->push_back(std::make_unique<PStateArdo>(*p, sa));
    else
      list->push_back(std::make_unique<State>(sa, *p));
  }
  return list;
}

template class PStateListFactoryOf<PStateBesk>;
template class PStateListFactoryOf<PStateCimo>;
template class PStateListFactoryOf<PStateArdo>;

// Registered at load time in this order; torn down in the reverse one.
// The archive is linked whole so that these objects are never dropped.
namespace {
PStateListFactoryBesk listFactoryBesk;
PStateListFactoryCimo listFactoryCimo;
PStateListFactoryArdo listFactoryArdo;
PStateTableListFactoryBesk tableListFactoryBesk;
PStateTableListFactoryCimo tableListFactoryCimo;
PStateTableListFactoryArdo tableListFactoryArdo;
PStateTransitionerFactoryBesk transitionerFactoryBesk;
PStateTransitionerFactoryCimo transitionerFactoryCimo;
PStateTransitionerFactoryArdo transitionerFactoryArdo;
}  // namespace
