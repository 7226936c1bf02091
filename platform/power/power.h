#pragma once
// Power management of the simulated machine: power schemes with their
// subgroups and settings (one store under the system root, shared by every
// process), the power status and battery, and change notifications across
// processes.
//
// Texts are UTF-16 with byte sizes, as the callers' buffers are sized:
// a read with a null buffer answers success and the size needed (terminator
// included) in *bufferSize; a buffer too small answers 234 (kErrorMoreData)
// with the size needed. Unknown schemes, subgroups, settings or possible
// values answer 2 (kErrorFileNotFound); bad arguments 87.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/ky_guid.h"
#include "platform/core/errors.h"

namespace plat::power {

// Built-in schemes of a fresh root.
inline constexpr GUID kSchemeBalanced = makeGuid(0x381B4222, 0xF694, 0x41F0, 0x96, 0x85, 0xFF, 0x5B, 0xB2, 0x60, 0xDF, 0x2E);
inline constexpr GUID kSchemeHighPerformance =
    makeGuid(0x8C5E7FDA, 0xE8BF, 0x4A96, 0x9A, 0x85, 0xA6, 0xE2, 0x3A, 0x8C, 0x63, 0x5C);
inline constexpr GUID kSchemePowerSaver = makeGuid(0xA1841308, 0x3541, 0x4FAB, 0xBC, 0x81, 0xF7, 0x15, 0x56, 0xF2, 0x0B, 0x4A);

// Notification settings (not part of any scheme).
inline constexpr GUID kActivePowerScheme = makeGuid(0x31F9F286, 0x5084, 0x42FE, 0xB7, 0x20, 0x2B, 0x02, 0x64, 0x99, 0x37, 0x63);
inline constexpr GUID kAcDcPowerSource = makeGuid(0x5D3E9A59, 0xE9D5, 0x4B00, 0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48);
inline constexpr GUID kBatteryPercentageRemaining =
    makeGuid(0xA7AD8041, 0xB45A, 0x4CAE, 0x87, 0xA3, 0xEE, 0xCB, 0xB4, 0x68, 0xA9, 0xE1);

// Processor power management and the two idle thresholds the engine writes.
inline constexpr GUID kSubgroupProcessor = makeGuid(0x54533251, 0x82BE, 0x4824, 0x96, 0xC1, 0x47, 0xB6, 0x0B, 0x74, 0x0D, 0x00);
inline constexpr GUID kSettingIdlePromote = makeGuid(0x7B224883, 0xB3CC, 0x4D79, 0x81, 0x9F, 0x83, 0x74, 0x15, 0x2C, 0xBE, 0x7C);
inline constexpr GUID kSettingIdleDemote = makeGuid(0x4B92D758, 0x5A24, 0x4851, 0xA4, 0x70, 0x81, 0x5D, 0x78, 0xAE, 0xE1, 0x19);

// What `enumerate` lists.
enum class Access : std::uint32_t {
  Scheme = 16,    // schemes of the store
  Subgroup = 17,  // subgroups of a scheme
  Setting = 18,   // settings of a subgroup
};

// ---- Schemes, subgroups, settings -------------------------------------

// The GUID at `index` of the list chosen by `access` (`scheme` for
// subgroups, `scheme` and `subgroup` for settings), 16 bytes. A null buffer
// answers 234 with the size 16; past the end answers 259 (kErrorNoMoreItems).
ErrorCode enumerate(const GUID* scheme, const GUID* subgroup, Access access, std::uint32_t index,
                    std::uint8_t* buffer, std::uint32_t* bufferSize);

// Name or description of a scheme (subgroup and setting null), of a
// subgroup (setting null) or of a setting. `scheme` may be null when a
// subgroup or setting is named.
ErrorCode readFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting,
                           std::uint8_t* buffer, std::uint32_t* bufferSize);
ErrorCode readDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting,
                          std::uint8_t* buffer, std::uint32_t* bufferSize);
// A scheme's name and description read together, as a listing needs them;
// 2 when the scheme is not there.
ErrorCode readSchemeTexts(const GUID& scheme, std::u16string* name, std::u16string* description);
// `bufferSize` in bytes, terminator included; the text ends at the first
// terminator or at the end of the buffer. An odd size answers 87.
ErrorCode writeFriendlyName(const GUID* scheme, const GUID* subgroup, const GUID* setting,
                            const std::uint8_t* buffer, std::uint32_t bufferSize);
ErrorCode writeDescription(const GUID* scheme, const GUID* subgroup, const GUID* setting,
                           const std::uint8_t* buffer, std::uint32_t bufferSize);

// A number that changes whenever a subgroup's or setting's name or
// description is written, by any process: callers that keep those texts
// read them again when it changes.
ErrorCode readCatalogRevision(std::uint64_t* revision);

// Units text of a setting ("%", "Seconds", ...; empty for listed values).
ErrorCode readValueUnitsSpecifier(const GUID* subgroup, const GUID* setting, std::uint8_t* buffer,
                                  std::uint32_t* bufferSize);
// Range of a setting without listed values; 2 for a setting with them.
ErrorCode readValueMin(const GUID* subgroup, const GUID* setting, std::uint32_t* value);
ErrorCode readValueMax(const GUID* subgroup, const GUID* setting, std::uint32_t* value);
ErrorCode readValueIncrement(const GUID* subgroup, const GUID* setting, std::uint32_t* value);

// Possible (listed) values of a setting, by index.
ErrorCode readPossibleFriendlyName(const GUID* subgroup, const GUID* setting, std::uint32_t index,
                                   std::uint8_t* buffer, std::uint32_t* bufferSize);
ErrorCode readPossibleDescription(const GUID* subgroup, const GUID* setting, std::uint32_t index,
                                  std::uint8_t* buffer, std::uint32_t* bufferSize);
// The value's data and registry type (4, a DWORD holding the index).
ErrorCode readPossibleValue(const GUID* subgroup, const GUID* setting, std::uint32_t* type, std::uint32_t index,
                            std::uint8_t* buffer, std::uint32_t* bufferSize);
// Number of listed values (0 for a ranged setting).
ErrorCode possibleValueCount(const GUID* subgroup, const GUID* setting, std::uint32_t* count);

// AC and DC value indexes and their defaults per scheme. A write outside the
// setting's range (or past its listed values) answers 87 and changes nothing.
// Writes to the active scheme take effect at the next setActiveScheme.
ErrorCode readACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index);
ErrorCode readDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index);
ErrorCode writeACValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index);
ErrorCode writeDCValueIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index);
ErrorCode readACDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index);
ErrorCode readDCDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t* index);
ErrorCode writeACDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index);
ErrorCode writeDCDefaultIndex(const GUID* scheme, const GUID* subgroup, const GUID* setting, std::uint32_t index);

// Copies `source` with its names and values. A null *destination lets the
// store choose a GUID, returned in *destination; an existing destination
// answers 183 (kErrorAlreadyExists).
ErrorCode duplicateScheme(const GUID& source, GUID* destination);
// The active scheme cannot be deleted (5, kErrorAccessDenied).
ErrorCode deleteScheme(const GUID& scheme);

// One AC and DC value index of a setting.
struct SchemeValue {
  GUID subgroup{};
  GUID setting{};
  std::uint32_t ac = 0;
  std::uint32_t dc = 0;
};
// Makes `target` a copy of `source`'s values with the given name and
// description, then writes `values` into it, all in one step: a crash leaves
// the old scheme or the new one, never none and never a third. `target` may
// be missing (it is created) or active (the changes take effect at the next
// setActiveScheme); it keeps its place in the enumeration. A value that
// cannot be written is skipped and its position added to *refused
// (optional); a missing source answers 2 and changes nothing.
ErrorCode replaceScheme(const GUID& target, const GUID& source, std::u16string_view name,
                        std::u16string_view description, const std::vector<SchemeValue>& values,
                        std::vector<std::size_t>* refused = nullptr);
ErrorCode getActiveScheme(GUID* scheme);
// Activates (or re-applies) a scheme and notifies every subscriber.
ErrorCode setActiveScheme(const GUID& scheme);

// Conveniences over the calls above.
std::vector<GUID> listSchemes();
std::optional<std::u16string> schemeName(const GUID& scheme);
std::optional<std::u16string> schemeDescription(const GUID& scheme);

// ---- Power status ------------------------------------------------------

// As the status call reports it.
#pragma pack(push, 4)
struct SystemPowerStatus {
  std::uint8_t ACLineStatus;         // 0 offline, 1 online, 255 unknown
  std::uint8_t BatteryFlag;          // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
  std::uint8_t BatteryLifePercent;   // 0..100, 255 unknown
  std::uint8_t SystemStatusFlag;     // 0
  std::uint32_t BatteryLifeTime;     // seconds left, 0xFFFFFFFF unknown (on AC)
  std::uint32_t BatteryFullLifeTime; // seconds on a full battery, 0xFFFFFFFF unknown
};
struct SystemBatteryState {
  std::uint8_t AcOnLine;
  std::uint8_t BatteryPresent;
  std::uint8_t Charging;
  std::uint8_t Discharging;
  std::uint32_t MaxCapacity;        // mWh
  std::uint32_t RemainingCapacity;  // mWh
  std::int32_t Rate;                // mW, negative while discharging
  std::uint32_t EstimatedTime;      // seconds, 0xFFFFFFFF unknown
};
#pragma pack(pop)
static_assert(sizeof(SystemPowerStatus) == 12);
static_assert(sizeof(SystemBatteryState) == 20);

// Power source as the AC/DC setting reports it.
enum class PowerSource : std::uint32_t { Ac = 0, Dc = 1, Hot = 2 };

enum class PlatformRole : std::uint32_t { Unspecified = 0, Desktop = 1, Mobile = 2 };

// Where status and battery come from.
enum class SupplyMode { Auto, Simulated, Real };

ErrorCode getSystemPowerStatus(SystemPowerStatus* status);
ErrorCode getSystemBatteryState(SystemBatteryState* state);
PlatformRole determinePlatformRole();
PowerSource currentPowerSource();

// Auto (the default): the real supply folder when it holds a Mains or
// Battery supply, else the simulated state. TAMREL_POWER_SUPPLY
// ("simulated"/"real") overrides the root's choice; TAMREL_POWER_SUPPLY_DIR
// replaces /sys/class/power_supply.
ErrorCode setSupplyMode(SupplyMode mode);
SupplyMode supplyMode();
// True when status and battery come from the simulated state now.
bool usingSimulatedSupply();

// Simulated state; each change switches the root to the simulated supply
// and notifies subscribers when something changed.
ErrorCode setSimulatedPowerSource(PowerSource source);
// 0..100 (a battery becomes present); 87 otherwise.
ErrorCode setSimulatedBatteryPercent(std::uint32_t percent);
// Broadcast a suspend, or a resume (automatic, then suspend-resume).
ErrorCode signalSuspend();
ErrorCode signalResume();

// ---- Notifications -----------------------------------------------------

inline constexpr std::uint32_t kPbtApmSuspend = 4;
inline constexpr std::uint32_t kPbtApmResumeSuspend = 7;
inline constexpr std::uint32_t kPbtApmPowerStatusChange = 10;
inline constexpr std::uint32_t kPbtApmResumeAutomatic = 18;
inline constexpr std::uint32_t kPbtPowerSettingChange = 0x8013;

#pragma pack(push, 4)
struct PowerBroadcastSetting {
  GUID PowerSetting;
  std::uint32_t DataLength;
  std::uint8_t Data[16];  // a GUID for the active scheme, else a DWORD
};
#pragma pack(pop)
static_assert(sizeof(PowerBroadcastSetting) == 36);

// `setting` is non-null only for kPbtPowerSettingChange and valid only
// during the call.
using PowerEventHandler = std::function<void(std::uint32_t eventType, const PowerBroadcastSetting* setting)>;

// One subscriber. Suspend, resume and power-status events are always
// delivered; setting changes only for registered settings. Calls come on the
// subscriber's own thread, one at a time, in the order of the changes. The
// handler must not destroy its own subscriber.
class PowerSubscriber {
 public:
  explicit PowerSubscriber(PowerEventHandler handler);
  ~PowerSubscriber();
  PowerSubscriber(const PowerSubscriber&) = delete;
  PowerSubscriber& operator=(const PowerSubscriber&) = delete;

  // Starts listening; needed before registering settings.
  ErrorCode start();
  // Registers a setting (active scheme, power source, battery percentage or
  // any catalog setting); its current value is delivered at once.
  ErrorCode registerSetting(const GUID& setting);
  ErrorCode unregisterSetting(const GUID& setting);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The store's database file under the system root.
std::string storePathForDiagnosis();

}  // namespace plat::power
