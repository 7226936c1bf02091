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
// A member of the confirmed family: only its first field is its own.
inline constexpr GUID kFamilyModule = guidLiteral("{12345678-0F74-4446-B08A-415B206BC0E4}");

}  // namespace pages_test
