// The shared library as an outside program sees it: every export by its
// exact name with C linkage, and nothing else.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "tests/support/temp_root.h"

namespace {

// Both tests read this list. The size is part of the type: a 51st name does not compile until the
// number is raised, and raising it alone would leave a null entry at the end.
constexpr std::array<const char*, 50> kExports = {
    "KYInitializeTamrelEngine", "KYUninitializeTamrelEngine", "KYGetTamrelEngineVersion",
    "KYGetTamrelInterfaceVersion", "KYGetModulesCount", "KYGetModuleInfoByIndex", "KYGetModuleInfo",
    "KYGetModuleConfiguration", "KYSetModuleConfiguration", "KYGetGroupsCount", "KYGetGroupInfoByIndex",
    "KYGetGroupInfo", "KYGetPropertiesCount", "KYGetPropertyInfoByIndex", "KYGetPropertyInfo",
    "KYGetPropertyPossibleValue", "KYGetPropertyDefaultValue", "KYGetPropertyDefaultArraySize",
    "KYGetPropertyDefaultArrayValue", "KYGetPropertyValue", "KYSetPropertyValue", "KYGetPropertyArraySize",
    "KYGetPropertyArrayValue", "KYSetPropertyArrayValue", "KYDeletePropertyArrayValue", "KYGetCurrentPowerState",
    "KYGetLocalesCount", "KYGetLocaleInfo", "KYGetLocale", "KYSetLocale", "KYGetProfileCount",
    "KYGetProfileInfoByIndex", "KYGetProfileInfo", "KYDuplicateProfile", "KYSetProfileName",
    "KYSetProfileDescription", "KYGetProfileClass", "KYSetProfileClass", "KYDeleteProfile", "KYGetActiveProfile",
    "KYSetActiveProfile", "KYRegisterNotificationHandler", "KYUnregisterNotificationHandler", "KYTestNotifications",
    "StopLocalTamrelService", "KYClientInactive", "KYClientActive", "KYResumeAfterCrash", "IsWindowsBuiltInProfile",
    "KYSetClientNotifier"};

const std::string kLibrary = (tamrel::test::binDir() / "libTamrelInterface.so").string();

TEST(LibraryExports, EveryExportResolvesByItsName) {
  tamrel::test::TempRoot root;
  // RTLD_NOW resolves undefined functions at load, so a missing dependency fails here and not at a
  // later call.
  void* lib = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kExports) EXPECT_NE(dlsym(lib, name), nullptr) << name;

  using Version = int (*)(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*);
  // The signature is spelled out by hand, as a program without the header would do it, with the
  // status taken as a plain int.
  auto version = reinterpret_cast<Version>(dlsym(lib, "KYGetTamrelInterfaceVersion"));
  ASSERT_NE(version, nullptr);
  std::int32_t v[4] = {};
  EXPECT_EQ(version(&v[0], &v[1], &v[2], &v[3]), 0);
  EXPECT_EQ(v[3], 117);
  dlclose(lib);
}

TEST(LibraryExports, NothingElseIsExported) {
  const std::string command = "nm -D --defined-only '" + kLibrary + "'";
  // The deleter is pclose, which also waits for the command to finish.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  const std::set<std::string> wanted(kExports.begin(), kExports.end());
  std::set<std::string> found;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // The name is the last field of an nm line, after the address and the type letter. A line
    // without spaces is taken whole.
    const auto space = s.rfind(' ');
    const std::string symbol = space == std::string::npos ? s : s.substr(space + 1);
    if (symbol.empty()) continue;
    found.insert(symbol);
    EXPECT_TRUE(wanted.count(symbol) == 1) << "unexpected export " << symbol;
  }
  // Catches missing names as well as extra ones. If nm prints nothing, found is empty and the test
  // fails here.
  EXPECT_EQ(found, wanted);
}

}  // namespace
