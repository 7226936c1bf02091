#pragma once
// Devices of the machine as the device-control module sees them: the device
// tree (every device node with its registry properties, parents before
// children, in enumeration order) and the device-function driver, the
// kernel driver that switches device functions on and off.
//
// Both are simulated per system root (root/hw/devices/): Linux offers no
// device-function driver and no setup classes, so a fresh root has an empty
// tree and no driver, and tests or the tool set the state they need.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "include/ky_guid.h"
#include "platform/core/errors.h"

namespace plat::hw {

// Bit 0 of a device's configuration flags: the device is disabled.
inline constexpr std::uint32_t kConfigFlagDisabled = 0x1u;

// One device node. An empty text is a property that cannot be read; a
// missing bus number or address likewise.
struct DeviceNode {
  std::u16string instanceId;  // unique key of the node
  std::u16string parentId;    // empty: a child of the tree's root
  bool present = true;
  std::u16string enumerator;
  std::u16string description;
  std::u16string friendlyName;
  std::u16string pdoName;  // physical device object name
  GUID classGuid{};        // setup class
  std::optional<std::uint32_t> busNumber;
  std::optional<std::uint32_t> address;
  std::vector<std::u16string> hardwareIds;
  std::uint32_t configFlags = 0;
};

// Every node in enumeration order; only the present ones when asked.
std::vector<DeviceNode> listDevices(bool presentOnly);
std::optional<DeviceNode> findDevice(std::u16string_view instanceId);
// The children of a node in enumeration order (present or not).
std::vector<DeviceNode> childrenOf(std::u16string_view instanceId);

// Replaces the simulated tree. Texts must not hold tabs, line breaks or ';'
// (in hardware ids); instance ids must be unique and not empty (87).
ErrorCode setSimulatedDevices(const std::vector<DeviceNode>& devices);
// Sets the flags of every node whose pdoName equals `pdoName`; 2 when none.
ErrorCode setSimulatedConfigFlagsByPdo(std::u16string_view pdoName, std::uint32_t flags);
// Clears (enabled) or sets (disabled) kConfigFlagDisabled of every node
// whose pdoName equals `pdoName`, keeping its other flags; 2 when none.
ErrorCode setSimulatedDeviceEnabledByPdo(std::u16string_view pdoName, bool enabled);
ErrorCode removeSimulatedDevice(std::u16string_view instanceId);

// ---------------------------------------------------------------------------
// The device-function driver.

// {73308C4E-4FE1-41C8-83F0-48C9EEC119D6}: its device interface class.
GUID deviceFunctionInterfaceClass();

inline constexpr std::uint32_t kIoctlDfInfoSize = 0xFFF04000u;
inline constexpr std::uint32_t kIoctlDfInfo = 0xFFF04004u;
inline constexpr std::uint32_t kIoctlDfTableSize = 0xFFF04008u;
inline constexpr std::uint32_t kIoctlDfTable = 0xFFF0400Cu;
inline constexpr std::uint32_t kIoctlDfOn = 0xFFF04010u;
inline constexpr std::uint32_t kIoctlDfOff = 0xFFF04014u;
inline constexpr std::uint32_t kIoctlDfState = 0xFFF04018u;

class DeviceFunctionDriver {
 public:
  // The first present interface of the class; null with *error set (259)
  // when there is none.
  static std::unique_ptr<DeviceFunctionDriver> open(ErrorCode* error);

  // One buffered request. The size requests and on/off/state take a 4-byte
  // output (on/off/state a 4-byte input: the device table index); the
  // information and table requests fill `out` and fail with 234 when it is
  // too small. *returned (optional) is the output length on success.
  ErrorCode control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    std::uint32_t* returned = nullptr);

 private:
  DeviceFunctionDriver() = default;
};

// The simulated driver's whole state.
struct SimulatedDeviceFunctionDriver {
  std::vector<std::uint8_t> info;         // the information block
  std::vector<std::uint8_t> table;        // the device-function table, as sent
  std::vector<std::uint8_t> states;       // state byte per device function index
  bool stuck = false;                     // on/off answer, but the state never changes
  std::vector<std::uint32_t> failing;     // request codes that fail (31)
  std::vector<std::string> switchLog;     // "on N" / "off N", one per on or off request
};

std::optional<SimulatedDeviceFunctionDriver> simulatedDeviceFunctionDriver();
ErrorCode setSimulatedDeviceFunctionDriver(const SimulatedDeviceFunctionDriver& driver);
ErrorCode removeSimulatedDeviceFunctionDriver();

}  // namespace plat::hw
