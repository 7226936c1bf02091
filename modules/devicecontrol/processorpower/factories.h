/*
 * Binds each implementation to a processor family: Besk to Family10, Cimo to Family11 and Ardo to
 * Family0F, with the same pairing for all three products. Constructing a factory object enters it
 * in its product's registry through the Factory base, so a caller looks it up with Find on the
 * family and then calls Create on the result. The three aliases name different Factory
 * instantiations, so lists, table lists and transitioners have separate registries and one family
 * key can be used in each of them.
 */
#pragma once
// The nine family factories of P-state lists, table lists and transitioners.
#include "modules/devicecontrol/processorpower/factory.h"
#include "modules/devicecontrol/processorpower/pstate.h"
#include "modules/devicecontrol/processorpower/pstate_table.h"
#include "modules/devicecontrol/processorpower/transitioner.h"

using PStateListFactory = FamilyFactory<PState::PStateList, SystemAccessor>;
using PStateTableListFactory = FamilyFactory<PStateTable::PStateTableList, const PStateTableListFactoryParam>;
using PStateTransitionerFactory = FamilyFactory<PStateTransitioner, SystemAccessor>;

// One current-state holder of class State per processor that supports
// P-states; the processor's own family only decides that test.
template <class State>
class PStateListFactoryOf : public PStateListFactory {
 public:
  explicit PStateListFactoryOf(CPUFeatures::Family family) : PStateListFactory(family) {}
  // The body is in factories.cpp, which instantiates it explicitly for the three State classes
  // below. A further State needs its own instantiation there, or its factory will not link.
  std::unique_ptr<PState::PStateList> Create(SystemAccessor& sa) override;
};

class PStateListFactoryBesk : public PStateListFactoryOf<PStateBesk> {
 public:
  // The family is the registry key. The base assigns into the map, so a second factory of this
  // product with the same key would replace the first.
  PStateListFactoryBesk() : PStateListFactoryOf(CPUFeatures::Family10) {}
};
class PStateListFactoryCimo : public PStateListFactoryOf<PStateCimo> {
 public:
  PStateListFactoryCimo() : PStateListFactoryOf(CPUFeatures::Family11) {}
};
class PStateListFactoryArdo : public PStateListFactoryOf<PStateArdo> {
 public:
  PStateListFactoryArdo() : PStateListFactoryOf(CPUFeatures::Family0F) {}
};

class PStateTableListFactoryBesk : public PStateTableListFactory {
 public:
  PStateTableListFactoryBesk() : PStateTableListFactory(CPUFeatures::Family10) {}
  // Param is already const in the alias, so the base declares a const reference; dropping the
  // const here would no longer override it.
  std::unique_ptr<PStateTable::PStateTableList> Create(const PStateTableListFactoryParam& p) override {
    return CreateTableListBesk(p);
  }
};
class PStateTableListFactoryCimo : public PStateTableListFactory {
 public:
  PStateTableListFactoryCimo() : PStateTableListFactory(CPUFeatures::Family11) {}
  std::unique_ptr<PStateTable::PStateTableList> Create(const PStateTableListFactoryParam& p) override {
    return CreateTableListCimo(p);
  }
};
class PStateTableListFactoryArdo : public PStateTableListFactory {
 public:
  PStateTableListFactoryArdo() : PStateTableListFactory(CPUFeatures::Family0F) {}
  std::unique_ptr<PStateTable::PStateTableList> Create(const PStateTableListFactoryParam& p) override {
    return CreateTableListArdo(p);
  }
};

// One Create call gives a single transitioner built from the accessor, unlike the list factories,
// which build one object per supporting processor.
class PStateTransitionerFactoryBesk : public PStateTransitionerFactory {
 public:
  PStateTransitionerFactoryBesk() : PStateTransitionerFactory(CPUFeatures::Family10) {}
  std::unique_ptr<PStateTransitioner> Create(SystemAccessor& sa) override {
    return std::make_unique<PStateTransitionerBesk>(sa);
  }
};
class PStateTransitionerFactoryCimo : public PStateTransitionerFactory {
 public:
  PStateTransitionerFactoryCimo() : PStateTransitionerFactory(CPUFeatures::Family11) {}
  std::unique_ptr<PStateTransitioner> Create(SystemAccessor& sa) override {
    return std::make_unique<PStateTransitionerCimo>(sa);
  }
};
class PStateTransitionerFactoryArdo : public PStateTransitionerFactory {
 public:
  PStateTransitionerFactoryArdo() : PStateTransitionerFactory(CPUFeatures::Family0F) {}
  std::unique_ptr<PStateTransitioner> Create(SystemAccessor& sa) override {
    return std::make_unique<PStateTransitionerArdo>(sa);
  }
};
