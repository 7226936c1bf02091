#pragma once
#include <cstdint>

namespace plat {
// A time-out argument meaning "wait without a limit".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
}  // namespace plat
