// The 33 exports of the tests' module library over the variant's table (see
// test_module.h). Answers: STATUS_INVALID_MODULE_ID, _GROUP_ID and
// _PROPERTY_ID for unknown ids, in that order; STATUS_INVALID_ARG for a
// missing out pointer; the variant's pastTheEnd for an index past the end;
// STATUS_ARRAY_VALUE_MISMATCH for a scalar call on an array or the reverse.
#include "tests/support/test_module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

using namespace tamrel::testmodule;

// Longest a live array may grow: index 15 can still be appended, index 16 is refused by
// KYMSetPropertyArrayValue.
constexpr std::uint32_t kMaxElements = 16;

const Variant& V() { return variant(); }

// ---- what the machine holds ----------------------------------------------

struct Live {
  std::vector<_KYPropertyValue> scalar;                // [module][property][power type]
  std::vector<std::vector<_KYPropertyValue>> elements;  // same order
};

std::mutex gMutex;  // guards live()

// Both vectors start empty and only resetLive() sizes them, so KYMInitializeContainer has to run
// before an export that indexes them. Callers hold gMutex while they use the reference.
Live& live() {
  static Live l;
  return l;
}

// Flattens module, property and power type into one index, with the mains and battery slots side
// by side. With 10 properties, module 2, property 3 on KY_DC gives (2 * 10 + 3) * 2 + 1 = 47. Both
// vectors of Live use it, and resetLive() sizes them by the same formula, so the two must change
// together.
std::size_t slotOf(int m, int p, _KYPowerType pt) {
  return (static_cast<std::size_t>(m) * V().properties.size() + static_cast<std::size_t>(p)) * 2 +
         (pt == KY_DC ? 1 : 0);
}

void resetLive() {
  std::lock_guard<std::mutex> lock(gMutex);
  Live& l = live();
  const std::size_t n = V().modules.size() * V().properties.size() * 2;
  // assign() replaces what was there, so starting the container again in the same process drops
  // the values written since the last start.
  l.scalar.assign(n, _KYPropertyValue{});
  l.elements.assign(n, {});
  for (std::size_t m = 0; m < V().modules.size(); ++m) {
    for (std::size_t p = 0; p < V().properties.size(); ++p) {
      const Property& d = V().properties[p];
      for (_KYPowerType pt : {KY_AC, KY_DC}) {
        const std::size_t s = slotOf(static_cast<int>(m), static_cast<int>(p), pt);
        const auto& initial = pt == KY_AC ? d.initialAc : d.initialDc;
        // A variant may start the machine on a value other than the default; where it gives none,
        // the default for that power type is used. Arrays have no such fallback: both power types
        // start from the one initialArray.
        l.scalar[s] = initial ? *initial : (pt == KY_AC ? d.defaultAc : d.defaultDc);
        l.elements[s] = d.initialArray;
      }
    }
  }
}

// ---- environment switches -------------------------------------------------

std::string narrow(std::u16string_view s) {
  // Keeps the low byte of each UTF-16 unit, so ASCII passes unchanged and other characters do not.
  // The result goes only into trace lines.
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Taken at the first call, while the engine still holds the descriptor the
// library was loaded from ("/proc/self/fd/N" names the file only then).
std::string libraryFileName() {
  Dl_info info{};
  // Asking about a function of this library yields the path the library was loaded by, not that of
  // the engine's program. realpath() then follows a descriptor link to the real file, and only the
  // part after the last slash is kept: "/tmp/a/libx.so" becomes "libx.so". If realpath() fails,
  // the loaded name is cut the same way.
  if (dladdr(reinterpret_cast<void*>(&libraryFileName), &info) && info.dli_fname) {
    char real[4096];
    const char* name = ::realpath(info.dli_fname, real) ? real : info.dli_fname;
    const char* slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
  }
  return "?";
}

// Starts each trace line and is what the environment switches are matched against, so one setting
// can single out one library among several loaded in the same process. The static keeps the first
// answer, which later calls reuse without looking at the path again.
const std::string& libraryTag() {
  static const std::string tag = libraryFileName();
  return tag;
}

std::string valueText(const _KYPropertyValue& v) {
  // The longest 64-bit decimal has 20 characters, so 64 bytes hold each number with its
  // terminator. The 64-bit cases cast because the fixed-width types need not be the long long that
  // the format expects.
  char buf[64];
  switch (v.type) {
    case KY_UINT32: std::snprintf(buf, sizeof buf, "%u", v.uint32Value); return buf;
    case KY_INT32: std::snprintf(buf, sizeof buf, "%d", v.int32Value); return buf;
    case KY_UINT64: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v.uint64Value)); return buf;
    case KY_INT64: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v.int64Value)); return buf;
    case KY_STRING: return "\"" + narrow(v.stringValue) + "\"";
  }
  return "?";
}

// Adds one line such as "libx.so InitializeContainer" to the file named by TEST_MODULE_TRACE. The
// variable is read at each call, so tracing can be switched on or off while the process runs. A
// failed open or write is dropped and leaves the export's answer unchanged.
void trace(const std::string& line) {
  const char* path = std::getenv("TEST_MODULE_TRACE");
  if (!path || !*path) return;
  std::string text = libraryTag() + " " + line + "\n";
  // O_APPEND places each write at the current end of the file, so libraries or processes sharing
  // one trace do not overwrite each other. The line goes out in a single write for the same
  // reason, and O_CLOEXEC keeps the descriptor from programs started meanwhile.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// Tells whether TEST_MODULE_FAIL lists this library and export. Entries are separated by commas,
// as in "libx.so:GetGroupInfo,libx.so:SetPropertyValue:3". The first fails the export outright,
// the second only for the property at index 3 of the variant's whole table, not of its group.
// Callers that pass no index match only the first form.
bool failing(const char* exportName, int propIndex = -1) {
  const char* list = std::getenv("TEST_MODULE_FAIL");
  if (!list || !*list) return false;
  // Commas are put around the list so that the search can demand one on both sides of an entry.
  // Without them ":3" would also match ":30", and an export's name would match a longer one that
  // begins with it.
  std::string all = std::string(",") + list + ",";
  std::string base = "," + libraryTag() + ":" + exportName;
  if (all.find(base + ",") != std::string::npos) return true;
  return propIndex >= 0 && all.find(base + ":" + std::to_string(propIndex) + ",") != std::string::npos;
}

// The default-value query asks the engine for the profile's value first, as
// a module whose defaults depend on other settings would.
bool defaultAsksEngine() {
  const char* v = std::getenv("TEST_MODULE_DEFAULT_ASKS_ENGINE");
  return v && libraryTag() == v;
}

// TEST_MODULE_HOLD names a FIFO: the start-up is held until a test writes a
// byte to it (opening it tells the test that the engine is here).
void holdWhenAsked() {
  const char* hold = std::getenv("TEST_MODULE_HOLD");
  if (!hold || !*hold) return;
  // Opening a FIFO for reading blocks until a writer opens it, which is the first half of the
  // hold; the read below is the second.
  const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c;
  // Only an interrupted read is repeated. A byte, the writer closing without sending one (read
  // returns 0) or another error lets the start-up go on.
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// Picks this library's mode out of TEST_MODULE_COPY: "libx.so:value" gives "value" in libx.so and
// "" in the others. The variable holds a single entry, not a list as TEST_MODULE_FAIL does.
std::string copyMode() {
  const char* v = std::getenv("TEST_MODULE_COPY");
  if (!v) return "";
  const std::string_view text(v), tag = libraryTag();
  // starts_with() goes first because substr() throws when its start lies beyond the text. A text
  // that is just the tag gives an empty substr() and so counts as no mode.
  if (!text.starts_with(tag) || text.substr(tag.size(), 1) != ":") return "";
  return std::string(text.substr(tag.size() + 1));
}

// ---- the table ------------------------------------------------------------

template <std::size_t N>
void put(char16_t (&dst)[N], std::u16string_view src) {
  // Copies at most N - 1 units, stops at a zero in the source and ends the result with a zero:
  // "abcdef" into a field of 4 becomes "abc". Units after the terminator are left alone, so
  // callers that fill whole structures clear them first.
  std::size_t n = 0;
  for (; n < src.size() && src[n] != 0 && n + 1 < N; ++n) dst[n] = src[n];
  dst[n] = 0;
}

// An owner of GUID_NULL means the group or property is shared, and it then appears under each
// module of the variant.
bool belongs(const GUID& owner, int m) { return owner == GUID_NULL || owner == V().modules[m].id; }

// A null id and an unknown one both give -1, which the exports turn into STATUS_INVALID_MODULE_ID.
// Of modules with the same id, the first is found.
int moduleIndex(const GUID* id) {
  if (!id) return -1;
  for (std::size_t i = 0; i < V().modules.size(); ++i)
    if (*id == V().modules[i].id) return static_cast<int>(i);
  return -1;
}

// The table's lookups, made once: the engine asks for every property of
// every profile, several times each.
struct Lookups {
  std::vector<std::vector<int>> groupsOf;      // [module]: group indexes in table order
  std::vector<std::vector<int>> propertiesOf;  // [module * groups + group]: property indexes in table order
  // (module, group index or -1 for a property, id) -> the first index in
  // table order among the module's groups, or the group's properties.
  struct Key {
    int m, g;
    GUID id;
    bool operator==(const Key& o) const { return m == o.m && g == o.g && id == o.id; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      std::uint64_t words[2];
      // The 16 bytes of the id are copied into two integers, since reading them through a cast
      // pointer could break alignment and aliasing rules.
      std::memcpy(words, &k.id, sizeof k.id);
      // The module fills the upper half and the group the lower. The casts to 32 bits matter for g
      // = -1: widened directly it would set the upper half too and hide the module. Module 1 with
      // group -1 gives 0x00000001FFFFFFFF.
      std::uint64_t h = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.m)) << 32) |
                        static_cast<std::uint32_t>(k.g);
      for (std::uint64_t w : words) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
      }
      return static_cast<std::size_t>(h);
    }
  };
  std::unordered_map<Key, int, KeyHash> byId;
};

// Walks the table once per module and fills both the ordered lists, which serve the calls by
// index, and the map, which serves the calls by id. An entry with no owner is entered again for
// each module.
Lookups makeLookups() {
  Lookups l;
  const std::size_t modules = V().modules.size(), groups = V().groups.size();
  l.groupsOf.resize(modules);
  l.propertiesOf.resize(modules * groups);
  for (std::size_t m = 0; m < modules; ++m) {
    const int mi = static_cast<int>(m);
    for (std::size_t g = 0; g < groups; ++g) {
      if (!belongs(V().groups[g].module, mi)) continue;
      l.groupsOf[m].push_back(static_cast<int>(g));
      // emplace() does nothing when the key exists, so a repeated id resolves to its first row,
      // while the list above still holds both rows and counts both.
      l.byId.emplace(Lookups::Key{mi, -1, V().groups[g].id}, static_cast<int>(g));
    }
    // This loop also fills lists for groups the module does not own, which keeps the m * groups +
    // g layout regular. Callers get their group index from findGroup(), which has already refused
    // such groups.
    for (std::size_t g = 0; g < groups; ++g) {
      auto& list = l.propertiesOf[m * groups + g];
      for (std::size_t i = 0; i < V().properties.size(); ++i) {
        const Property& p = V().properties[i];
        if (!belongs(p.module, mi) || p.group != V().groups[g].id) continue;
        list.push_back(static_cast<int>(i));
        l.byId.emplace(Lookups::Key{mi, static_cast<int>(g), p.id}, static_cast<int>(i));
      }
    }
  }
  return l;
}

// Built at first use from variant() and kept, with the language making sure that concurrent first
// calls build it once. The indexes stay right only because the variant's table is const from then
// on.
const Lookups& lookups() {
  static const Lookups l = makeLookups();
  return l;
}

// Passing g = -1 searches the module's groups; a real group index searches that group's
// properties. -1 as the result means not found.
int lookUp(int m, int g, const GUID& id) {
  const auto& byId = lookups().byId;
  const auto it = byId.find(Lookups::Key{m, g, id});
  return it == byId.end() ? -1 : it->second;
}

const std::vector<int>& groupsOf(int m) { return lookups().groupsOf[m]; }

int groupIndex(int m, const GUID* id) { return id ? lookUp(m, -1, *id) : -1; }

const std::vector<int>& propertiesOf(int m, int g) {
  return lookups().propertiesOf[static_cast<std::size_t>(m) * V().groups.size() + static_cast<std::size_t>(g)];
}

_KYStatus findGroup(const GUID* module, const GUID* group, int* m, int* g) {
  *m = moduleIndex(module);
  // The module must be settled first, because group ids are looked up under its index. On failure
  // the outputs may hold -1, so callers use them only after STATUS_OK.
  if (*m < 0) return STATUS_INVALID_MODULE_ID;
  *g = groupIndex(*m, group);
  return *g < 0 ? STATUS_INVALID_GROUP_ID : STATUS_OK;
}

// Resolves the three ids most property exports receive, and its order of checks decides which
// status a call with several wrong ids gets. The index written to *p counts through the variant's
// whole property table, as prop(), slotOf() and failing() expect. *p is written only on success,
// *m also on failure.
_KYStatus find(const GUID* module, const GUID* group, const GUID* property, int* m, int* p) {
  int g = -1;
  if (_KYStatus s = findGroup(module, group, m, &g); s != STATUS_OK) return s;
  const int i = property ? lookUp(*m, g, *property) : -1;
  if (i < 0) return STATUS_INVALID_PROPERTY_ID;
  *p = i;
  return STATUS_OK;
}

const Property& prop(int p) { return V().properties[p]; }
bool isArray(int p) { return prop(p).array != 0; }

std::string where(int m, int p, _KYPowerType pt) {
  return "m=" + narrow(V().modules[m].name) + " p=" + narrow(prop(p).name) + " pt=" + std::to_string(pt);
}

void fillModule(int m, _KYMModuleInfo* info) {
  // Cleared before filling, so that the text behind each terminator and whatever is not set below
  // reach the engine as zeros and not as leftovers of the caller's memory. fillGroup() and
  // fillProperty() do the same.
  std::memset(info, 0, sizeof *info);
  const Module& d = V().modules[m];
  put(info->info.moduleName, d.name);
  put(info->info.moduleDescription, d.description);
  info->info.moduleId = d.id;
  info->info.moduleClass = d.moduleClass;
  info->info.moduleSubClass = d.moduleSubClass;
  info->info.moduleFlags = d.moduleFlags;
  info->info.versionMajor = d.versionMajor;
  info->info.versionMinor = d.versionMinor;
  info->info.versionRevisionNo = d.versionRevisionNo;
  info->info.versionBuildNo = d.versionBuildNo;
  info->moduleHidden = d.hidden;
  info->allProfilesAware = d.allProfiles;
  info->engineKeepsValues = d.keepsValues;
  info->applyAfterResume = d.afterResume;
}

void fillGroup(int g, _KYMGroupInfo* info) {
  std::memset(info, 0, sizeof *info);
  const Group& d = V().groups[g];
  put(info->info.groupName, d.name);
  put(info->info.groupDescription, d.description);
  info->info.groupId = d.id;
  info->applyValues = d.applyValues;
}

void fillProperty(int p, _KYMPropertyInfo* info) {
  std::memset(info, 0, sizeof *info);
  const Property& d = prop(p);
  put(info->info.propertyName, d.name);
  put(info->info.propertyDescription, d.description);
  info->info.propertyId = d.id;
  info->info.propertyType = d.type;
  info->info.arrayProperty = d.array;
  info->info.isReadOnly = d.readOnly;
  info->info.isVolatile = d.isVolatile;
  info->info.complexityLevel = d.complexityLevel;
  // Zero for a property without a list of choices. KYMGetPropertyPossibleValue accepts indexes
  // below this same number.
  info->info.possibleValuesCount = static_cast<std::uint32_t>(d.choices.size());
  info->info.minValue = d.minValue;
  info->info.maxValue = d.maxValue;
  info->info.stepValue = d.stepValue;
  put(info->info.unitsString, d.units);
  info->applyValues = d.applyValues;
}

const std::vector<_KYPropertyValue>& defaultArray(int p, _KYPowerType pt) {
  return pt == KY_AC ? prop(p).defaultArrayAc : prop(p).defaultArrayDc;
}

}  // namespace

// makeVariant() supplies the table that sets this library apart. It runs once, at the first call
// from any export, and later calls return the same object, so references into it can be held
// between calls.
const Variant& tamrel::testmodule::variant() {
  static const Variant v = makeVariant();
  return v;
}

// Returns from the export that uses it, so it belongs only in functions returning _KYStatus. It
// stands before the argument checks there: a minimal variant answers STATUS_UNSUPPORTED whatever
// ids or pointers it is given.
#define TEST_MODULE_FULL_ONLY() \
  if (V().minimal) return STATUS_UNSUPPORTED

// Null until KYMInitializeContainer stores it. Only the pointer is kept, so the callback table has
// to outlive the calls for default values that go through it.
const KYEngineCallbacks* gEngine = nullptr;

// The order counts. The callbacks are stored and the values reset before the variant's own
// start-up function runs, so it can rely on both. The trace line comes before the hold, so a test
// can see that the start-up was reached while it is still waiting.
KY_EXPORT _KYStatus KYMInitializeContainer(const KYEngineCallbacks* callbacks) {
  gEngine = callbacks;
  trace("InitializeContainer");
  resetLive();
  holdWhenAsked();
  // A variant's own function decides the answer alone; containerFails is then not looked at.
  if (V().initializeContainer) return V().initializeContainer(callbacks);
  return V().containerFails ? STATUS_FAILED : STATUS_OK;
}

// Leaves the live values and the callback pointer as they are; the next KYMInitializeContainer
// replaces them.
KY_EXPORT _KYStatus KYMUninitializeContainer() {
  trace("UninitializeContainer");
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetContainerInfo(_KYContainerInfo* info) {
  trace("GetContainerInfo");
  if (!info) return STATUS_INVALID_ARG;
  info->words[0] = 0;
  info->words[1] = 0;
  info->words[2] = 1;
  // The words are written before the switch is asked, so a failing answer comes with a filled
  // structure.
  return failing("GetContainerInfo") ? STATUS_FAILED : STATUS_OK;
}

// Counting modules and describing them by index have no check for the minimal variant, so even
// that one can be listed by the engine.
KY_EXPORT _KYStatus KYMGetModuleCount(std::uint32_t* count) {
  if (!count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(V().modules.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfoByIndex(std::uint32_t index, _KYMModuleInfo* info) {
  if (!info) return STATUS_INVALID_ARG;
  if (index >= V().modules.size()) return V().pastTheEnd;
  fillModule(static_cast<int>(index), info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleInfo(const GUID* module, _KYMModuleInfo* info) {
  TEST_MODULE_FULL_ONLY();
  if (!info) return STATUS_INVALID_ARG;
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  // Asked after the id check, so an unknown module still gets its own status. The answer is one
  // that the checks around it do not give, which lets a test tell a forced failure from a wrong
  // id.
  if (failing("GetModuleInfo")) return STATUS_INVALID_VALUE_TYPE;
  fillModule(m, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMInitializeModule(const GUID* module) {
  TEST_MODULE_FULL_ONLY();
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  // Written before the answer is chosen, so a module that refuses to start shows in the trace as
  // well.
  trace("InitializeModule m=" + narrow(V().modules[m].name));
  return V().modules[m].initFails ? STATUS_FAILED : STATUS_OK;
}

KY_EXPORT _KYStatus KYMUninitializeModule(const GUID* module) {
  TEST_MODULE_FULL_ONLY();
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  trace("UninitializeModule m=" + narrow(V().modules[m].name));
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetModuleConfiguration(const GUID* module, std::uint32_t, void* buffer, std::uint32_t size) {
  if (V().minimal || !V().configurable) return STATUS_UNSUPPORTED;
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  // A null buffer is accepted and nothing is written. Otherwise all `size` bytes get the variant's
  // one fill byte; a variant without one returns STATUS_OK and leaves the buffer as the caller had
  // it.
  if (buffer && V().configurationFill) std::memset(buffer, *V().configurationFill, size);
  return STATUS_OK;
}

// Accepts a configuration for a known module and discards it, so KYMGetModuleConfiguration does
// not give it back.
KY_EXPORT _KYStatus KYMSetModuleConfiguration(const GUID* module, std::uint32_t, const void*, std::uint32_t) {
  if (V().minimal || !V().configurable) return STATUS_UNSUPPORTED;
  return moduleIndex(module) < 0 ? STATUS_INVALID_MODULE_ID : STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupCount(const GUID* module, std::uint32_t* count) {
  TEST_MODULE_FULL_ONLY();
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  if (!count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(groupsOf(m).size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfoByIndex(const GUID* module, std::uint32_t index, _KYMGroupInfo* info) {
  TEST_MODULE_FULL_ONLY();
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  if (!info) return STATUS_INVALID_ARG;
  const auto& groups = groupsOf(m);
  if (index >= groups.size()) return V().pastTheEnd;
  // `index` counts within the module and groups[index] turns it into a row of the whole table. If
  // the module owns rows 0 and 2, index 1 describes row 2.
  fillGroup(groups[index], info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetGroupInfo(const GUID* module, const GUID* group, _KYMGroupInfo* info) {
  TEST_MODULE_FULL_ONLY();
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  // Asked before the group is looked up, so a forced failure also covers group ids the module does
  // not have.
  if (failing("GetGroupInfo")) return STATUS_INVALID_VALUE_TYPE;
  const int g = groupIndex(m, group);
  if (g < 0) return STATUS_INVALID_GROUP_ID;
  if (!info) return STATUS_INVALID_ARG;
  fillGroup(g, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertiesCount(const GUID* module, const GUID* group, std::uint32_t* count) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, g = -1;
  if (_KYStatus s = findGroup(module, group, &m, &g); s != STATUS_OK) return s;
  if (!count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(propertiesOf(m, g).size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfoByIndex(const GUID* module, const GUID* group, std::uint32_t index,
                                              _KYMPropertyInfo* info) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, g = -1;
  if (_KYStatus s = findGroup(module, group, &m, &g); s != STATUS_OK) return s;
  if (!info) return STATUS_INVALID_ARG;
  // The list follows table order, so index 0 is the group's first row even when other groups'
  // properties stand between its rows.
  const auto& properties = propertiesOf(m, g);
  if (index >= properties.size()) return V().pastTheEnd;
  fillProperty(properties[index], info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyInfo(const GUID* module, const GUID* group, const GUID* property,
                                       _KYMPropertyInfo* info) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  // Comes after find() because an entry may name one property by its table index, and that is
  // known only now.
  if (failing("GetPropertyInfo", p)) return STATUS_INVALID_VALUE_TYPE;
  if (!info) return STATUS_INVALID_ARG;
  fillProperty(p, info);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyPossibleValue(const GUID* module, const GUID* group, const GUID* property,
                                                std::uint32_t index, _KYPossibleValue* value) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!value) return STATUS_INVALID_ARG;
  if (index >= prop(p).choices.size()) return V().pastTheEnd;
  std::memset(value, 0, sizeof *value);
  // A choice's value is its position: the third choice carries 2, whatever its name says.
  value->value = makeUInt32Value(index);
  put(value->friendlyName, prop(p).choices[index].name);
  put(value->friendlyDescription, prop(p).choices[index].description);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultValue(const GUID* profile, const GUID* module, const GUID* group,
                                               const GUID* property, _KYPowerType powerType,
                                               _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!value) return STATUS_INVALID_ARG;
  // Scalar exports check the out pointer before the kind of property, array exports the other way
  // round. A null pointer together with the wrong kind therefore gives STATUS_INVALID_ARG here and
  // STATUS_ARRAY_VALUE_MISMATCH there.
  if (isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  if (gEngine && gEngine->EngineGetPropertyValue && defaultAsksEngine()) {
    _KYPropertyValue current{};
    // The engine's answer is only traced and does not change the default returned. The call is
    // made without holding gMutex, which matters because the engine may come back into this
    // library and the mutex is not recursive. KYMGetPropertyValue also hands over to this function
    // before it locks.
    const _KYStatus s = gEngine->EngineGetPropertyValue(profile, module, group, property, powerType, &current);
    trace("DefaultAskedEngine s=" + std::to_string(s));
  }
  *value = powerType == KY_AC ? prop(p).defaultAc : prop(p).defaultDc;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArraySize(const GUID*, const GUID* module, const GUID* group,
                                                   const GUID* property, _KYPowerType powerType,
                                                   std::uint32_t* size) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  if (!size) return STATUS_INVALID_ARG;
  *size = static_cast<std::uint32_t>(defaultArray(p, powerType).size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyDefaultArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                    const GUID* property, _KYPowerType powerType,
                                                    std::uint32_t index, _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  if (!value) return STATUS_INVALID_ARG;
  const auto& elements = defaultArray(p, powerType);
  if (index >= elements.size()) return V().pastTheEnd;
  *value = elements[index];
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  // The variant's own function comes even before the check for a minimal variant, so it takes over
  // the export completely, including the checks of ids and pointers.
  if (V().getPropertyValue) return V().getPropertyValue(profile, module, group, property, powerType, value);
  TEST_MODULE_FULL_ONLY();
  // A variant without live values reports its defaults as the current values, so a write it
  // accepted is not seen in a later read.
  if (!V().liveValues) return KYMGetPropertyDefaultValue(profile, module, group, property, powerType, value);
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!value) return STATUS_INVALID_ARG;
  if (isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  std::lock_guard<std::mutex> lock(gMutex);
  *value = live().scalar[slotOf(m, p, powerType)];
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyValue(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  if (V().copiesCurrent) return KYMGetPropertyValue(profile, module, group, property, powerType, value);
  int m = -1, p = -1;
  // Unlike the other exports, this one gives the same STATUS_UNSUPPORTED for an unknown id, a
  // missing pointer, an array and a property that is not copyable.
  if (find(module, group, property, &m, &p) != STATUS_OK || !prop(p).copyable || isArray(p) || !value)
    return STATUS_UNSUPPORTED;
  const std::string mode = copyMode();
  // Adding the power type makes the mains and battery copies differ, so a test can tell which one
  // was taken. The other mode returns a string whatever the property's type is.
  if (mode == "value") *value = makeUInt32Value(900 + powerType);
  else if (mode == "wrongtype") *value = makeStringValue(u"not a number");
  else return STATUS_UNSUPPORTED;
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMSetPropertyValue(const GUID* profile, const GUID* module, const GUID* group,
                                        const GUID* property, _KYPowerType powerType,
                                        const _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!value) return STATUS_INVALID_ARG;
  if (isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  // Traced before the forced failure and the type check, so refused writes appear too. Calls with
  // unknown ids, no value or an array property have already returned and leave no line. The
  // profile is used for this line only: live values are kept per power type, not per profile.
  trace("SetPropertyValue " + where(m, p, powerType) + " v=" + valueText(*value) +
        " prof=" + (profile ? guidToString(*profile) : std::string("null")));
  if (failing("SetPropertyValue", p)) return STATUS_INVALID_VALUE_TYPE;
  // A value of another type is refused and the stored one stays as it was.
  if (value->type != prop(p).type) return STATUS_INVALID_VALUE_TYPE;
  if (V().liveValues) {
    std::lock_guard<std::mutex> lock(gMutex);
    live().scalar[slotOf(m, p, powerType)] = *value;
  }
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArraySize(const GUID* profile, const GUID* module, const GUID* group,
                                            const GUID* property, _KYPowerType powerType, std::uint32_t* size) {
  TEST_MODULE_FULL_ONLY();
  // Handed over before any lookup, since the default version makes the same checks itself.
  if (!V().liveValues) return KYMGetPropertyDefaultArraySize(profile, module, group, property, powerType, size);
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  if (!size) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  *size = static_cast<std::uint32_t>(live().elements[slotOf(m, p, powerType)].size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  if (!V().liveValues)
    return KYMGetPropertyDefaultArrayValue(profile, module, group, property, powerType, index, value);
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  if (!value) return STATUS_INVALID_ARG;
  std::lock_guard<std::mutex> lock(gMutex);
  const auto& elements = live().elements[slotOf(m, p, powerType)];
  // Live arrays answer with this fixed status, while the default arrays above answer with the
  // variant's pastTheEnd.
  if (index >= elements.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  *value = elements[index];
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetPropertyCopyArrayValue(const GUID* profile, const GUID* module, const GUID* group,
                                                 const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                                 _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  if (V().copiesCurrent) return KYMGetPropertyArrayValue(profile, module, group, property, powerType, index, value);
  int m = -1, p = -1;
  // Only the "value" mode has an array form. There is no upper bound on the index: each one is
  // answered with 500 plus itself, so index 2 gives 502.
  if (find(module, group, property, &m, &p) != STATUS_OK || !prop(p).copyable || !isArray(p) || !value ||
      copyMode() != "value")
    return STATUS_UNSUPPORTED;
  *value = makeUInt32Value(500 + index);
  return STATUS_OK;
}

// A variant built with TEST_MODULE_WITHOUT_SET_ARRAY_VALUE lacks this export.
#if !defined(TEST_MODULE_WITHOUT_SET_ARRAY_VALUE)
KY_EXPORT _KYStatus KYMSetPropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                             const GUID* property, _KYPowerType powerType, std::uint32_t index,
                                             const _KYPropertyValue* value) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  if (!value) return STATUS_INVALID_ARG;
  trace("SetPropertyArrayValue " + where(m, p, powerType) + " i=" + std::to_string(index) + " v=" + valueText(*value));
  if (failing("SetPropertyArrayValue", p)) return STATUS_INVALID_VALUE_TYPE;
  // Without live values the write is traced and accepted for any index, as there is no array to
  // check it against.
  if (!V().liveValues) return STATUS_OK;
  std::lock_guard<std::mutex> lock(gMutex);
  auto& elements = live().elements[slotOf(m, p, powerType)];
  // An index equal to the size appends, one beyond it would leave a gap and is refused. With 3
  // elements, index 3 makes a fourth and index 4 fails. The second test stops growth at
  // kMaxElements.
  if (index > elements.size() || index >= kMaxElements) return STATUS_INDEX_OUT_OF_BOUNDS;
  if (index == elements.size()) elements.push_back(*value);
  else elements[index] = *value;
  return STATUS_OK;
}
#endif

KY_EXPORT _KYStatus KYMDeletePropertyArrayValue(const GUID*, const GUID* module, const GUID* group,
                                                const GUID* property, _KYPowerType powerType, std::uint32_t index) {
  TEST_MODULE_FULL_ONLY();
  int m = -1, p = -1;
  if (_KYStatus s = find(module, group, property, &m, &p); s != STATUS_OK) return s;
  if (!isArray(p)) return STATUS_ARRAY_VALUE_MISMATCH;
  trace("DeletePropertyArrayValue " + where(m, p, powerType) + " i=" + std::to_string(index));
  if (!V().liveValues) return STATUS_OK;
  std::lock_guard<std::mutex> lock(gMutex);
  auto& elements = live().elements[slotOf(m, p, powerType)];
  if (index >= elements.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  // Later elements move down by one: deleting index 1 of a, b, c leaves c at index 1. A caller
  // removing several by their old indexes has to start from the highest.
  elements.erase(elements.begin() + index);
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetLocalesCount(const GUID* module, std::uint32_t* count) {
  // A variant that lists no locales behaves as if it lacked the feature, even for an unknown
  // module id.
  if (V().minimal || V().locales.empty()) return STATUS_UNSUPPORTED;
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (!count) return STATUS_INVALID_ARG;
  *count = static_cast<std::uint32_t>(V().locales.size());
  return STATUS_OK;
}

KY_EXPORT _KYStatus KYMGetLocaleInfo(const GUID* module, std::uint32_t index, _KYLocaleInfo* locale) {
  if (V().minimal || V().locales.empty()) return STATUS_UNSUPPORTED;
  if (moduleIndex(module) < 0) return STATUS_INVALID_MODULE_ID;
  if (!locale) return STATUS_INVALID_ARG;
  if (index >= V().locales.size()) return STATUS_INDEX_OUT_OF_BOUNDS;
  std::memset(locale, 0, sizeof *locale);
  put(locale->localeName, V().locales[index]);
  return STATUS_OK;
}

// The first locale in the variant's list is reported as the current one. KYMSetLocale only traces
// its choice, so it does not change this answer.
KY_EXPORT _KYStatus KYMGetLocale(const GUID* module, _KYLocaleInfo* locale) {
  return KYMGetLocaleInfo(module, 0, locale);
}

KY_EXPORT _KYStatus KYMSetLocale(const GUID* module, const _KYLocaleInfo* locale) {
  TEST_MODULE_FULL_ONLY();
  const int m = moduleIndex(module);
  if (m < 0) return STATUS_INVALID_MODULE_ID;
  if (!locale) return STATUS_INVALID_ARG;
  trace("SetLocale m=" + narrow(V().modules[m].name) + " l=" + narrow(locale->localeName));
  return STATUS_OK;
}

// Has no check for the minimal variant, so each variant traces the notice, with the number as it
// was passed, and accepts it.
KY_EXPORT _KYStatus KYMAllClientsInactive(std::uint32_t allInactive) {
  trace("AllClientsInactive " + std::to_string(allInactive));
  return STATUS_OK;
}
