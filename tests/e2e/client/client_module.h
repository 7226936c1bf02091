#pragma once
// Identifiers of the module library the client's end-to-end tests and
// benchmarks load into the engine: two modules with one group of 25
// unsigned properties each (range 0..1000); property 0 of the second module
// lists three values.
#include "ky_guid.h"

namespace client_e2e {

inline constexpr GUID kModuleA = guidLiteral("{C11E0A00-0000-4000-8000-00000000000A}");
inline constexpr GUID kModuleB = guidLiteral("{C11E0B00-0000-4000-8000-00000000000B}");
inline constexpr GUID kGroupA = guidLiteral("{C11E0A01-0000-4000-8000-00000000000A}");
inline constexpr GUID kGroupB = guidLiteral("{C11E0B01-0000-4000-8000-00000000000B}");
inline constexpr unsigned kPropertiesPerModule = 25;

// Property `index` of a module: the module GUID with Data2 = 0x1000 + index.
constexpr GUID propertyOf(const GUID& module, unsigned index) {
  GUID g = module;
  g.Data2 = static_cast<unsigned short>(0x1000 + index);
  return g;
}

}  // namespace client_e2e
