// The module-contract test's module: one module; the container start
// reaches the engine through both ends of the callback table, a value read
// answers the power type it was asked for, every other export is
// unsupported.
#include "tests/support/test_module.h"

// Not exported: hidden visibility must keep it out of the dynamic symbol table.
extern "C" int include_test_module_hidden_helper() { return 1; }

namespace tamrel::testmodule {
namespace {

const GUID kModule = guidLiteral("{0D5A3C11-7E2B-4C44-9A10-5B6E2F7A8C01}");

_KYStatus initializeContainer(const KYEngineCallbacks* engine) {
  if (!engine) return STATUS_INVALID_ARG;
  std::uint32_t count = 0;
  if (engine->EngineGetModuleCount(&count) != STATUS_OK || count != 7) return STATUS_FAILED;
  KYRegistryRoot root{};
  char16_t key[64];
  if (engine->EngineGetRegistryRoot2(&root, key, 64) != 1) return STATUS_FAILED;
  return engine->EngineAddLogEntry(24, 2, key);
}

// Shows the argument arrives intact.
_KYStatus getPropertyValue(const GUID* profile, const GUID* module, const GUID*, const GUID*,
                           _KYPowerType powerType, _KYPropertyValue* value) {
  if (!profile || !module || !value) return STATUS_INVALID_ARG;
  if (!(*module == kModule)) return STATUS_INVALID_MODULE_ID;
  *value = makeUInt32Value(powerType);
  return STATUS_OK;
}

}  // namespace

Variant makeVariant() {
  Variant v;
  Module m;
  m.id = kModule;
  m.versionMajor = 0;
  v.modules = {m};
  v.minimal = true;
  v.pastTheEnd = STATUS_INVALID_ARG;
  v.initializeContainer = &initializeContainer;
  v.getPropertyValue = &getPropertyValue;
  return v;
}

}  // namespace tamrel::testmodule
