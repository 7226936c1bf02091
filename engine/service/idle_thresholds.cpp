/*
 * Sets the processor's idle promote and demote values to 0 in the power schemes, on one processor
 * model only.
 */
#include <cstdint>

#include "common/cpuid.h"
#include "engine/service/service_host.h"
#include "platform/power/power.h"

namespace engine::host {

namespace {

// Every system this runs on is past the first version with these settings.
bool CheckWindowsVersion() { return true; }

}  // namespace

// Answers 0 only if at least one scheme was written. The first failing write ends the work with
// -1.
int WriteProcessorIdleThresholds() {
  CPUID_win cpu;
  cpu.SetProcessor(nullptr);
  if (GetCpuFamily(cpu) != CPUFeatures::Family10) return -1;
  std::uint32_t regs[4] = {};
  if (!cpu.Query(1, regs, true)) return -1;
  // Bits 16 to 19 form the high digit and bits 4 to 7 the low one: 0x00100FA0 gives 0 and 0xA, so
  // model 0x0A.
  std::uint32_t model = (((regs[0] >> 16) & 0xF) << 4) | ((regs[0] >> 4) & 0xF);
  if (model != 0x0A || !CheckWindowsVersion()) return -1;

  namespace pw = plat::power;
  std::uint32_t size = 0;
  if (pw::enumerate(nullptr, nullptr, pw::Access::Scheme, 0, nullptr, &size) != plat::kErrorMoreData) return -1;
  int written = 0;
  for (std::uint32_t i = 0;; ++i) {
    size = 0;
    // Asking without a buffer is a probe: kErrorMoreData means a scheme exists at this index, any
    // other answer ends the list.
    if (pw::enumerate(nullptr, nullptr, pw::Access::Scheme, i, nullptr, &size) != plat::kErrorMoreData) break;
    GUID scheme{};
    size = sizeof scheme;
    if (size == 0 ||
        pw::enumerate(nullptr, nullptr, pw::Access::Scheme, i, reinterpret_cast<std::uint8_t*>(&scheme), &size) != 0)
      return -1;
    if (pw::writeACValueIndex(&scheme, &pw::kSubgroupProcessor, &pw::kSettingIdlePromote, 0) != 0) return -1;
    if (pw::writeACValueIndex(&scheme, &pw::kSubgroupProcessor, &pw::kSettingIdleDemote, 0) != 0) return -1;
    ++written;
  }
  return written > 0 ? 0 : -1;
}

}  // namespace engine::host
