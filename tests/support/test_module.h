#pragma once
// The one module library of the tests. tests/support/test_module.cpp
// implements the 33 exports over a Variant, a small table of modules,
// groups and properties with a few switches; each test module is that source
// built with one variant's table (tests/support/test_modules/<variant>.cpp,
// made a library with tamrel_add_test_module()).
//
// For every variant, when set in the environment:
//   TEST_MODULE_TRACE  a file; each call is appended as one line
//                      "<library file> <export> ..."
//   TEST_MODULE_FAIL   "<library file>:<export>[:<property index>]" entries
//                      (comma separated) that answer an error
//   TEST_MODULE_COPY   "<library file>:value" offers copies of the copyable
//                      properties (900 + power type, array elements 500 +
//                      index); "<library file>:wrongtype" offers a text
// A property index is the property's place in the variant's table.
//
// Built against the contract header alone, so it shows that header is all a
// module needs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ky_module.h"

namespace tamrel::testmodule {

struct Module {
  GUID id{};
  std::u16string name;
  std::u16string description;
  std::uint32_t moduleClass = 0, moduleSubClass = 0, moduleFlags = 0;
  std::uint32_t versionMajor = 1, versionMinor = 0, versionRevisionNo = 0, versionBuildNo = 0;
  std::uint32_t hidden = 0, allProfiles = 0, keepsValues = 1, afterResume = 1;
  bool initFails = false;  // KYMInitializeModule answers STATUS_FAILED
};

// A group or property whose module is GUID_NULL belongs to every module.
struct Group {
  GUID module{};
  GUID id{};
  std::u16string name;
  std::u16string description;
  std::uint32_t applyValues = 1;
};

// A listed value; its value is its place in the list.
struct Choice {
  std::u16string name;
  std::u16string description;
};

struct Property {
  GUID module{};
  GUID group{};
  GUID id{};
  std::u16string name;
  std::u16string description;
  _KYValueType type = KY_UINT32;
  std::uint32_t array = 0, readOnly = 0, isVolatile = 0, applyValues = 1, complexityLevel = 0;
  _KYPropertyValue minValue{}, maxValue{}, stepValue{};
  std::u16string units;
  std::vector<Choice> choices;
  // Scalars: the defaults by power type, and what the machine holds before
  // anything is set (the default when empty).
  _KYPropertyValue defaultAc{}, defaultDc{};
  std::optional<_KYPropertyValue> initialAc, initialDc;
  // Arrays: the default elements by power type, and the elements the machine
  // holds before anything is set (both power types).
  std::vector<_KYPropertyValue> defaultArrayAc, defaultArrayDc, initialArray;
  bool copyable = false;  // see TEST_MODULE_COPY
};

struct Variant {
  std::vector<Module> modules;
  std::vector<Group> groups;
  std::vector<Property> properties;
  // The module holds what is set (the machine's values); otherwise it
  // answers the defaults and keeps nothing.
  bool liveValues = true;
  // Copies (KYMGetPropertyCopyValue and ...CopyArrayValue) answer the
  // current values; otherwise only TEST_MODULE_COPY offers any.
  bool copiesCurrent = false;
  // Locale names the modules list; none: the locale queries are unsupported
  // (KYMSetLocale is always accepted).
  std::vector<std::u16string> locales;
  // Module configuration: unsupported, or accepted (and, when fill is set,
  // the buffer filled with that byte).
  bool configurable = false;
  std::optional<std::uint8_t> configurationFill;
  // The answer to an index past the end of a module, group, property, listed
  // value or default element list (an index past the live elements always
  // answers STATUS_INDEX_OUT_OF_BOUNDS).
  _KYStatus pastTheEnd = STATUS_INDEX_OUT_OF_BOUNDS;
  bool containerFails = false;  // KYMInitializeContainer answers STATUS_FAILED
  // Only the container, the module list and the overrides answer; every
  // other export is unsupported.
  bool minimal = false;
  // Overrides of single exports.
  _KYStatus (*initializeContainer)(const KYEngineCallbacks*) = nullptr;
  _KYStatus (*getPropertyValue)(const GUID* profile, const GUID* module, const GUID* group, const GUID* property,
                                _KYPowerType powerType, _KYPropertyValue* value) = nullptr;
};

// The table of the variant the library is built with: each variant's file
// defines makeVariant(); variant() makes it once.
Variant makeVariant();
const Variant& variant();

// What most modules whose values the engine keeps answer besides their
// table: one locale ("en-US"), configuration accepted, copies of the
// current values.
inline Variant engineKeepsValues() {
  Variant v;
  v.copiesCurrent = true;
  v.locales = {u"en-US"};
  v.configurable = true;
  return v;
}

}  // namespace tamrel::testmodule
