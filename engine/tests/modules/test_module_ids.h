#pragma once
// Identifiers of the test modules, shared by the modules and the tests.
#include "ky_types.h"

namespace testmod {

inline constexpr GUID kGood = guidLiteral("{6A0D0001-0000-4000-8000-000000000001}");
inline constexpr GUID kFailingInit = guidLiteral("{6A0D0002-0000-4000-8000-000000000002}");
inline constexpr GUID kSecondOfFailing = guidLiteral("{6A0D0003-0000-4000-8000-000000000003}");
inline constexpr GUID kHidden = guidLiteral("{6A0D0004-0000-4000-8000-000000000004}");
inline constexpr GUID kVisibleSibling = guidLiteral("{6A0D0009-0000-4000-8000-000000000009}");
inline constexpr GUID kAllProfiles = guidLiteral("{6A0D0005-0000-4000-8000-000000000005}");
inline constexpr GUID kOwnValues = guidLiteral("{6A0D0006-0000-4000-8000-000000000006}");
inline constexpr GUID kMissingExport = guidLiteral("{6A0D0007-0000-4000-8000-000000000007}");
inline constexpr GUID kContainerFails = guidLiteral("{6A0D0008-0000-4000-8000-000000000008}");

inline constexpr GUID kGroupA = guidLiteral("{6A0D1000-0000-4000-8000-0000000000A0}");
inline constexpr GUID kGroupB = guidLiteral("{6A0D1000-0000-4000-8000-0000000000B0}");

// Properties of group A, in the order the modules list them.
inline constexpr GUID kPropU32 = guidLiteral("{6A0D2000-0000-4000-8000-000000000001}");
inline constexpr GUID kPropI32 = guidLiteral("{6A0D2000-0000-4000-8000-000000000002}");
inline constexpr GUID kPropU64 = guidLiteral("{6A0D2000-0000-4000-8000-000000000003}");
inline constexpr GUID kPropI64 = guidLiteral("{6A0D2000-0000-4000-8000-000000000004}");
inline constexpr GUID kPropStr = guidLiteral("{6A0D2000-0000-4000-8000-000000000005}");
inline constexpr GUID kPropArr = guidLiteral("{6A0D2000-0000-4000-8000-000000000006}");
inline constexpr GUID kPropStrArr = guidLiteral("{6A0D2000-0000-4000-8000-000000000007}");
inline constexpr GUID kPropReadOnly = guidLiteral("{6A0D2000-0000-4000-8000-000000000008}");
inline constexpr GUID kPropVolatile = guidLiteral("{6A0D2000-0000-4000-8000-000000000009}");
inline constexpr GUID kPropNoApply = guidLiteral("{6A0D2000-0000-4000-8000-00000000000A}");
// The one property of group B (a group that is never applied).
inline constexpr GUID kPropB = guidLiteral("{6A0D2000-0000-4000-8000-00000000000B}");

// Elements of the array property a module holds before anything is applied.
inline constexpr unsigned kLiveArrayCount = 5;

}  // namespace testmod
