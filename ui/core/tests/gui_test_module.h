#pragma once
// Identifiers of the module library the GUI core's engine tests load: one
// module (class 3) with one group of four properties: seconds, a listed
// value, an array of numbers and a text.
#include "ky_guid.h"

namespace gui_test {

inline constexpr GUID kModule = guidLiteral("{6E11C0DE-0000-4000-8000-0000000000A1}");
inline constexpr GUID kGroup = guidLiteral("{6E11C0DE-0001-4000-8000-0000000000A1}");
inline constexpr GUID kSeconds = guidLiteral("{6E11C0DE-1000-4000-8000-0000000000A1}");  // default 90
inline constexpr GUID kListed = guidLiteral("{6E11C0DE-1001-4000-8000-0000000000A1}");   // 0..2, default 1
inline constexpr GUID kArray = guidLiteral("{6E11C0DE-1002-4000-8000-0000000000A1}");    // default 10, 20, 30
inline constexpr GUID kText = guidLiteral("{6E11C0DE-1003-4000-8000-0000000000A1}");     // default "hello"
inline constexpr unsigned kModuleClass = 3;

}  // namespace gui_test
