#pragma once
// Internal: shared by the power store, status and notification files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "include/ky_guid.h"
#include "platform/power/event_channel.h"
#include "platform/power/power.h"
#include "platform/power/store_db.h"

namespace plat::power_detail {

inline const std::string kPowerTopic = "power-events";

std::filesystem::path powerDir();  // root/power (db and lock)
std::filesystem::path powerDbPath();

// Makes sure the store exists and is seeded from the catalog; answers the
// error that kept it from being made.
ErrorCode ensureStore();
ErrorCode ensureStore(const std::filesystem::path& systemRootFolder);  // a root found already

// A write transaction of the power store (see store_cache.h): every write
// goes through it, with the store lock held.
ErrorCode inStoreTransaction(Db& db, const std::function<ErrorCode()>& body);

std::optional<std::string> metaGet(Db& db, const std::string& key);
bool metaSet(Db& db, const std::string& key, const std::string& value);

// Simulated supply state kept in the store.
struct SimState {
  bool acOnline = true;
  bool hot = false;
  bool batteryPresent = false;
  std::uint32_t percent = 100;
};
SimState readSim(Db& db);

// The supply in use now (simulated or read from the supply folder).
struct Supply {
  bool acOnline = true;
  bool hot = false;
  bool batteryPresent = false;
  bool charging = false;
  std::uint32_t percent = 255;  // 255 unknown
  std::uint32_t secondsLeft = 0xFFFFFFFF;
  std::uint32_t fullSeconds = 0xFFFFFFFF;
  std::uint32_t maxCapacity = 0;
  std::uint32_t remainingCapacity = 0;
  std::int32_t rate = 0;
};
Supply currentSupply(Db& db);
// The real supply folder's state; nullopt when it holds no Mains or Battery.
std::optional<Supply> readRealSupply();
bool simulatedInUse(Db& db);
power::PowerSource sourceOf(const Supply& s);

ChannelMessage settingMessage(const GUID& setting, std::uint32_t value);
ChannelMessage settingMessage(const GUID& setting, const GUID& value);
ChannelMessage eventMessage(std::uint32_t eventType);

// Recomputes the values in effect (active scheme, current source), records
// them and broadcasts the settings whose value changed. Caller holds the
// store lock and has committed its own change.
void broadcastAppliedChanges(Db& db);
// The value in effect now for a catalog setting.
std::optional<std::uint32_t> effectiveValue(Db& db, const GUID& setting);

std::string guidKey(const GUID& g);

}  // namespace plat::power_detail
