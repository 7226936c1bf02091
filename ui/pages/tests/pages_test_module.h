#pragma once
// Identifiers of the second module library of the pages' engine tests:
// a module of two groups (class 3), the clock-test module (class 7) and a
// module of the confirmed family (class 8).
#include "ky_guid.h"

namespace pages_test {

inline constexpr GUID kSecondModule = guidLiteral("{6E11C0DE-0000-4000-8000-0000000000B2}");
inline constexpr GUID kFirstGroup = guidLiteral("{6E11C0DE-0001-4000-8000-0000000000B2}");
inline constexpr GUID kSecondGroup = guidLiteral("{6E11C0DE-0002-4000-8000-0000000000B2}");
inline constexpr GUID kChoice = guidLiteral("{6E11C0DE-1000-4000-8000-0000000000B2}");  // six values, default 0
inline constexpr GUID kLevel = guidLiteral("{6E11C0DE-1001-4000-8000-0000000000B2}");   // 0..2^32-1, default 3e9
// 64-bit numbers beyond the signed 32-bit (and, for Wide, the signed 64-bit) range.
inline constexpr GUID kWide = guidLiteral("{6E11C0DE-1002-4000-8000-0000000000B2}");  // UINT64 0..2^64-1
inline constexpr GUID kSignedWide = guidLiteral("{6E11C0DE-1003-4000-8000-0000000000B2}");  // INT64 -2^62..2^62
inline constexpr unsigned long long kWideDefault = 9223372036854775813ull;  // 2^63 + 5
inline constexpr long long kSignedWideDefault = -5000000000ll;
// A member of the confirmed family: only its first field is its own.
inline constexpr GUID kFamilyModule = guidLiteral("{12345678-0F74-4446-B08A-415B206BC0E4}");

}  // namespace pages_test
