// The shipped "TabDefinitions.xml" and "Seconds2MinList.txt" against the
// shipped modules: every module's settings land on the page whose strip
// label says what the module does, and every setting counted in seconds is
// shown in minutes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ky_module.h"
#include "modules/devicecontrol/module/device_tables.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "tests/support/temp_root.h"
#include "ui/core/engine.h"

namespace {

namespace fs = std::filesystem;

// The strip's settings pages: tab index and the string of its label.
constexpr std::array<std::pair<std::int32_t, std::uint32_t>, 7> kPages = {
    {{4, 130}, {0, 131}, {5, 132}, {3, 133}, {6, 134}, {2, 135}, {8, 136}}};

// Reads lines made of a decimal number, a tab and the text. Lines that are empty, start with # or
// have no tab are skipped, a repeated number keeps its last text, and a line whose first part is
// not a number makes stoul throw. A file that cannot be opened gives an empty map.
std::map<std::uint32_t, std::string> uiStrings() {
  std::map<std::uint32_t, std::string> out;
  std::ifstream in(tamrel::test::sourceDir() / "resources" / "strings" / "TamrelUI" / "en-US.txt");
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    out[static_cast<std::uint32_t>(std::stoul(line.substr(0, tab)))] = line.substr(tab + 1);
  }
  return out;
}

// The strings are read on the first call and kept for later ones. A tab without a page, such as 1
// or 7, gives a readable placeholder, so the comparison fails with a useful message. A page whose
// string is missing makes at() throw instead.
std::string labelOf(std::int32_t tab) {
  static const auto strings = uiStrings();
  for (const auto& [index, id] : kPages)
    if (index == tab) return strings.at(id);
  return "(no page for tab " + std::to_string(tab) + ")";
}

// One setting after placement: module holds the module and property names joined by a slash for
// failure messages, and label holds the strip text of the page it landed on.
struct Placed {
  std::string module;
  std::string label;
};

// A module library of the build, opened as the engine opens it.
class Library {
 public:
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test. RTLD_LOCAL
  // keeps the exports apart, which matters because the module libraries share the same KYM
  // function names. Callers must check loaded() before they use anything else.
  explicit Library(const std::string& name) {
    handle_ = ::dlopen((tamrel::test::binDir() / name).c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~Library() {
    if (handle_) {
      // The cleanup function is code inside the library, so it has to run before dlclose unmaps
      // it.
      if (auto f = fn<_KYStatus (*)()>("KYMUninitializeContainer")) f();
      ::dlclose(handle_);
    }
  }
  // Two copies would share one handle and both would uninitialize and close it.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool loaded() const { return handle_ != nullptr; }
  template <typename F>
  F fn(const char* name) const {
    // Gives null when the library has no such export. The caller supplies the function type and
    // nothing checks it, so each type must match the module interface exactly.
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }

  // Every visible module's every setting, placed by the tab definitions.
  std::vector<Placed> place(const CXmlDocumentWrapper& definitions) const {
    std::vector<Placed> out;
    // A table with every callback zero, enough for listing settings without a running engine. It
    // is static so that the pointer stays valid even if a module keeps it after the call.
    static const KYEngineCallbacks kNoEngine{};
    auto init = fn<_KYStatus (*)(const KYEngineCallbacks*)>("KYMInitializeContainer");
    auto count = fn<_KYStatus (*)(std::uint32_t*)>("KYMGetModuleCount");
    auto moduleAt = fn<_KYStatus (*)(std::uint32_t, _KYMModuleInfo*)>("KYMGetModuleInfoByIndex");
    auto groups = fn<_KYStatus (*)(const GUID*, std::uint32_t*)>("KYMGetGroupCount");
    auto groupAt = fn<_KYStatus (*)(const GUID*, std::uint32_t, _KYMGroupInfo*)>("KYMGetGroupInfoByIndex");
    auto properties = fn<_KYStatus (*)(const GUID*, const GUID*, std::uint32_t*)>("KYMGetPropertiesCount");
    auto propertyAt =
        fn<_KYStatus (*)(const GUID*, const GUID*, std::uint32_t, _KYMPropertyInfo*)>("KYMGetPropertyInfoByIndex");
    // EXPECT is used because the fatal ASSERT forms only work in functions that return void. If
    // initialization fails, the empty list makes the caller's check for an empty result fail.
    EXPECT_TRUE(init && count && moduleAt && groups && groupAt && properties && propertyAt);
    if (!init || init(&kNoEngine) != STATUS_OK) return out;
    std::uint32_t modules = 0;
    EXPECT_EQ(count(&modules), STATUS_OK);
    // The GUID found at each level is the key for the calls of the next: the module id for its
    // groups, then the module and group ids together for the properties.
    for (std::uint32_t m = 0; m < modules; ++m) {
      _KYMModuleInfo module{};
      // Hidden modules are left out of the result, and so is a module whose information cannot be
      // read. Failures at the group and property levels are reported instead.
      if (moduleAt(m, &module) != STATUS_OK || module.moduleHidden) continue;
      const GUID id = module.info.moduleId;
      std::uint32_t gc = 0;
      EXPECT_EQ(groups(&id, &gc), STATUS_OK);
      for (std::uint32_t g = 0; g < gc; ++g) {
        _KYMGroupInfo group{};
        EXPECT_EQ(groupAt(&id, g, &group), STATUS_OK);
        std::uint32_t pc = 0;
        EXPECT_EQ(properties(&id, &group.info.groupId, &pc), STATUS_OK);
        for (std::uint32_t p = 0; p < pc; ++p) {
          _KYMPropertyInfo property{};
          EXPECT_EQ(propertyAt(&id, &group.info.groupId, p, &property), STATUS_OK);
          out.push_back({plat::toUtf8(plat::fixedView(module.info.moduleName)) + " / " +
                             plat::toUtf8(plat::fixedView(property.info.propertyName)),
                         labelOf(TabIndexFor(definitions, module.info, group.info, property.info))});
        }
      }
    }
    return out;
  }

 private:
  void* handle_ = nullptr;
};

TEST(ShippedPages, EveryShippedModuleLandsOnThePageItsLabelNames) {
  tamrel::test::TempRoot root;  // a fresh power store for the power-settings module
  CXmlDocumentWrapper definitions;
  ASSERT_TRUE(definitions.LoadFile(tamrel::test::sourceDir() / "resources" / "TabDefinitions.xml"));

  const std::pair<const char*, const char*> libraries[] = {
      {"PowerSettings.so", "Power"}, {"Tralvo.so", "Applications"}, {"Saffel.so", "Applications"}};
  for (const auto& [name, label] : libraries) {
    Library library(name);
    ASSERT_TRUE(library.loaded()) << name << ": " << ::dlerror();
    const auto placed = library.place(definitions);
    // Without this check a library that lists nothing would pass, since the loop below would have
    // nothing to compare.
    EXPECT_FALSE(placed.empty()) << name;
    for (const auto& p : placed) EXPECT_EQ(p.label, label) << p.module;
  }

  // The device-control module lists one module per device class it finds,
  // described by the class's PCI base class and subclass.
  for (const auto& row : veldra::kClasses) {
    _KYModuleInfo module{};
    module.moduleClass = 1;
    // The two shifts clear the low byte and leave the base class and subclass in place, so
    // 0x030201 becomes 0x030200. The top byte, the device type, stays 0.
    module.moduleSubClass = (row.classCode >> 8) << 8;
    _KYGroupInfo group{};
    group.groupId = veldra::kDeviceFunctionGroup;
    _KYPropertyInfo property{};
    // Base class 0x03 is the PCI code for display controllers: 0x030200 shifted right by 16 gives
    // 0x03. Every other class in the table belongs on the Devices page.
    const bool display = (row.classCode >> 16) == 0x03;
    EXPECT_EQ(labelOf(TabIndexFor(definitions, module, group, property)), display ? "Display" : "Devices")
        << std::hex << row.classCode;
  }
}

TEST(ShippedPages, EverySettingCountedInSecondsIsShownInMinutes) {
  tamrel::test::TempRoot root;
  namespace power = plat::power;
  const std::vector<GUID> listed =
      ReadSecondsToMinutesList(tamrel::test::sourceDir() / "resources" / "Seconds2MinList.txt");
  std::vector<GUID> seconds;
  // Neither loop knows its count in advance; each runs until enumerate returns a nonzero status.
  // The outer one lists subgroups, and the inner one lists the settings of the current subgroup.
  for (std::uint32_t i = 0;; ++i) {
    GUID sub{};
    std::uint32_t size = sizeof sub;
    if (power::enumerate(&power::kSchemeBalanced, nullptr, power::Access::Subgroup, i,
                         reinterpret_cast<std::uint8_t*>(&sub), &size) != 0)
      break;
    for (std::uint32_t j = 0;; ++j) {
      GUID setting{};
      // The size goes in as the room available and is passed by pointer, so it is set again before
      // each call. Otherwise the value left by the previous units text would be used for a GUID.
      size = sizeof setting;
      if (power::enumerate(&power::kSchemeBalanced, &sub, power::Access::Setting, j,
                           reinterpret_cast<std::uint8_t*>(&setting), &size) != 0)
        break;
      // Zeroed so that the view built from it below ends at the text. The size passed with it is
      // in bytes, 128 for these 64 characters.
      char16_t units[64] = {};
      size = sizeof units;
      ASSERT_EQ(power::readValueUnitsSpecifier(&sub, &setting, reinterpret_cast<std::uint8_t*>(units), &size), 0);
      if (std::u16string_view(units) == u"Seconds") seconds.push_back(setting);
    }
  }
  // The fixed count keeps two empty lists from agreeing. The comparison after it is by order as
  // well as content, so the shipped file must name the settings in enumeration order, without
  // repeats.
  EXPECT_EQ(seconds.size(), 4u);
  EXPECT_EQ(listed, seconds);
}

}  // namespace
