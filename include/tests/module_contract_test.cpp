// A module library built only from the contract header is usable by the
// engine side: every export is found by its plain name, nothing else leaks,
// and calls cross the boundary in both directions with their arguments intact.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ky_module.h"
#include "ky_rpc.h"

namespace {

// Filled by fakeLog while the module runs its init call and read afterwards by
// CallsCrossInBothDirections to see which arguments came through.
std::u16string g_loggedText;
std::uint32_t g_loggedGroup = 0;

_KYStatus fakeModuleCount(std::uint32_t* count) {
  *count = 7;
  return STATUS_OK;
}
// The assignment copies the text, so the test can compare it after init has returned, whatever the
// module does with its own buffer.
_KYStatus fakeLog(std::uint32_t group, std::uint32_t, const char16_t* text) {
  g_loggedGroup = group;
  g_loggedText = text;
  return STATUS_OK;
}
// Answers 1 for success and 0 for refusal, not a _KYStatus.
std::int32_t fakeRegistryRoot(KYRegistryRoot* root, char16_t* subKey, std::uint32_t chars) {
  const std::u16string_view key = u"SOFTWARE\\ORV\\TamrelUtility2";
  // The key has 27 units and needs one more for the terminator, so chars = 27 is refused and 28 is
  // enough. On refusal nothing is written.
  if (!root || !subKey || chars <= key.size()) return 0;
  *root = KY_HKEY_LOCAL_MACHINE;
  // copy() adds no terminator, so the next line has to.
  key.copy(subKey, key.size());
  subKey[key.size()] = u'\0';
  return 1;
}

class ModuleContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call. RTLD_LOCAL keeps
    // the exports out of global lookup, so tests reach them through handle_.
    handle_ = dlopen(INCLUDE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed, and then handle_ is null.
    if (handle_) dlclose(handle_);
  }
  template <typename Fn>
  Fn resolve(const char* name) {
    // The cast checks nothing: Fn must be the export's real signature, and a missing export comes
    // back as null.
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

TEST_F(ModuleContract, EveryExportResolvesByItsPlainName) {
  for (std::string_view name : KYM_EXPORT_NAMES) {
    EXPECT_NE(dlsym(handle_, std::string(name).c_str()), nullptr) << name;
  }
  EXPECT_EQ(dlsym(handle_, "include_test_module_hidden_helper"), nullptr);
}

TEST_F(ModuleContract, CallsCrossInBothDirections) {
  auto getInfo = resolve<KYMGetContainerInfoFn>("KYMGetContainerInfo");
  auto init = resolve<KYMInitializeContainerFn>("KYMInitializeContainer");
  auto uninit = resolve<KYMUninitializeContainerFn>("KYMUninitializeContainer");
  auto moduleInfo = resolve<KYMGetModuleInfoByIndexFn>("KYMGetModuleInfoByIndex");
  auto value = resolve<KYMGetPropertyValueFn>("KYMGetPropertyValue");
  ASSERT_TRUE(getInfo && init && uninit && moduleInfo && value);

  // The area starts zeroed, so the 1 expected in words[2] can only have been written by the
  // module.
  unsigned char area[KY_CONTAINER_INFO_AREA_BYTES] = {};
  auto* ci = reinterpret_cast<_KYContainerInfo*>(area);
  ASSERT_EQ(getInfo(ci), STATUS_OK);
  EXPECT_EQ(ci->words[0], 0u);
  EXPECT_EQ(ci->words[2], 1u);

  KYEngineCallbacks table{};
  table.EngineGetModuleCount = &fakeModuleCount;
  table.EngineAddLogEntry = &fakeLog;
  // Both registry entries lead to the same fake, so either one gives the module the same key.
  table.EngineGetRegistryRoot = &fakeRegistryRoot;
  table.EngineGetRegistryRoot2 = &fakeRegistryRoot;
  ASSERT_EQ(init(&table), STATUS_OK);
  EXPECT_EQ(g_loggedGroup, 24u);
  // This text exists only in fakeRegistryRoot, so finding it in the log shows that init called one
  // callback and handed its result to another.
  EXPECT_EQ(g_loggedText, u"SOFTWARE\\ORV\\TamrelUtility2");
  // The refused null table must not undo the first init, since the calls below still have to
  // succeed.
  EXPECT_EQ(init(nullptr), STATUS_INVALID_ARG);

  _KYMModuleInfo mi;
  ASSERT_EQ(moduleInfo(0, &mi), STATUS_OK);
  EXPECT_EQ(mi.engineKeepsValues, 1u);
  EXPECT_EQ(mi.applyAfterResume, 1u);

  _KYPropertyValue v{};
  ASSERT_EQ(value(&GUID_TYPICAL_POWER_SAVINGS, &mi.info.moduleId, &GUID_DEFAULT_GROUP, &GUID_DEFAULT_GROUP, KY_DC, &v),
            STATUS_OK);
  // The module answers with the power type it was given, so KY_DC coming back as 2 shows the
  // argument arrived intact.
  EXPECT_EQ(v, makeUInt32Value(KY_DC));
  EXPECT_EQ(value(&GUID_TYPICAL_POWER_SAVINGS, &GUID_NULL, &GUID_DEFAULT_GROUP, &GUID_DEFAULT_GROUP, KY_AC, &v),
            STATUS_INVALID_MODULE_ID);
  EXPECT_EQ(uninit(), STATUS_OK);
}

TEST(RpcTable, NumbersFollowTheRoutineTable) {
  struct Row {
    KYRpcOperation op;
    std::uint32_t number;
    std::string_view name;
  };
  const Row rows[] = {
      {KYRpcOperation::rpcfnPing, 0, "rpcfnPing"},
      {KYRpcOperation::rpcfnLocalServiceShutdown, 2, "rpcfnLocalServiceShutdown"},
      {KYRpcOperation::rpcfnRegisterClient, 3, "rpcfnRegisterClient"},
      {KYRpcOperation::rpcfnTestNotifications, 7, "rpcfnTestNotifications"},
      {KYRpcOperation::rpcfnGetModuleConfiguration, 12, "rpcfnGetModuleConfiguration"},
      {KYRpcOperation::rpcfnGetCurrentPowerState, 30, "rpcfnGetCurrentPowerState"},
      {KYRpcOperation::rpcfnSetProfileClass, 41, "rpcfnSetProfileClass"},
      {KYRpcOperation::rpcfnGetProfileClass, 42, "rpcfnGetProfileClass"},
      {KYRpcOperation::rpcfnSetActiveProfile, 45, "rpcfnSetActiveProfile"},
  };
  // Number and name are checked against the same row, so an operation inserted in the middle
  // shifts the later ones and fails here.
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<std::uint32_t>(r.op), r.number) << r.name;
    EXPECT_EQ(rpcOperationName(r.number), r.name);
  }
  // 46 is the first number after rpcfnSetActiveProfile (45); an unknown number gives an empty
  // name.
  EXPECT_TRUE(rpcOperationName(46).empty());
  EXPECT_TRUE(rpcOperationName(0xFFFFFFFFu).empty());
  EXPECT_FALSE(rpcOperationHasStatusOut(KYRpcOperation::rpcfnCheckSecurity));
  EXPECT_FALSE(rpcOperationHasStatusOut(KYRpcOperation::rpcfnLocalServiceShutdown));
  EXPECT_TRUE(rpcOperationHasStatusOut(KYRpcOperation::rpcfnRegisterClient));
  EXPECT_TRUE(rpcOperationNamesCallerProcess(KYRpcOperation::rpcfnClientActive));
  EXPECT_FALSE(rpcOperationNamesCallerProcess(KYRpcOperation::rpcfnTestNotifications));
}

}  // namespace
