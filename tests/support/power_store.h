#pragma once
// Reading the simulated power store in tests, beside what they change
// through the engine.
#include <cstdint>
#include <vector>

#include "ky_types.h"
#include "platform/power/power.h"

namespace tamrel::test {

// The store's subgroups and settings the tests name.
namespace power_ids {
inline constexpr GUID kDisplay = guidLiteral("{7516B95F-F776-4464-8C53-06167F40CC99}");
inline constexpr GUID kDisplayOff = guidLiteral("{3C0BC021-C8A8-4E07-A973-6B14CBCB2B7E}");
inline constexpr GUID kBrightness = guidLiteral("{ADED5E82-B909-4619-9949-F5D71DAC0BCB}");
inline constexpr GUID kButtons = guidLiteral("{4F971E89-EEBD-4455-A8DE-9E59040E7347}");
inline constexpr GUID kLidAction = guidLiteral("{5CA83367-6E45-459F-A27B-476B1D01C936}");
inline constexpr GUID kSleep = guidLiteral("{238C9FA8-0AAD-41ED-83F4-97BE242C8F20}");
inline constexpr GUID kSleepAfter = guidLiteral("{29F6C1DB-86DA-48C5-9FDB-F2B67B1F44DA}");
}  // namespace power_ids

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
