#pragma once
// Identifiers and shared records of the callback-table test modules.
#include <cstdint>

#include "ky_types.h"

namespace cbmod {

inline constexpr GUID kAware = guidLiteral("{6A0DCB01-0000-4000-8000-0000000000C1}");
inline constexpr GUID kActiveOnly = guidLiteral("{6A0DCB02-0000-4000-8000-0000000000C2}");
inline constexpr GUID kGroup = guidLiteral("{6A0DCB10-0000-4000-8000-0000000000C0}");

// Properties in list order; all hold UINT32 values.
inline constexpr std::uint32_t kPropCount = 4;
inline constexpr std::uint32_t kValue = 0, kArray = 1, kReadOnly = 2, kVolatileArray = 3;
inline constexpr GUID kPropValue = guidLiteral("{6A0DCB20-0000-4000-8000-000000000001}");
inline constexpr GUID kPropArray = guidLiteral("{6A0DCB20-0000-4000-8000-000000000002}");
inline constexpr GUID kPropReadOnly = guidLiteral("{6A0DCB20-0000-4000-8000-000000000003}");
inline constexpr GUID kPropVolatileArray = guidLiteral("{6A0DCB20-0000-4000-8000-000000000004}");

inline constexpr std::uint32_t kConfigItem = 7;

// The power settings the modules subscribe to (power source, battery level).
inline constexpr GUID kSettingSource = guidLiteral("{5D3E9A59-E9D5-4B00-A6BD-FF34FF516548}");
inline constexpr GUID kSettingPercent = guidLiteral("{A7AD8041-B45A-4CAE-87A3-EECBB468A9E1}");

inline constexpr std::uint32_t defaultValue(std::uint32_t prop, std::uint32_t powerType) {
  return 10 * (prop + 1) + (powerType == KY_DC ? 1 : 0);
}
inline constexpr std::uint32_t defaultElement(std::uint32_t prop, std::uint32_t powerType, std::size_t index) {
  return 100 * (prop + 1) + 10 * static_cast<std::uint32_t>(index) + (powerType == KY_DC ? 1 : 0);
}

// What a module was told and answered, as cbmod_seen copies it out.
struct Seen {
  std::int32_t subscribePowerStatus = -100;
  std::int32_t subscribeSessionStatus = -100;
  std::int32_t constantPairStatus = -100;
  std::uint32_t constantFirst = 0, constantSecond = 0;
  std::uint32_t sourceCalls = 0, lastSource = 0;
  std::uint32_t percentCalls = 0, lastPercent = 0;
  std::uint32_t otherCalls = 0;
  std::uint32_t sessionCalls = 0, lastSessionEvent = 0, lastSessionId = 0;
  std::uint32_t postSetCalls = 0, preSetCalls = 0;
  _KYNotificationInfo lastPostSet{};
};

}  // namespace cbmod
