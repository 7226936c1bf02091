/*
 * Checks the factory registries from three sides: those this program gets by linking the library,
 * a private one made for the test, and those inside a module loaded at run time. A factory enters
 * its registry when it is constructed and is looked up by family with Find, whose result is then
 * used to call Create. Products come back through base pointers, so dynamic_cast is used to tell
 * which family made them.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "modules/devicecontrol/processorpower/factories.h"
#include "modules/devicecontrol/processorpower/tests/fake_machine.h"
#include "tests/support/temp_root.h"

using namespace pptest;

namespace {

template <class F>
std::vector<int> keys() {
  std::vector<int> out;
  // A registry does not exist until a first factory makes it, so null counts as no keys.
  if (F::Registry == nullptr) return out;
  for (const auto& [key, factory] : *F::Registry) out.push_back(key);
  return out;
}

// Nothing in this program names a factory: they are here because the
// library is linked whole.
TEST(PStateFactories, EveryRegistryHoldsTheThreeFamilies) {
  // The family numbers 0Fh, 10h and 11h in decimal, in the ascending order in which the registry
  // is walked.
  const std::vector<int> families{15, 16, 17};
  EXPECT_EQ(keys<PStateListFactory>(), families);
  EXPECT_EQ(keys<PStateTableListFactory>(), families);
  EXPECT_EQ(keys<PStateTransitionerFactory>(), families);

  EXPECT_NE(dynamic_cast<PStateListFactoryArdo*>(PStateListFactory::Find(CPUFeatures::Family0F)), nullptr);
  EXPECT_NE(dynamic_cast<PStateListFactoryBesk*>(PStateListFactory::Find(CPUFeatures::Family10)), nullptr);
  EXPECT_NE(dynamic_cast<PStateListFactoryCimo*>(PStateListFactory::Find(CPUFeatures::Family11)), nullptr);
  EXPECT_NE(dynamic_cast<PStateTableListFactoryArdo*>(PStateTableListFactory::Find(CPUFeatures::Family0F)), nullptr);
  EXPECT_NE(dynamic_cast<PStateTableListFactoryBesk*>(PStateTableListFactory::Find(CPUFeatures::Family10)), nullptr);
  EXPECT_NE(dynamic_cast<PStateTableListFactoryCimo*>(PStateTableListFactory::Find(CPUFeatures::Family11)), nullptr);
  EXPECT_NE(dynamic_cast<PStateTransitionerFactoryArdo*>(PStateTransitionerFactory::Find(CPUFeatures::Family0F)),
            nullptr);
  EXPECT_NE(dynamic_cast<PStateTransitionerFactoryBesk*>(PStateTransitionerFactory::Find(CPUFeatures::Family10)),
            nullptr);
  EXPECT_NE(dynamic_cast<PStateTransitionerFactoryCimo*>(PStateTransitionerFactory::Find(CPUFeatures::Family11)),
            nullptr);
  // Find answers null for a family with no factory, so a caller that cannot be sure of the family
  // has to test the result before calling Create.
  for (auto family : {CPUFeatures::Unknown, CPUFeatures::Family06, CPUFeatures::Family12}) {
    EXPECT_EQ(PStateListFactory::Find(family), nullptr);
    EXPECT_EQ(PStateTableListFactory::Find(family), nullptr);
    EXPECT_EQ(PStateTransitionerFactory::Find(family), nullptr);
  }
}

TEST(PStateFactories, ListFactoriesMakeHoldersOfTheirOwnFamily) {
  // Family 0Fh processors that report frequency and voltage control.
  Machine m({{kSigFamily0F, kEdxFidVid}, {kSigFamily0F, 0}, {kSigFamily0F, kEdxFidVid}});
  // The factory picks processors by P-state support and not by family: all three are family 0Fh,
  // yet the family 10h factory makes its own type for processors 0 and 2 and leaves out processor
  // 1.
  auto besk = PStateListFactory::Find(CPUFeatures::Family10)->Create(*m.sa);
  ASSERT_NE(besk, nullptr);
  ASSERT_EQ(besk->size(), 2u);
  EXPECT_NE(dynamic_cast<PStateBesk*>((*besk)[0].get()), nullptr);
  EXPECT_EQ((*besk)[1]->GetProcessors().front(), &m.cpu(2));
  EXPECT_EQ((*besk)[0]->GetPStateNumber(), 255);

  auto ardo = PStateListFactory::Find(CPUFeatures::Family0F)->Create(*m.sa);
  ASSERT_EQ(ardo->size(), 2u);
  EXPECT_NE(dynamic_cast<PStateArdo*>((*ardo)[0].get()), nullptr);

  Machine none(2, {kSigFamily10, 0});
  auto empty = PStateListFactory::Find(CPUFeatures::Family11)->Create(*none.sa);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
}

TEST(PStateFactories, TableAndTransitionerFactories) {
  Machine m;
  m.msr.set(0, 0xC0010064, 1ull << 63 | 5);
  // With onlyThisSource set to 1, the table can come just from the register written above.
  PStateTableListFactoryParam p{m.sa.get(), SourceMsr, 1, 0};
  auto tables = PStateTableListFactory::Find(CPUFeatures::Family10)->Create(p);
  ASSERT_NE(tables, nullptr);
  EXPECT_NE(dynamic_cast<PStateTableBesk*>((*tables)[0].get()), nullptr);

  auto besk = PStateTransitionerFactory::Find(CPUFeatures::Family10)->Create(*m.sa);
  auto* b = dynamic_cast<PStateTransitionerBesk*>(besk.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->method, std::uint32_t(MethodPStateControl));
  auto cimo = PStateTransitionerFactory::Find(CPUFeatures::Family11)->Create(*m.sa);
  EXPECT_NE(dynamic_cast<PStateTransitionerCimo*>(cimo.get()), nullptr);
  auto ardo = PStateTransitionerFactory::Find(CPUFeatures::Family0F)->Create(*m.sa);
  EXPECT_NE(dynamic_cast<PStateTransitionerArdo*>(ardo.get()), nullptr);
}

// A product used only here, so the registries of the library stay untouched.
struct Probe {};
struct ProbeFactory : Factory<int, Probe, int> {
  // The base constructor enters the factory under its key, in a registry that belongs to this
  // combination of template arguments.
  explicit ProbeFactory(int key) : Factory(key) {}
  std::unique_ptr<Probe> Create(int&) override { return std::make_unique<Probe>(); }
};

TEST(PStateFactories, FirstFactoryDestroyedTakesTheRegistry) {
  ASSERT_EQ(ProbeFactory::Registry, nullptr);
  auto first = std::make_unique<ProbeFactory>(3);
  auto second = std::make_unique<ProbeFactory>(1);
  // Using key 3 again replaces the entry instead of adding one, so the size stays 2 and Find(3)
  // gives the newest factory.
  auto replacing = std::make_unique<ProbeFactory>(3);
  ASSERT_NE(ProbeFactory::Registry, nullptr);
  EXPECT_EQ(ProbeFactory::Registry->size(), 2u);
  EXPECT_EQ(ProbeFactory::Find(3), replacing.get());
  // This removes the whole registry, including the entry of second, which is still alive. The two
  // later destructors therefore run with a null registry.
  replacing.reset();
  EXPECT_EQ(ProbeFactory::Registry, nullptr);
  EXPECT_EQ(ProbeFactory::Find(1), nullptr);
  second.reset();
  first.reset();
  EXPECT_EQ(ProbeFactory::Registry, nullptr);
}

TEST(PStateFactories, ModuleRegistersOnLoadAndUnloadsCompletely) {
  const std::string path = (tamrel::test::testBinDir() / "libprocessorpower_test_module.so").string();
  // RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded later; its
  // registries are read here through the exported ppRegistryKeys.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using KeysFn = int (*)(int, int*, int);
  auto fn = reinterpret_cast<KeysFn>(dlsym(handle, "ppRegistryKeys"));
  ASSERT_NE(fn, nullptr);
  for (int product = 0; product < 3; ++product) {
    int k[8] = {};
    ASSERT_EQ(fn(product, k, 8), 3) << product;
    EXPECT_EQ(std::vector<int>(k, k + 3), (std::vector<int>{15, 16, 17}));
  }
  // fn points into the module and must not be called after this.
  ASSERT_EQ(dlclose(handle), 0);
  // Nothing pins the module: it is really gone.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
