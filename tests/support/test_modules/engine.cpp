// The engine core's test modules: one library per kind (TEST_KIND_*), each
// with its own modules over the same two groups of properties.
#include "engine/tests/modules/test_module_ids.h"
#include "tests/support/test_module.h"

namespace tamrel::testmodule {
namespace {

// Builds the table for one of several test libraries: a TEST_KIND_* macro picks what modules()
// returns, while the groups and properties are the same for every kind. The helpers fill in common
// fields, and the callers then overwrite what differs, so the overrides must follow the helper
// call. Neither the groups nor the properties name a module, so their module stays GUID_NULL and
// each module of the library has them all. makeVariant() joins the three lists and sets the
// switches.
Module module(const GUID& id, const char16_t* name) {
  Module m;
  m.id = id;
  m.name = name;
  m.description = u"A module for tests";
  m.moduleClass = 1;
  m.moduleSubClass = 2;
  m.moduleFlags = 4;
  m.versionMajor = 0;
  return m;
}

// Exactly one branch is compiled, and a build that defines none of the kinds stops at the #error.
// Where a kind has two modules, the one with the special behaviour comes first and an ordinary one
// follows.
std::vector<Module> modules() {
#if defined(TEST_KIND_GOOD)
  return {module(testmod::kGood, u"Good module")};
#elif defined(TEST_KIND_MISSING_EXPORT)
  return {module(testmod::kMissingExport, u"Missing export")};
#elif defined(TEST_KIND_CONTAINER_FAILS)
  return {module(testmod::kContainerFails, u"Container fails")};
#elif defined(TEST_KIND_FAILING_MODULE)
  Module failing = module(testmod::kFailingInit, u"Failing init");
  failing.initFails = true;
  Module second = module(testmod::kSecondOfFailing, u"Second module");
  second.afterResume = 0;
  second.versionMajor = 3;
  return {failing, second};
#elif defined(TEST_KIND_HIDDEN)
  Module hidden = module(testmod::kHidden, u"Hidden module");
  hidden.hidden = 1;
  return {hidden, module(testmod::kVisibleSibling, u"Visible sibling")};
#elif defined(TEST_KIND_ALL_PROFILES)
  Module all = module(testmod::kAllProfiles, u"All profiles");
  all.allProfiles = 1;
  all.afterResume = 0;
  all.versionMajor = 5;
  all.versionMinor = 6;
  all.versionRevisionNo = 7;
  all.versionBuildNo = 8;
  return {all};
#elif defined(TEST_KIND_OWN_VALUES)
  Module own = module(testmod::kOwnValues, u"Own values");
  own.keepsValues = 0;
  return {own};
#elif defined(TEST_KIND_POWER)
  Module power = module(GUID_POWER_SETTINGS_MODULE, u"Power settings");
  power.keepsValues = 0;
  return {power};
#else
#error "TEST_KIND_* not set"
#endif
}

// A zero value that still carries its type tag, so a numeric property's bounds agree with its
// type.
_KYPropertyValue typed(_KYValueType type) {
  _KYPropertyValue v{};
  v.type = type;
  return v;
}

// Group A: one property of each type and flag; group B: one never applied.
Property property(const GUID& group, const GUID& id, const char16_t* name, _KYValueType type,
                  _KYPropertyValue ac, _KYPropertyValue dc) {
  Property p;
  p.group = group;
  p.id = id;
  p.name = name;
  p.description = u"A property";
  p.type = type;
  p.complexityLevel = 1;
  // Strings need real string bounds; numeric properties get zero for minimum, maximum and step
  // unless the caller sets them afterwards, as U32 does.
  if (type == KY_STRING) {
    p.minValue = makeStringValue(u"a");
    p.maxValue = makeStringValue(u"z");
    p.stepValue = makeStringValue(u"");
  } else {
    p.minValue = p.maxValue = p.stepValue = typed(type);
  }
  p.defaultAc = ac;
  p.defaultDc = dc;
  return p;
}

// The two defaults differ, 7 for AC and 8 for DC, so a read shows which power type was answered.
Property plain(const GUID& group, const GUID& id, const char16_t* name) {
  return property(group, id, name, KY_UINT32, makeUInt32Value(7), makeUInt32Value(8));
}

std::vector<Property> properties() {
  using namespace testmod;
  Property u32 = property(kGroupA, kPropU32, u"U32", KY_UINT32, makeUInt32Value(10), makeUInt32Value(20));
  // A choice's value is its place in the list, so Off is 0 and On is 1, although the range below
  // runs to 100.
  u32.choices = {{u"Off", u"Switched off"}, {u"On", u"Switched on"}};
  u32.minValue = makeUInt32Value(0);
  u32.maxValue = makeUInt32Value(100);
  u32.stepValue = makeUInt32Value(1);
  u32.units = u"%";
  u32.copyable = true;
  Property arr = plain(kGroupA, kPropArr, u"Arr");
  arr.array = 2;  // any non-zero marks an array
  // The lists differ in length by power type: default index 1 answers 2 for AC but is past the end
  // for DC.
  arr.defaultArrayAc = {makeUInt32Value(1), makeUInt32Value(2)};
  arr.defaultArrayDc = {makeUInt32Value(3)};
  // Live elements start at 100 (100, 101 and so on), so they cannot be mistaken for the defaults
  // 1, 2 and 3.
  for (unsigned i = 0; i < kLiveArrayCount; ++i) arr.initialArray.push_back(makeUInt32Value(100 + i));
  arr.copyable = true;
  Property strArr = plain(kGroupA, kPropStrArr, u"StrArr");
  // plain() made this a KY_UINT32 property with numeric bounds, so the type and all three bounds
  // are replaced together.
  strArr.type = KY_STRING;
  strArr.minValue = makeStringValue(u"a");
  strArr.maxValue = makeStringValue(u"z");
  strArr.stepValue = makeStringValue(u"");
  strArr.array = 1;
  strArr.defaultArrayAc = {makeStringValue(u"a")};
  Property readOnly = plain(kGroupA, kPropReadOnly, u"ReadOnly");
  readOnly.readOnly = 1;
  Property isVolatile = plain(kGroupA, kPropVolatile, u"Volatile");
  isVolatile.isVolatile = 1;
  Property noApply = plain(kGroupA, kPropNoApply, u"NoApply");
  noApply.applyValues = 0;
  // The order matters: TEST_MODULE_FAIL names a property by its place here. Counted from 0, Arr is
  // at 5 and B at 10, so an insertion shifts every later entry.
  return {
      u32,
      property(kGroupA, kPropI32, u"I32", KY_INT32, makeInt32Value(-5), makeInt32Value(-6)),
      property(kGroupA, kPropU64, u"U64", KY_UINT64, makeUInt64Value(1ull << 40), makeUInt64Value(1ull << 41)),
      property(kGroupA, kPropI64, u"I64", KY_INT64, makeInt64Value(-(1ll << 40)), makeInt64Value(-(1ll << 41))),
      property(kGroupA, kPropStr, u"Str", KY_STRING, makeStringValue(u"hello world"), makeStringValue(u"battery")),
      arr,
      strArr,
      readOnly,
      isVolatile,
      noApply,
      plain(kGroupB, kPropB, u"B"),
  };
}

}  // namespace

Variant makeVariant() {
  Variant v;
  v.modules = modules();
  v.groups = {{GUID_NULL, testmod::kGroupA, u"Group A", u"Applied & <kept>", 1},
              {GUID_NULL, testmod::kGroupB, u"Group B", u"Never applied", 0}};
  v.properties = properties();
  // Differs from the table's default answer, STATUS_INDEX_OUT_OF_BOUNDS, which an index past the
  // live elements still gets.
  v.pastTheEnd = STATUS_INVALID_ARG;
#if defined(TEST_KIND_CONTAINER_FAILS)
  v.containerFails = true;
#endif
  return v;
}

}  // namespace tamrel::testmodule
