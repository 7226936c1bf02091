// The GUI core's engine-test module library (the pages' tests load it too):
// one module, one group, four properties. The engine keeps the values; the
// module answers the descriptors and the defaults.
#include "tests/support/test_module.h"
#include "ui/core/tests/gui_test_module.h"

namespace tamrel::testmodule {
namespace {

using namespace gui_test;

// Describes one module whose single group holds a plain number, a listed number, an array and a
// text. property() fills in the identity, type and bounds, and makeVariant() then adds what sets
// each one apart: units, choices, array flag and defaults. The result starts from
// engineKeepsValues(), with live values switched off at the end.
Property property(const GUID& id, const char16_t* name, _KYValueType type, std::uint32_t max) {
  Property p;
  p.module = kModule;
  p.group = kGroup;
  p.id = id;
  p.name = name;
  p.description = u"A property of the GUI test module.";
  p.type = type;
  p.minValue = makeUInt32Value(0);
  p.maxValue = makeUInt32Value(max);
  p.stepValue = makeUInt32Value(1);
  return p;
}

}  // namespace

Variant makeVariant() {
  Variant v = engineKeepsValues();
  Module m;
  m.id = kModule;
  m.name = u"GUI test module";
  m.description = u"Properties for the GUI core's tests.";
  m.moduleClass = kModuleClass;
  v.modules = {m};
  v.groups = {{kModule, kGroup, u"GUI test group", u"The module's one group.", 1}};

  Property seconds = property(kSeconds, u"Seconds", KY_UINT32, 100000);
  seconds.units = u"seconds";
  seconds.defaultAc = seconds.defaultDc = makeUInt32Value(90);
  Property listed = property(kListed, u"Listed", KY_UINT32, 2);
  // Low, Middle and High get the values 0, 1 and 2 from their order, which is why the maximum is 2
  // and the default 1 means Middle.
  for (const char16_t* name : {u"Low", u"Middle", u"High"}) listed.choices.push_back({name, u"One of three listed values."});
  listed.defaultAc = listed.defaultDc = makeUInt32Value(1);
  Property numbers = property(kArray, u"Numbers", KY_UINT32, 100000);
  numbers.array = 1;
  // An array's defaults go in the element lists, not in defaultAc and defaultDc.
  numbers.defaultArrayAc = numbers.defaultArrayDc = {makeUInt32Value(10), makeUInt32Value(20), makeUInt32Value(30)};
  Property text = property(kText, u"Text", KY_STRING, 100000);
  text.defaultAc = text.defaultDc = makeStringValue(u"hello");
  v.properties = {seconds, listed, numbers, text};

  // engineKeepsValues() leaves this on; off, the module answers its defaults and keeps nothing
  // that is set.
  v.liveValues = false;
  return v;
}

}  // namespace tamrel::testmodule
