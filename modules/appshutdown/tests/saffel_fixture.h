#pragma once
// What the shutdown module's tests share: the engine with the library (and
// optionally the smart-profiles one), and programs with simulated windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "modules/template/tests/engine_harness.h"
#include "platform/core/text.h"
#include "platform/power/power.h"
#include "platform/service/windows.h"

namespace saffeltest {

inline constexpr GUID kModule = guidLiteral("{BD8E01F9-A159-4AE9-8FB3-E7A4A5FBA08D}");
inline constexpr GUID kGroup = GUID_DEFAULT_GROUP;
inline constexpr GUID kExceptionList = guidLiteral("{0DEE293E-0143-47BB-B6B3-AFFD4259ECE9}");
inline constexpr GUID kShutdownUser = guidLiteral("{97DAA01C-FCB2-44BC-B6E6-96A9424DD7DE}");
inline constexpr GUID kShutdownBackground = guidLiteral("{45B8BCC4-BA31-4F3D-B95D-1D5304F0E17D}");
inline constexpr GUID kBalanced = plat::power::kSchemeBalanced;
inline constexpr GUID kHigh = plat::power::kSchemeHighPerformance;

class SaffelTest : public ::testing::Test {
 protected:
  // The simulated desktop: no X server, whatever the terminal has.
  explicit SaffelTest(std::vector<std::string> libraries = {"Saffel.so"}) : engine(std::move(libraries)) {
    ::unsetenv("DISPLAY");
  }

  void SetUp() override {
    beforeStart();
    ASSERT_TRUE(engine.start());
    t = engine.table();
    fn = &engine.exportsOf(kModule);
  }
  virtual void beforeStart() {}

  _KYStatus set(const GUID& profile, const GUID& property, std::uint32_t v, _KYPowerType pt = KY_AC) {
    const auto value = kymodtest::u32(v);
    return t->EngineSetPropertyValue(&profile, &kModule, &kGroup, &property, pt, &value);
  }
  _KYStatus addException(const GUID& profile, const std::string& name) {
    std::uint32_t n = 0;
    EXPECT_EQ(t->EngineGetPropertyArraySize(&profile, &kModule, &kGroup, &kExceptionList, KY_AC, &n), STATUS_OK);
    const auto v = kymodtest::str(plat::toUtf16(name));
    return t->EngineSetPropertyArrayValue(&profile, &kModule, &kGroup, &kExceptionList, KY_AC, n, &v);
  }
  // A running program named `name` with one window; returns the window id.
  std::uint64_t appWindow(const std::string& name, plat::win::Window w = {}) {
    processes.push_back(std::make_unique<kymodtest::NamedProcess>(engine.root().path() / "apps", name));
    EXPECT_TRUE(processes.back()->running());
    if (w.pid == 0) w.pid = processes.back()->pid();
    if (w.className.empty()) w.className = u"AppFrame";
    EXPECT_EQ(plat::win::createWindow(w), 0u);
    return w.id;
  }

  kymodtest::EngineHarness engine;
  const KYEngineCallbacks* t = nullptr;
  const engine::ModuleExports* fn = nullptr;
  std::vector<std::unique_ptr<kymodtest::NamedProcess>> processes;
};

}  // namespace saffeltest
