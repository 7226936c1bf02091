// The second module library of the pages' engine tests: three modules,
// four groups, nine properties. The engine keeps the values; the module
// answers the descriptors and the defaults.
#include "tests/support/test_module.h"
#include "ui/core/tuning_ids.h"
#include "ui/pages/tests/pages_test_module.h"

namespace tamrel::testmodule {
namespace {

using namespace pages_test;

// Turns a constant table of rows into the properties of three modules. Each row holds its numbers
// as raw 64-bit patterns, which valueOf() converts to the row's type, so one row layout serves
// unsigned, signed and string properties. makeVariant() lists the modules and groups by hand and
// then walks the rows; a row's module and group must match one of those listed pairs for the
// property to have a home.
constexpr GUID kConfirmSetting = guidLiteral("{41FDE416-4CD5-4A0C-AF30-71B6C7D91521}");

// The rows are positional initialisers, so the field order is part of the table. `low` comes last
// because it has a default: rows that leave it out get a minimum of 0.
struct Row {
  GUID module, group, id;
  const char16_t* name;
  _KYValueType type;
  std::uint32_t possible;  // values 0..possible-1, named "Value <i>"
  std::uint64_t max;       // bits of the property's type; the minimum is 0, or `low` when set
  std::uint64_t def;
  const char16_t* text;  // default of a string
  std::uint64_t low = 0;
};
const Row kRows[] = {
    {kSecondModule, kFirstGroup, kChoice, u"Choice", KY_UINT32, 6, 5, 0, nullptr},
    {kSecondModule, kSecondGroup, kLevel, u"Level", KY_UINT32, 0, 0xFFFFFFFFu, 3000000000u, nullptr},
    {kSecondModule, kSecondGroup, kWide, u"Wide", KY_UINT64, 0, ~0ull, kWideDefault, nullptr},
    {kSecondModule, kSecondGroup, kSignedWide, u"Signed wide", KY_INT64, 0, static_cast<std::uint64_t>(1ll << 62),
     static_cast<std::uint64_t>(kSignedWideDefault), nullptr, static_cast<std::uint64_t>(-(1ll << 62))},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_SETTING, u"Clock test", KY_UINT32, 2, 1, 0,
     nullptr},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_STATE, u"Test state", KY_UINT32, 0, 10, 0,
     nullptr},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_MESSAGE, u"Test message", KY_STRING, 0, 0,
     0, u"Test finished: 3 steps"},
    {ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, ui::GUID_AUTOCLOCK_CANCEL, u"Test cancel", KY_UINT32, 0, 10,
     0, nullptr},
    {kFamilyModule, GUID_DEFAULT_GROUP, kConfirmSetting, u"Confirmed", KY_UINT32, 2, 1, 0, nullptr},
};

// Signed values travel as their two's complement bits: -(1ll << 62) is cast to unsigned in the
// table and comes back unchanged here. Every other type, strings included, takes the last line and
// keeps only the low 32 bits.
_KYPropertyValue valueOf(_KYValueType type, std::uint64_t bits) {
  if (type == KY_UINT64) return makeUInt64Value(bits);
  if (type == KY_INT64) return makeInt64Value(static_cast<std::int64_t>(bits));
  return makeUInt32Value(static_cast<std::uint32_t>(bits));
}

Module module(const GUID& id, const char16_t* name, std::uint32_t moduleClass) {
  Module m;
  m.id = id;
  m.name = name;
  m.description = u"A module of the pages' tests.";
  m.moduleClass = moduleClass;
  return m;
}

Group group(const GUID& module, const GUID& id, const char16_t* name) {
  return {module, id, name, u"A group of the pages' tests.", 1};
}

}  // namespace

Variant makeVariant() {
  Variant v = engineKeepsValues();
  v.modules = {module(kSecondModule, u"Second module", 3), module(ui::GUID_AUTOCLOCK_MODULE, u"Clock module", 7),
               module(kFamilyModule, u"Family module", 8)};
  v.groups = {group(kSecondModule, kFirstGroup, u"First group"), group(kSecondModule, kSecondGroup, u"Second group"),
              group(ui::GUID_AUTOCLOCK_MODULE, ui::GUID_AUTOCLOCK_GROUP, u"Clock group"),
              group(kFamilyModule, GUID_DEFAULT_GROUP, u"Default group")};
  for (const Row& r : kRows) {
    Property p;
    p.module = r.module;
    p.group = r.group;
    p.id = r.id;
    p.name = r.name;
    p.description = u"A property of the pages' tests.";
    p.type = r.type;
    for (std::uint32_t i = 0; i < r.possible; ++i) {
      std::u16string name = u"Value 0";
      // Replaces the digit at index 6 of "Value 0", so i = 5 gives "Value 5". One character is all
      // there is room for, so a row can list at most ten values.
      name[6] = static_cast<char16_t>(u'0' + i);
      p.choices.push_back({name, u"A listed value."});
    }
    p.minValue = valueOf(r.type, r.low);
    // For a listed row the maximum must be one less than `possible`: Choice lists 6 values, 0 to
    // 5, and has a maximum of 5.
    p.maxValue = valueOf(r.type, r.max);
    p.stepValue = valueOf(r.type, 1);
    // The type decides which default field is read, so the null `text` of the numeric rows never
    // reaches makeStringValue(). Both power types share the one default.
    p.defaultAc = p.defaultDc = r.type == KY_STRING ? makeStringValue(r.text) : valueOf(r.type, r.def);
    v.properties.push_back(p);
  }
  // The table sets no initial values; with live values off the module answers the defaults
  // instead.
  v.liveValues = false;
  return v;
}

}  // namespace tamrel::testmodule
