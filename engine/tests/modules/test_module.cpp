// A module library for the engine core's tests. One source, built once per
// kind (TEST_KIND_*). Every call is appended as one line to the file named
// by TEST_MODULE_TRACE: "<library file> <export> ...". TEST_MODULE_FAIL
// lists "<library file>:<export>[:<property index>]" entries that answer 7.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/tests/modules/test_module_ids.h"
#include "ky_module.h"

namespace {

// Answers the module exports from constant tables picked at build time and from an in-memory store
// of live values. Each export turns its GUIDs into small indices with moduleIndex and propIndex;
// those indices address the tables and gLive alike. Queries about modules, groups and properties
// read the tables, while value reads, sets and deletes work on gLive under gMutex.
// KYMInitializeContainer has to run first, because it fills gLive through resetLive. Two
// environment variables are read again on every use: one makes trace record calls, the other makes
// failing turn chosen calls into errors.
struct ModuleDef {
  GUID id;
  const char16_t* name;
  std::uint32_t hidden, allProfiles, keepsValues, afterResume, versionMajor;
  bool initFails;
  std::uint32_t versionMinor = 0, versionRevisionNo = 0, versionBuildNo = 0;
};

#if defined(TEST_KIND_GOOD)
// The numbers after the name are hidden, allProfiles, keepsValues, afterResume and versionMajor,
// so this row is visible, not all-profiles, keeps values, applies after resume and has major
// version 0.
const ModuleDef kModules[] = {{testmod::kGood, u"Good module", 0, 0, 1, 1, 0, false}};
#elif defined(TEST_KIND_MISSING_EXPORT)
// Same settings as the good module; the difference is that this build leaves out
// KYMSetPropertyArrayValue.
const ModuleDef kModules[] = {{testmod::kMissingExport, u"Missing export", 0, 0, 1, 1, 0, false}};
#elif defined(TEST_KIND_CONTAINER_FAILS)
// The row itself is ordinary; the failure comes from the #if at the end of KYMInitializeContainer.
const ModuleDef kModules[] = {{testmod::kContainerFails, u"Container fails", 0, 0, 1, 1, 0, false}};
#elif defined(TEST_KIND_FAILING_MODULE)
// Only the first module refuses KYMInitializeModule. The second one succeeds, so one library holds
// both outcomes.
const ModuleDef kModules[] = {{testmod::kFailingInit, u"Failing init", 0, 0, 1, 1, 0, true},
                              {testmod::kSecondOfFailing, u"Second module", 0, 0, 1, 0, 3, false}};
#elif defined(TEST_KIND_HIDDEN)
const ModuleDef kModules[] = {{testmod::kHidden, u"Hidden module", 1, 0, 1, 1, 0, false},
                              {testmod::kVisibleSibling, u"Visible sibling", 0, 0, 1, 1, 0, false}};
#elif defined(TEST_KIND_ALL_PROFILES)
const ModuleDef kModules[] = {{testmod::kAllProfiles, u"All profiles", 0, 1, 1, 0, 5, false, 6, 7, 8}};
#elif defined(TEST_KIND_OWN_VALUES)
// keepsValues is 0 here, which fillModule reports as engineKeepsValues.
const ModuleDef kModules[] = {{testmod::kOwnValues, u"Own values", 0, 0, 0, 1, 0, false}};
#elif defined(TEST_KIND_POWER)
// Takes its id from the platform headers instead of testmod, and like the own-values kind reports
// engineKeepsValues as 0.
const ModuleDef kModules[] = {{GUID_POWER_SETTINGS_MODULE, u"Power settings", 0, 0, 0, 1, 0, false}};
#else
#error "TEST_KIND_* not set"
#endif
// Also the first dimension of gLive, so each module of the library has its own live values.
constexpr std::uint32_t kModuleCount = sizeof kModules / sizeof kModules[0];

// A row's position in kGroupAProps is the property index used for gLive, trace lines and
// TEST_MODULE_FAIL entries.
struct PropDef {
  GUID id;
  const char16_t* name;
  _KYValueType type;
  std::uint32_t array, readOnly, isVolatile, apply;
};

// The order matters. Other functions test for literal positions: 0 is U32 and 5 is Arr, and
// defaultScalar switches on 0 to 4. Moving a row means changing those places too.
const PropDef kGroupAProps[] = {
    {testmod::kPropU32, u"U32", KY_UINT32, 0, 0, 0, 1},
    {testmod::kPropI32, u"I32", KY_INT32, 0, 0, 0, 1},
    {testmod::kPropU64, u"U64", KY_UINT64, 0, 0, 0, 1},
    {testmod::kPropI64, u"I64", KY_INT64, 0, 0, 0, 1},
    {testmod::kPropStr, u"Str", KY_STRING, 0, 0, 0, 1},
    {testmod::kPropArr, u"Arr", KY_UINT32, 2, 0, 0, 1},  // any non-zero marks an array
    {testmod::kPropStrArr, u"StrArr", KY_STRING, 1, 0, 0, 1},
    {testmod::kPropReadOnly, u"ReadOnly", KY_UINT32, 0, 1, 0, 1},
    {testmod::kPropVolatile, u"Volatile", KY_UINT32, 0, 0, 1, 1},
    {testmod::kPropNoApply, u"NoApply", KY_UINT32, 0, 0, 0, 0},
};
// Currently 10. It doubles as the index of group B's single property, one past the last property
// of group A.
constexpr std::uint32_t kGroupACount = sizeof kGroupAProps / sizeof kGroupAProps[0];
const PropDef kGroupBProps[] = {{testmod::kPropB, u"B", KY_UINT32, 0, 0, 0, 1}};
// Must stay at least testmod::kLiveArrayCount, since resetLive marks that many elements as
// present.
constexpr std::uint32_t kMaxElements = 16;

// The dimension of size 2 is the power type as given by slot: 0 for AC, 1 for DC.
struct Live {
  // The extra row belongs to group B's property. The array members below have no such row because
  // that property is a scalar.
  _KYPropertyValue scalar[kGroupACount + 1][2];
  _KYPropertyValue elements[kGroupACount][2][kMaxElements];
  // Only the first count entries of elements are visible to callers; what lies behind them is
  // filler or left over from deletes.
  std::uint32_t count[kGroupACount][2];
};

std::mutex gMutex;  // guards gLive
Live gLive[kModuleCount];

// Cuts text that does not fit and always terminates it: with cap 4, "hello" becomes "hel" plus the
// zero. cap must be at least 1, as the terminator is written in any case.
void copyText(char16_t* dst, std::size_t cap, const char16_t* src) {
  std::size_t n = 0;
  while (src[n] && n + 1 < cap) {
    dst[n] = src[n];
    ++n;
  }
  dst[n] = 0;
}

// Keeps just the low byte of each UTF-16 unit, which is exact for ASCII. Names and values outside
// ASCII would be garbled in the trace.
std::string narrow(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// Asks the dynamic linker which file contains this very function. As the function has internal
// linkage, each library built from this source finds its own file name, even when several are
// loaded in one process.
std::string libraryTag() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryTag), &info) && info.dli_fname) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    return slash ? slash + 1 : info.dli_fname;
  }
  return "?";
}

// Strings are put in quotes, so an empty string shows as "" in the trace and a text "5" differs
// from the number 5.
std::string valueText(const _KYPropertyValue& v) {
  char buf[64];
  switch (v.type) {
    case KY_UINT32: std::snprintf(buf, sizeof buf, "%u", v.uint32Value); return buf;
    case KY_INT32: std::snprintf(buf, sizeof buf, "%d", v.int32Value); return buf;
    // The cast is needed because uint64_t is unsigned long on 64-bit Linux, while %llu expects
    // unsigned long long.
    case KY_UINT64: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.uint64Value)); return buf;
    case KY_INT64: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.int64Value)); return buf;
    case KY_STRING: return "\"" + narrow(v.stringValue) + "\"";
  }
  // Reached when the type is none of the five known ones.
  return "?";
}

void trace(const std::string& line) {
  const char* path = std::getenv("TEST_MODULE_TRACE");
  if (!path || !*path) return;
  // The whole line is built first so that it goes out in a single write.
  std::string text = libraryTag() + " " + line + "\n";
  // O_APPEND places each write at the current end of the file, so libraries and processes sharing
  // the trace do not overwrite each other's lines.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Tracing is best effort: a file that cannot be opened loses the line but does not change what
  // the export answers.
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// Pass propIndex only from exports that deal with one property; the default of -1 restricts the
// search to entries without an index.
bool failing(const char* exportName, int propIndex = -1) {
  const char* list = std::getenv("TEST_MODULE_FAIL");
  if (!list) return false;
  // Commas at both ends let every entry, including the first and last, be matched as ",entry,".
  // Thus ":SetPropertyValue:1" does not match an entry ending in ":SetPropertyValue:10". Spaces
  // around the commas in the list would prevent a match.
  std::string all = std::string(",") + list + ",";
  std::string base = "," + libraryTag() + ":" + exportName;
  // An entry without an index covers the export for all properties.
  if (all.find(base + ",") != std::string::npos) return true;
  return propIndex >= 0 && all.find(base + ":" + std::to_string(propIndex) + ",") != std::string::npos;
}

// Returns -1 for null as well as for an unknown id, so callers need one check for both.
int moduleIndex(const GUID* m) {
  if (!m) return -1;
  for (std::uint32_t i = 0; i < kModuleCount; ++i)
    if (*m == kModules[i].id) return static_cast<int>(i);
  return -1;
}

// Group A properties are 0..9, group B's is kGroupACount.
int propIndex(const GUID* g, const GUID* p) {
  // Null ids give -1 too. A property is found only under its own group: kPropB together with
  // kGroupA is unknown.
  if (!g || !p) return -1;
  if (*g == testmod::kGroupA) {
    for (std::uint32_t i = 0; i < kGroupACount; ++i)
      if (*p == kGroupAProps[i].id) return static_cast<int>(i);
  } else if (*g == testmod::kGroupB && *p == testmod::kPropB) {
    return static_cast<int>(kGroupACount);
  }
  return -1;
}

// Expects an index that propIndex accepted. A negative one would read before the table.
const PropDef& propDef(int index) {
  return index < static_cast<int>(kGroupACount) ? kGroupAProps[index] : kGroupBProps[0];
}

// AC and DC defaults differ for each property, so a mix-up of the two power types shows in the
// values. The final case serves the read-only, volatile and no-apply properties and group B's
// property.
_KYPropertyValue defaultScalar(int prop, _KYPowerType pt) {
  const bool ac = pt == KY_AC;
  switch (prop) {
    case 0: return makeUInt32Value(ac ? 10 : 20);
    case 1: return makeInt32Value(ac ? -5 : -6);
    // These values need more than 32 bits; cut to 32 bits, both would become 0.
    case 2: return makeUInt64Value(ac ? (1ull << 40) : (1ull << 41));
    case 3: return makeInt64Value(ac ? -(1ll << 40) : -(1ll << 41));
    case 4: return makeStringValue(ac ? u"hello world" : u"battery");
    default: return makeUInt32Value(ac ? 7 : 8);
  }
}

// Default arrays: AC {1, 2}, DC {3}; strings AC {"a"}, DC {}.
std::uint32_t defaultCount(int prop, _KYPowerType pt) {
  if (prop == 5) return pt == KY_AC ? 2 : 1;
  return pt == KY_AC ? 1 : 0;
}

// Does not check i; KYMGetPropertyDefaultArrayValue compares it with defaultCount first. For Arr
// on AC, i + 1 yields 1 and 2; on DC the single element is 3.
_KYPropertyValue defaultElement(int prop, _KYPowerType pt, std::uint32_t i) {
  if (prop == 5) return makeUInt32Value(pt == KY_AC ? i + 1 : 3);
  return makeStringValue(u"a");
}

// Live scalars start equal to their defaults, but live arrays do not: Arr starts as 100 to 104 for
// both power types, while its defaults are {1, 2} and {3}. Reading live arrays before any set
// therefore gives something other than the defaults.
void resetLive() {
  for (auto& live : gLive) {
    // The bound is inclusive here to reach group B's row, and exclusive in the next loop because
    // count and elements have no such row.
    for (int p = 0; p <= static_cast<int>(kGroupACount); ++p)
      for (int t = 0; t < 2; ++t) live.scalar[p][t] = defaultScalar(p, t == 0 ? KY_AC : KY_DC);
    for (int p = 0; p < static_cast<int>(kGroupACount); ++p)
      for (int t = 0; t < 2; ++t) {
        // StrArr starts empty, although its AC default has one element.
        live.count[p][t] = p == 5 ? testmod::kLiveArrayCount : 0;
        for (std::uint32_t i = 0; i < kMaxElements; ++i)
          live.elements[p][t][i] = p == 5 ? makeUInt32Value(100 + i) : makeStringValue(u"");
      }
  }
}

// Returns false for -1, so array exports reject unknown properties with !isArrayProp(p) alone.
// Scalar exports must test p < 0 separately.
bool isArrayProp(int p) { return p >= 0 && propDef(p).array != 0; }
// Anything other than KY_AC lands in the DC slot.
int slot(_KYPowerType pt) { return pt == KY_AC ? 0 : 1; }

// Uses m and p as table indices, so call it only after both have been checked.
std::string where(int m, int p, _KYPowerType pt) {
  return "m=" + narrow(kModules[m].name) + " p=" + narrow(propDef(p).name) + " pt=" + std::to_string(pt);
}

}  // namespace

// Each call resets the live values, so a second start within the same process does not see what
// was set before. The trace line is written before the hold, so it is already there while the
// start-up waits.
KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks*) {
  trace("InitializeContainer");
  resetLive();
  // TEST_MODULE_HOLD names a FIFO: the start-up is held here until a test
  // writes a byte to it (opening it tells the test that the engine is here).
  if (const char* hold = std::getenv("TEST_MODULE_HOLD"); hold && *hold) {
    // Opening a FIFO for reading blocks until some process opens it for writing.
    const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char c;
      // Only a read interrupted by a signal is repeated. One byte ends the wait, and so does end
      // of file when the writer closes without writing.
      while (::read(fd, &c, 1) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }
  }
#if defined(TEST_KIND_CONTAINER_FAILS)
  // Returned only after the trace, the reset and a possible hold, so a failing container still
  // leaves its trace line.
  return STATUS_FAILED;
#else
  return STATUS_OK;
#endif
}

// Leaves gLive as it is; the next KYMInitializeContainer resets it.
KY_EXPORT _KYStatus KYMUninitializeContainer() {
  trace("UninitializeContainer");
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  trace("GetContainerInfo");
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  // The record is filled in before this test, so info has been written even when the call reports
  // failure.
  return failing("GetContainerInfo") ? STATUS_FAILED : STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  *count = kModuleCount;
  return STATUS_OK;
}

// i must be below kModuleCount; both callers ensure it.
static void fillModule(std::uint32_t i, _KYMModuleInfo* info) {
  // Clears fields not set below and the unused tail of the text buffers.
  std::memset(info, 0, sizeof *info);
  const ModuleDef& d = kModules[i];
  copyText(info->info.moduleName, KY_NAME_CHARS, d.name);
  copyText(info->info.moduleDescription, KY_DESCRIPTION_CHARS, u"A module for tests");
  info->info.moduleId = d.id;
  info->info.moduleClass = 1;
  info->info.moduleSubClass = 2;
  info->info.moduleFlags = 4;
  info->info.versionMajor = d.versionMajor;
  info->info.versionMinor = d.versionMinor;
  info->info.versionRevisionNo = d.versionRevisionNo;
  info->info.versionBuildNo = d.versionBuildNo;
  info->moduleHidden = d.hidden;
  info->allProfilesAware = d.allProfiles;
  info->engineKeepsValues = d.keepsValues;
  info->applyAfterResume = d.afterResume;
}

// Unlike the lookup by id, this one ignores TEST_MODULE_FAIL, so a module can be listed here and
// still fail in KYMGetModuleInfo.
KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (index >= kModuleCount) return STATUS_INVALID_ARG;
  fillModule(index, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  // Comes after the id check, so an unknown module keeps its own status even when a failure is
  // configured.
  if (failing("GetModuleInfo")) return STATUS_INVALID_VALUE_TYPE;
  fillModule(static_cast<std::uint32_t>(m), info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  // Written before the result is decided, so a failed initialisation appears in the trace as well.
  trace("InitializeModule m=" + narrow(kModules[m].name));
  return kModules[m].initFails ? STATUS_FAILED : STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeModule(const GUID* module) {
  int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  trace("UninitializeModule m=" + narrow(kModules[m].name));
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID*, std::uint32_t, void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}

KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID*, std::uint32_t, const void*, std::uint32_t) {
  return STATUS_UNSUPPORTED;
}

// Every module has the same two groups; fillGroup and the index limit in KYMGetGroupInfoByIndex
// rely on that number.
KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  *count = 2;
  return STATUS_OK;
}

static void fillGroup(bool a, _KYMGroupInfo* info) {
  std::memset(info, 0, sizeof *info);
  copyText(info->info.groupName, KY_NAME_CHARS, a ? u"Group A" : u"Group B");
  // The text for group A contains &, < and >, which have to be escaped when written as XML.
  copyText(info->info.groupDescription, KY_DESCRIPTION_CHARS, a ? u"Applied & <kept>" : u"Never applied");
  info->info.groupId = a ? testmod::kGroupA : testmod::kGroupB;
  // Group B reports 0 here even though its property reports applyValues as 1, so the two levels
  // disagree on purpose of the tables' data.
  info->applyValues = a ? 1 : 0;
}

KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (index > 1) return STATUS_INVALID_ARG;
  fillGroup(index == 0, info);
  return STATUS_OK;
}

// Null module ids are rejected by moduleIndex, but group is dereferenced directly and must point
// to a GUID.
KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (failing("GetGroupInfo")) return STATUS_INVALID_VALUE_TYPE;
  if (*group == testmod::kGroupA) fillGroup(true, info);
  else if (*group == testmod::kGroupB) fillGroup(false, info);
  else return STATUS_INVALID_GROUP_ID;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (*group == testmod::kGroupA) *count = kGroupACount;
  else if (*group == testmod::kGroupB) *count = 1;
  else return STATUS_INVALID_GROUP_ID;
  return STATUS_OK;
}

// Takes the common index, so 10 describes group B's property.
static void fillProperty(int p, _KYMPropertyInfo* info) {
  std::memset(info, 0, sizeof *info);
  const PropDef& d = propDef(p);
  copyText(info->info.propertyName, KY_NAME_CHARS, d.name);
  copyText(info->info.propertyDescription, KY_DESCRIPTION_CHARS, u"A property");
  info->info.propertyId = d.id;
  info->info.propertyType = d.type;
  info->info.arrayProperty = d.array;
  info->info.isReadOnly = d.readOnly;
  info->info.isVolatile = d.isVolatile;
  info->info.complexityLevel = 1;
  // Only U32 has a list of possible values, a real range (0 to 100 in steps of 1) and a unit.
  if (p == 0) {
    // Has to agree with KYMGetPropertyPossibleValue, which accepts indices 0 and 1.
    info->info.possibleValuesCount = 2;
    info->info.minValue = makeUInt32Value(0);
    info->info.maxValue = makeUInt32Value(100);
    info->info.stepValue = makeUInt32Value(1);
    copyText(info->info.unitsString, KY_NAME_CHARS, u"%");
  } else if (d.type == KY_STRING) {
    info->info.minValue = makeStringValue(u"a");
    info->info.maxValue = makeStringValue(u"z");
    info->info.stepValue = makeStringValue(u"");
  } else {
    // Only the types are set; the values stay zero from the memset, so minimum, maximum and step
    // are all 0 of the right type.
    info->info.minValue.type = d.type;
    info->info.maxValue.type = d.type;
    info->info.stepValue.type = d.type;
  }
  info->applyValues = d.apply;
}

KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  // Index 0 of group B becomes the common index 10. An unknown group and an index past the end get
  // the same status here.
  if (*group == testmod::kGroupA && index < kGroupACount) fillProperty(static_cast<int>(index), info);
  else if (*group == testmod::kGroupB && index == 0) fillProperty(static_cast<int>(kGroupACount), info);
  else return STATUS_INVALID_ARG;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  int p = propIndex(group, property);
  if (p < 0) return STATUS_INVALID_PROPERTY_ID;
  // Can be limited to one property: "<library file>:GetPropertyInfo:2" affects U64 only.
  if (failing("GetPropertyInfo", p)) return STATUS_INVALID_VALUE_TYPE;
  fillProperty(p, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  // Also turns away unknown properties, since -1 is not 0.
  if (propIndex(group, property) != 0 || index > 1) return STATUS_INVALID_ARG;
  std::memset(value, 0, sizeof *value);
  value->value = makeUInt32Value(index);
  copyText(value->friendlyName, KY_NAME_CHARS, index ? u"On" : u"Off");
  copyText(value->friendlyDescription, KY_DESCRIPTION_CHARS, index ? u"Switched on" : u"Switched off");
  return STATUS_OK;
}

// The profile is ignored, so all profiles share the same defaults. Array properties are refused;
// their defaults come through the two exports that follow.
KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID*, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType,
                                               _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || p < 0 || isArrayProp(p)) return STATUS_INVALID_ARG;
  *value = defaultScalar(p, powerType);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType,
                                                   std::uint32_t* size) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || !isArrayProp(p)) return STATUS_INVALID_ARG;
  *size = defaultCount(p, powerType);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType powerType,
                                                    std::uint32_t index, _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  // For StrArr on DC the count is 0, so every index is refused.
  if (m < 0 || !isArrayProp(p) || index >= defaultCount(p, powerType)) return STATUS_INVALID_ARG;
  *value = defaultElement(p, powerType, index);
  return STATUS_OK;
}

// Returns the value last stored by KYMSetPropertyValue, or the one from resetLive. The profile
// plays no part: there is one live value per module, property and power type.
KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID*, const GUID* module, const GUID* group, const GUID* property,
                                        _KYPowerType powerType, _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || p < 0 || isArrayProp(p)) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  *value = gLive[m].scalar[p][slot(powerType)];
  return STATUS_OK;
}

// TEST_MODULE_COPY="<library file>:value" offers copies (U32 900 + power
// type, array elements 500 + index); ":wrongtype" offers a text for U32.
std::string copyMode() {
  const char* v = std::getenv("TEST_MODULE_COPY");
  const std::string prefix = libraryTag() + ":";
  // rfind with position 0 can match only at the start, so this tests whether v begins with this
  // library's prefix. An unset variable or another library's entry yields an empty mode, which the
  // callers treat as unsupported.
  if (!v || std::string(v).rfind(prefix, 0) != 0) return "";
  return std::string(v).substr(prefix.size());
}

KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID*, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  // U32 is the only scalar with a copy value.
  if (m < 0 || p != 0) return STATUS_UNSUPPORTED;
  const std::string mode = copyMode();
  if (mode == "value") *value = makeUInt32Value(900 + powerType);
  else if (mode == "wrongtype") *value = makeStringValue(u"not a number");
  else return STATUS_UNSUPPORTED;
  return STATUS_OK;
}

// The profile appears only in the trace line; the value goes into the shared live state whatever
// profile is given.
KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType,
                                        const _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  // Refused calls return before the trace, so the trace holds only calls with known ids and a
  // scalar property.
  if (m < 0 || p < 0 || isArrayProp(p)) return STATUS_INVALID_ARG;
  trace("SetPropertyValue " + where(m, p, powerType) + " v=" + valueText(*value) + " prof=" + guidToString(*profile));
  // A configured failure is traced first and leaves the stored value unchanged.
  if (failing("SetPropertyValue", p)) return STATUS_INVALID_VALUE_TYPE;
  std::lock_guard<std::mutex> lock(gMutex);
  gLive[m].scalar[p][slot(powerType)] = *value;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID*, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::uint32_t* size) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || !isArrayProp(p)) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  *size = gLive[m].count[p][slot(powerType)];
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || !isArrayProp(p)) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  // Elements beyond the count still hold old data in the buffer, so this check keeps deleted
  // entries from being read.
  if (index >= gLive[m].count[p][slot(powerType)]) return STATUS_INDEX_OUT_OF_BOUNDS;
  *value = gLive[m].elements[p][slot(powerType)][index];
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType, std::uint32_t index,
                                                 _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  // Arr is the only array with copies. The index is not limited, so a caller has to take the
  // number of elements from elsewhere.
  if (m < 0 || p != 5 || copyMode() != "value") return STATUS_UNSUPPORTED;
  *value = makeUInt32Value(500 + index);
  return STATUS_OK;
}

#if !defined(TEST_KIND_MISSING_EXPORT)
// With TEST_KIND_MISSING_EXPORT this function does not exist, so looking up the symbol in that
// library fails.
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             const _KYPropertyValue* value) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || !isArrayProp(p)) return STATUS_INVALID_ARG;
  trace("SetPropertyArrayValue " + where(m, p, powerType) + " i=" + std::to_string(index) + " v=" + valueText(*value));
  if (failing("SetPropertyArrayValue", p)) return STATUS_INVALID_VALUE_TYPE;
  std::lock_guard<std::mutex> lock(gMutex);
  // A reference, so the increment below changes the stored count.
  std::uint32_t& n = gLive[m].count[p][slot(powerType)];
  // Writing at index n appends, and gaps are not allowed. With 5 elements, index 4 replaces, 5
  // appends and 6 is refused; with 16 elements, index 16 is refused because the buffer is full.
  if (index > n || index >= kMaxElements) return STATUS_INDEX_OUT_OF_BOUNDS;
  gLive[m].elements[p][slot(powerType)][index] = *value;
  if (index == n) ++n;
  return STATUS_OK;
}
#endif

KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType powerType, std::uint32_t index) {
  int m = moduleIndex(module), p = propIndex(group, property);
  if (m < 0 || !isArrayProp(p)) return STATUS_INVALID_ARG;
  // Written before the bounds check, so a delete with an index out of range is traced too.
  trace("DeletePropertyArrayValue " + where(m, p, powerType) + " i=" + std::to_string(index));
  std::lock_guard<std::mutex> lock(gMutex);
  std::uint32_t& n = gLive[m].count[p][slot(powerType)];
  if (index >= n) return STATUS_INDEX_OUT_OF_BOUNDS;
  auto* e = gLive[m].elements[p][slot(powerType)];
  // Closes the gap by moving later elements down: deleting index 1 from 100, 101, 102, 103, 104
  // leaves 100, 102, 103, 104. Later indices shift by one, so a caller removing several elements
  // should go from the highest index down.
  for (std::uint32_t i = index; i + 1 < n; ++i) e[i] = e[i + 1];
  --n;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID*, std::uint32_t*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID*, std::uint32_t, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }
KY_EXPORT _KYStatus KYMGetLocale(const GUID*, _KYLocaleInfo*) { return STATUS_UNSUPPORTED; }

// Accepts any locale for a known module and only traces it, although the locale queries above are
// unsupported.
KY_EXPORT _KYStatus KYMSetLocale(const GUID* module, const _KYLocaleInfo* locale) {
  int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  trace("SetLocale m=" + narrow(kModules[m].name) + " l=" + narrow(locale->localeName));
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t allInactive) {
  trace("AllClientsInactive " + std::to_string(allInactive));
  return STATUS_OK;
}
