#pragma once
#include <time.h>

#include <cstdint>
#include <type_traits>

namespace plat {
// A time-out argument meaning "wait without a limit".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

namespace timeout_detail {
template <typename R, typename A, typename B>
B secondArgument(R (*)(A, B));
}  // namespace timeout_detail

// The seconds-and-nanoseconds record the kernel's clock and wait calls take
// (the type of clock_gettime's second argument).
using TimeValue = std::remove_pointer_t<decltype(timeout_detail::secondArgument(&::clock_gettime))>;
}  // namespace plat
