#include "modules/devicecontrol/hal/cpu_model.h"

std::int32_t ClassifyCpuModel(CPUID& cpuid) {
  std::uint32_t regs[4] = {};
  cpuid.Query(1, regs, false);
  const std::uint32_t extendedModel = (regs[0] >> 16) & 0xF;
  const std::uint32_t model = extendedModel * 16 + ((regs[0] >> 4) & 0xF);
  switch (GetCpuFamily(cpuid)) {
    case CPUFeatures::Family0F:
      switch (extendedModel) {
        case 0: return 0;
        case 1: return 3;
        case 2: case 3: return 4;
        case 4: case 5: case 12: return 5;
        case 6: case 7: case 8: return 6;
        default: return -1;
      }
    case CPUFeatures::Family10:
      switch (model) {
        case 0: case 1: return 0;
        case 2: case 3: return 1;
        case 4: case 5: case 6: return 2;
        case 8: case 9: return 3;
        default: return -1;
      }
    case CPUFeatures::Family11:
      switch (model) {
        case 0: case 2: return 0;
        case 1: case 3: case 4: return 1;
        default: return -1;
      }
    default:
      return -1;
  }
}
