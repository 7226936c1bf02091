// The client's end-to-end module library: two modules of one group of plain
// unsigned properties each; the engine keeps the values, the module holds
// what is applied to the machine (0 until then).
#include "tests/e2e/client/client_module.h"
#include "tests/support/test_module.h"

namespace tamrel::testmodule {
namespace {

using namespace client_e2e;

}  // namespace

Variant makeVariant() {
  Variant v = engineKeepsValues();
  const GUID modules[2] = {kModuleA, kModuleB};
  const GUID groups[2] = {kGroupA, kGroupB};
  for (int m = 0; m < 2; ++m) {
    Module module;
    module.id = modules[m];
    module.name = m == 0 ? u"Client test module A" : u"Client test module B";
    module.description = u"Properties for the client's end-to-end tests.";
    v.modules.push_back(module);
    v.groups.push_back({modules[m], groups[m], m == 0 ? u"Group A" : u"Group B", u"The module's one group.", 1});
    for (unsigned i = 0; i < kPropertiesPerModule; ++i) {
      // Property 0 of the second module lists three values.
      const bool listed = m == 1 && i == 0;
      Property p;
      p.module = modules[m];
      p.group = groups[m];
      p.id = propertyOf(modules[m], i);
      p.name = u"Property ";
      p.name += static_cast<char16_t>(u'A' + m);
      p.name += static_cast<char16_t>(u'0' + i / 10);
      p.name += static_cast<char16_t>(u'0' + i % 10);
      p.description = u"A plain unsigned value.";
      p.minValue = makeUInt32Value(0);
      p.maxValue = makeUInt32Value(listed ? 2 : 1000);
      p.stepValue = makeUInt32Value(1);
      p.units = listed ? u"" : u"units";
      if (listed) {
        const char16_t* names[3] = {u"Low", u"Middle", u"High"};
        for (const char16_t* name : names) p.choices.push_back({name, u"One of three listed values."});
      }
      p.defaultAc = p.defaultDc = makeUInt32Value(listed ? 1 : i);
      p.initialAc = p.initialDc = makeUInt32Value(0);
      v.properties.push_back(p);
    }
  }
  v.configurationFill = 0x5A;
  return v;
}

}  // namespace tamrel::testmodule
