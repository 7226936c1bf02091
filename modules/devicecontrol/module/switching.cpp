#include "modules/devicecontrol/module/switching.h"

#include <cstring>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/core/text.h"
#include "platform/service/process.h"

namespace veldra {
namespace {

// Serialises starts of the device-switch program; lives as long as the
// library, so a call can never meet a deleted lock.
std::mutex gSwitchLock;

constexpr std::size_t kMaxCommandChars = 511;

}  // namespace

std::uint8_t driverRequest(plat::hw::DeviceFunctionDriver& driver, std::uint32_t code, std::uint32_t index) {
  std::uint8_t in[4];
  std::memcpy(in, &index, 4);
  std::uint8_t out[4] = {0, 0, 0, 0};
  // Any failure is a failure: there is no "error 0" that could pass as success.
  if (driver.control(code, in, out) != plat::kErrorSuccess) return 0xFF;
  std::uint32_t answer = 0;
  std::memcpy(&answer, out, 4);
  return static_cast<std::uint8_t>(answer & 0xFF);
}

std::uint32_t switchDeviceFunction(plat::hw::DeviceFunctionDriver& driver, std::uint32_t index, bool on,
                                   std::uint8_t& stateByte, const PollPolicy& policy) {
  const std::uint8_t before = stateByte;
  const std::uint8_t answer = driverRequest(driver, on ? plat::hw::kIoctlDfOn : plat::hw::kIoctlDfOff, index);
  stateByte = answer;
  if (answer == 0xFF) {
    stateByte = before;
    return 1;
  }
  for (int i = 0; i < policy.polls; ++i) {
    const std::uint8_t state = driverRequest(driver, plat::hw::kIoctlDfState, index);
    // A failed poll reads 0xFF; its bit 0 confirms nothing.
    if (state != 0xFF && ((state & 1u) != 0) == on) return 0;
    std::this_thread::sleep_for(policy.wait);
  }
  stateByte = before;
  return 1;
}

std::uint32_t startDeviceSwitch(const std::filesystem::path& program, std::u16string_view deviceId, bool on,
                                const std::function<void(const std::u16string&)>& log) {
  using Clock = std::chrono::steady_clock;
  const std::string id = plat::toUtf8(deviceId);
  const std::string argText = id + (on ? " ON" : " OFF");
  const auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count() / 1000.0;
  };
  std::ostringstream text;
  const auto total = Clock::now();
  std::lock_guard<std::mutex> lock(gSwitchLock);
  // An identifier is one argument of its own, never text for a shell; an
  // empty one or one that does not fit the command line names no device.
  const bool usable = !deviceId.empty() && program.string().size() + 3 + argText.size() <= kMaxCommandChars &&
                      deviceId.find(u'\0') == std::u16string_view::npos;
  bool started = false;
  for (int attempt = 0; attempt < 3 && usable && !started; ++attempt) {
    const auto t = Clock::now();
    pid_t pid = 0;
    plat::SpawnOptions options;
    options.detached = true;  // nobody waits for it
    started = plat::spawnProcess(program, {id, on ? "ON" : "OFF"}, options, &pid) == plat::kErrorSuccess;
    text << "Brisell [ " << attempt << " ] " << std::setw(8) << seconds(t) << "s\n";
  }
  text << "DriverShutdownTotal [ " << argText << " ] " << std::setw(8) << seconds(total) << "s";
  if (log) log(plat::toUtf16(text.str()));
  return started ? 0 : 1;
}

std::uint32_t pnpDeviceEnabled(std::u16string_view deviceId) {
  // An exact match: an empty or partial name would otherwise match any identifier.
  if (deviceId.empty()) return 0;
  for (const auto& d : plat::hw::listDevices(false)) {
    if (d.enumerator.empty() || d.enumerator == u"ROOT" || d.enumerator == u"SW") continue;
    if (d.pdoName.empty() || d.pdoName != deviceId || d.description.empty()) continue;
    return (d.configFlags & plat::hw::kConfigFlagDisabled) ? 0 : 1;
  }
  return 0;
}

}  // namespace veldra
