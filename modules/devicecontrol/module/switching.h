#pragma once
// Switching devices on and off and reading their state: device functions
// through the device-function driver, Plug and Play devices through the
// outside device-switch program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/hw/devices.h"

namespace veldra {

// A request's answer; 0xFF when the request failed.
std::uint8_t driverRequest(plat::hw::DeviceFunctionDriver& driver, std::uint32_t code, std::uint32_t index);

struct PollPolicy {
  int polls = 10;
  std::chrono::milliseconds wait{500};
};

// Switches device function `index`; `stateByte` keeps the answer of the on
// or off request, or its old value when the switch failed. 0 or 1.
std::uint32_t switchDeviceFunction(plat::hw::DeviceFunctionDriver& driver, std::uint32_t index, bool on,
                                   std::uint8_t& stateByte, const PollPolicy& policy = {});

// Starts the device-switch program for a Plug and Play device without
// waiting for it; 0 when started, 1 when every attempt failed. `log`
// receives the text of the attempts.
std::uint32_t startDeviceSwitch(const std::filesystem::path& program, std::u16string_view deviceId, bool on,
                                const std::function<void(const std::u16string&)>& log);

// 1 when the device with this physical device object name is enabled,
// 0 when it is disabled or not found.
std::uint32_t pnpDeviceEnabled(std::u16string_view deviceId);

}  // namespace veldra
