#pragma once
// Reading the simulated power store in tests, beside what they change
// through the engine.
#include <cstdint>
#include <vector>

#include "ky_types.h"
#include "platform/power/power.h"

namespace tamrel::test {

// The GUIDs the store lists under `scheme` and `subgroup` with `access`.
inline std::vector<GUID> powerListed(const GUID* scheme, const GUID* subgroup, plat::power::Access access) {
  std::vector<GUID> out;
  for (std::uint32_t i = 0;; ++i) {
    GUID g{};
    std::uint32_t size = sizeof g;
    if (plat::power::enumerate(scheme, subgroup, access, i, reinterpret_cast<std::uint8_t*>(&g), &size) != 0) break;
    out.push_back(g);
  }
  return out;
}

// A setting's mains (KY_AC) or battery value index in `scheme`; 0xDEADBEEF
// when the store has none.
inline std::uint32_t powerIndex(const GUID& scheme, const GUID& sub, const GUID& setting, _KYPowerType pt) {
  std::uint32_t v = 0xDEADBEEF;
  if (pt == KY_AC)
    plat::power::readACValueIndex(&scheme, &sub, &setting, &v);
  else
    plat::power::readDCValueIndex(&scheme, &sub, &setting, &v);
  return v;
}

}  // namespace tamrel::test
