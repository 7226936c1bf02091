#pragma once
#include <cstdint>

#include "common/cpuid.h"

// The processor's model class within its family (families 0Fh, 10h, 11h);
// -1 when the family or model is not listed. CPUID runs on the accessor's
// own processor.
std::int32_t ClassifyCpuModel(CPUID& cpuid);
