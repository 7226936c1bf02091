// Power status and battery: the real supply folder when it describes a
// Mains or Battery supply (and the root does not ask for the simulated
// state), else the simulated state kept in the power store.
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/power/power_internal.h"

namespace plat::power_detail {

namespace {
namespace fs = std::filesystem;

// Simulated battery: 45 Wh drained at 15 W, three hours when full.
constexpr std::uint32_t kSimMaxCapacity = 45000;
constexpr std::int32_t kSimRate = 15000;
constexpr std::uint32_t kSimFullSeconds = 10800;

fs::path supplyFolder() {
  // A variable set to an empty text counts as unset.
  if (const char* v = std::getenv("TAMREL_POWER_SUPPLY_DIR"); v && *v) return v;
  return "/sys/class/power_supply";
}

// Gives the first line without trailing blanks. A missing or empty file gives nullopt, while a
// file holding just a newline gives an empty string.
std::optional<std::string> readLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  if (!in || !std::getline(in, s)) return std::nullopt;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<long long> readNumber(const fs::path& p) {
  auto s = readLine(p);
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  // Reads the leading number and ignores what follows: "55 x" gives 55, "x" gives nullopt.
  long long v = std::strtoll(s->c_str(), &end, 10);
  if (end == s->c_str()) return std::nullopt;
  return v;
}

// Unknown text falls back to Auto, whether it comes from the environment or the store.
power::SupplyMode modeFrom(const std::string& s) {
  if (s == "simulated") return power::SupplyMode::Simulated;
  if (s == "real") return power::SupplyMode::Real;
  return power::SupplyMode::Auto;
}

power::SupplyMode effectiveMode(Db& db) {
  if (const char* v = std::getenv("TAMREL_POWER_SUPPLY"); v && *v) return modeFrom(v);
  return modeFrom(metaGet(db, "supply_mode").value_or("auto"));
}

Supply fromSim(const SimState& sim) {
  Supply s;
  s.acOnline = sim.acOnline;
  // Hot has a meaning only off AC, so a leftover flag is masked while AC is online.
  s.hot = !sim.acOnline && sim.hot;
  s.batteryPresent = sim.batteryPresent;
  if (sim.batteryPresent) {
    s.percent = sim.percent;
    s.charging = sim.acOnline && sim.percent < 100;
    s.maxCapacity = kSimMaxCapacity;
    // Dividing first is exact here, 450 mWh per percent: 40 percent gives 18000 mWh. The time left
    // below works the same way with 108 s per percent, giving 4320 s.
    s.remainingCapacity = kSimMaxCapacity / 100 * sim.percent;
    s.fullSeconds = kSimFullSeconds;
    if (!sim.acOnline) {
      // Negative while draining. On AC the rate is positive below 100 percent and stays 0 when
      // full.
      s.rate = -kSimRate;
      s.secondsLeft = kSimFullSeconds / 100 * sim.percent;
    } else if (s.charging) {
      s.rate = kSimRate;
    }
  }
  return s;
}

// The bits add up: 3 percent gives 2 + 4 = 6, or 14 while charging. From 33 to 65 percent no level
// bit is set, so the result is 0 or 8.
std::uint8_t batteryFlag(const Supply& s) {
  if (!s.batteryPresent) return 128;
  if (s.percent > 100) return 255;
  std::uint8_t f = 0;
  if (s.percent >= 66) f |= 1;
  if (s.percent < 33) f |= 2;
  if (s.percent < 5) f |= 4;
  if (s.charging) f |= 8;
  return f;
}

// Also stores the supply mode as simulated, so the new state is the one in use unless the
// environment overrides it. Runs inside the caller's transaction, which keeps the keys together.
bool writeSim(Db& db, const SimState& sim) {
  return metaSet(db, "sim_ac", sim.acOnline ? "1" : "0") && metaSet(db, "sim_hot", sim.hot ? "1" : "0") &&
         metaSet(db, "sim_battery", sim.batteryPresent ? "1" : "0") &&
         metaSet(db, "sim_percent", std::to_string(sim.percent)) && metaSet(db, "supply_mode", "simulated");
}

// Opens the store, applies `change` to the simulated state under the store
// lock and broadcasts what became different.
ErrorCode changeSim(const std::function<ErrorCode(SimState&)>& change) {
  if (ErrorCode rc = ensureStore()) return rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  Db& db = threadConnection(powerDbPath());
  if (!db.ok()) return kErrorStoreUnreadable;
  // Taken before the write and from whichever supply is in use, so a switch from the real supply
  // to the simulated one also shows up as a difference.
  Supply before = currentSupply(db);
  // An error from the change or from a write is returned before anything is broadcast.
  ErrorCode rc = inStoreTransaction(db, [&]() -> ErrorCode {
    SimState sim = readSim(db);
    if (ErrorCode e = change(sim)) return e;
    return writeSim(db, sim) ? kErrorSuccess : kErrorStoreBusy;
  });
  if (rc) return rc;
  Supply after = currentSupply(db);
  bool sourceChanged = sourceOf(before) != sourceOf(after);
  // A battery that has just appeared counts as a change even at the same percentage; without a
  // battery there is no percentage to report.
  bool percentChanged = after.batteryPresent && (!before.batteryPresent || before.percent != after.percent);
  if (sourceChanged)
    broadcast(kPowerTopic, settingMessage(power::kAcDcPowerSource, static_cast<std::uint32_t>(sourceOf(after))));
  if (percentChanged) broadcast(kPowerTopic, settingMessage(power::kBatteryPercentageRemaining, after.percent));
  if (sourceChanged || percentChanged || before.acOnline != after.acOnline)
    broadcast(kPowerTopic, eventMessage(power::kPbtApmPowerStatusChange));
  // Runs after the transaction, as broadcastAppliedChanges needs, and still under the store lock,
  // so another writer's messages cannot come in between. A change of percentage alone skips it.
  if (sourceChanged) broadcastAppliedChanges(db);
  return kErrorSuccess;
}

ErrorCode broadcastEvents(std::initializer_list<std::uint32_t> events) {
  if (ErrorCode rc = ensureStore()) return rc;
  // Held across the whole list, so that a pair such as the two resume events is not split by
  // another sender holding the lock.
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  for (std::uint32_t e : events) broadcast(kPowerTopic, eventMessage(e));
  return kErrorSuccess;
}
}  // namespace

// Keys not yet written give the starting state: on AC, not hot, no battery, 100 percent.
SimState readSim(Db& db) {
  SimState s;
  s.acOnline = metaGet(db, "sim_ac").value_or("1") != "0";
  s.hot = metaGet(db, "sim_hot").value_or("0") == "1";
  s.batteryPresent = metaGet(db, "sim_battery").value_or("0") == "1";
  auto p = metaGet(db, "sim_percent");
  s.percent = p ? static_cast<std::uint32_t>(std::strtoul(p->c_str(), nullptr, 10)) : 100;
  // Keeps later sums in range whatever number the store holds.
  if (s.percent > 100) s.percent = 100;
  return s;
}

// Merges the folder's entries into one Supply. Each Mains entry counts, but only the first usable
// Battery does. Charging, AC state and the sign of the rate are settled after the loop, because
// entries come in no fixed order.
std::optional<Supply> readRealSupply() {
  std::error_code ec;
  fs::directory_iterator it(supplyFolder(), ec);
  if (ec) return std::nullopt;
  bool haveMains = false, mainsOnline = false, haveBattery = false;
  Supply s;
  std::optional<std::string> batteryStatus;
  for (const auto& entry : it) {
    const fs::path& d = entry.path();
    auto type = readLine(d / "type");
    if (!type) continue;
    if (*type == "Mains") {
      haveMains = true;
      // One online Mains entry is enough; an unreadable online file counts as offline.
      mainsOnline |= readNumber(d / "online").value_or(0) != 0;
    } else if (*type == "Battery" && !haveBattery) {
      // Batteries of mice and keyboards report the scope "Device".
      if (readLine(d / "scope").value_or("") == "Device") continue;
      // A battery without a present file is taken as present.
      if (readNumber(d / "present").value_or(1) == 0) continue;
      haveBattery = true;
      s.batteryPresent = true;
      batteryStatus = readLine(d / "status");
      // Outside 0..100 or unreadable, percent stays 255, the mark that the energy figures below
      // may fill it in.
      if (auto c = readNumber(d / "capacity"); c && *c >= 0 && *c <= 100) s.percent = static_cast<std::uint32_t>(*c);
      auto full = readNumber(d / "energy_full");
      auto now = readNumber(d / "energy_now");
      auto power = readNumber(d / "power_now");
      if (full && now && *full > 0) {
        s.maxCapacity = static_cast<std::uint32_t>(*full / 1000);  // uWh -> mWh
        s.remainingCapacity = static_cast<std::uint32_t>(*now / 1000);
        // With 20000000 of 50000000 uWh left, this gives 40.
        if (s.percent == 255) s.percent = static_cast<std::uint32_t>(*now * 100 / *full);
        if (power && *power > 0) {
          s.rate = static_cast<std::int32_t>(*power / 1000);
          // uWh times 3600 over uW gives seconds: 50000000 uWh at 10000000 uW is 18000 s. The
          // check for power above 0 also keeps the division valid.
          s.fullSeconds = static_cast<std::uint32_t>(*full * 3600 / *power);
          if (batteryStatus == "Discharging") s.secondsLeft = static_cast<std::uint32_t>(*now * 3600 / *power);
        }
      }
    }
  }
  // Nullopt lets callers fall back to the simulated state.
  if (!haveMains && !haveBattery) return std::nullopt;
  s.charging = batteryStatus == "Charging";
  // Without a Mains entry the battery's status decides, and anything but "Discharging", even a
  // missing status, counts as on AC.
  s.acOnline = haveMains ? mainsOnline : batteryStatus != "Discharging";
  if (batteryStatus == "Discharging" && s.rate > 0) s.rate = -s.rate;
  // Time left has no meaning on AC, so a value computed from a battery reporting "Discharging" is
  // withdrawn.
  if (s.acOnline) s.secondsLeft = 0xFFFFFFFF;
  return s;
}

bool simulatedInUse(Db& db) {
  switch (effectiveMode(db)) {
    case power::SupplyMode::Simulated:
      return true;
    case power::SupplyMode::Real:
    case power::SupplyMode::Auto:
      // Real mode falls back like Auto: when the folder describes no supply, the simulated state
      // is used. currentSupply follows the same rule, and the two must stay in step.
      return !readRealSupply().has_value();
  }
  return true;
}

Supply currentSupply(Db& db) {
  if (effectiveMode(db) != power::SupplyMode::Simulated)
    if (auto real = readRealSupply()) return *real;
  return fromSim(readSim(db));
}

power::PowerSource sourceOf(const Supply& s) {
  if (s.acOnline) return power::PowerSource::Ac;
  return s.hot ? power::PowerSource::Hot : power::PowerSource::Dc;
}

}  // namespace plat::power_detail

namespace plat::power {

using namespace power_detail;

namespace {
// Reads without taking the store lock. Callers choose their own answer to nullopt: the status
// calls report not ready, the role is Unspecified and the source is Ac.
std::optional<Supply> supplyNow() {
  if (ensureStore()) return std::nullopt;
  Db& db = threadConnection(powerDbPath());
  if (!db.ok()) return std::nullopt;
  return currentSupply(db);
}
}  // namespace

ErrorCode getSystemPowerStatus(SystemPowerStatus* status) {
  if (!status) return kErrorInvalidParameter;
  auto s = supplyNow();
  if (!s) return kErrorNotReady;
  status->ACLineStatus = s->acOnline ? 1 : 0;
  status->BatteryFlag = batteryFlag(*s);
  // The range check comes before the cast, and an unknown percentage is reported as 255.
  status->BatteryLifePercent = s->batteryPresent && s->percent <= 100 ? static_cast<std::uint8_t>(s->percent) : 255;
  status->SystemStatusFlag = 0;
  status->BatteryLifeTime = s->secondsLeft;
  status->BatteryFullLifeTime = s->batteryPresent ? s->fullSeconds : 0xFFFFFFFF;
  return kErrorSuccess;
}

ErrorCode getSystemBatteryState(SystemBatteryState* state) {
  if (!state) return kErrorInvalidParameter;
  auto s = supplyNow();
  if (!s) return kErrorNotReady;
  state->AcOnLine = s->acOnline ? 1 : 0;
  state->BatteryPresent = s->batteryPresent ? 1 : 0;
  state->Charging = s->charging ? 1 : 0;
  // Derived from the missing AC, not from the battery's status text, so it can be 1 while Rate is
  // 0.
  state->Discharging = s->batteryPresent && !s->acOnline ? 1 : 0;
  state->MaxCapacity = s->maxCapacity;
  state->RemainingCapacity = s->remainingCapacity;
  state->Rate = s->rate;
  state->EstimatedTime = s->secondsLeft;
  return kErrorSuccess;
}

PlatformRole determinePlatformRole() {
  auto s = supplyNow();
  if (!s) return PlatformRole::Unspecified;
  return s->batteryPresent ? PlatformRole::Mobile : PlatformRole::Desktop;
}

PowerSource currentPowerSource() {
  auto s = supplyNow();
  return s ? sourceOf(*s) : PowerSource::Ac;
}

// Stores the choice and sends no notification, even if the supply in use changes with it.
ErrorCode setSupplyMode(SupplyMode mode) {
  if (ErrorCode rc = ensureStore()) return rc;
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  Db& db = threadConnection(powerDbPath());
  const char* text = mode == SupplyMode::Simulated ? "simulated" : mode == SupplyMode::Real ? "real" : "auto";
  return inStoreTransaction(db, [&] { return metaSet(db, "supply_mode", text) ? kErrorSuccess : kErrorStoreBusy; });
}

// Answers the stored choice, not an environment override; usingSimulatedSupply takes the override
// into account.
SupplyMode supplyMode() {
  if (ensureStore()) return SupplyMode::Auto;
  Db& db = threadConnection(powerDbPath());
  if (!db.ok()) return SupplyMode::Auto;
  return modeFrom(metaGet(db, "supply_mode").value_or("auto"));
}

bool usingSimulatedSupply() {
  if (ensureStore()) return true;
  Db& db = threadConnection(powerDbPath());
  // A store that cannot be opened counts as simulated.
  return !db.ok() || simulatedInUse(db);
}

ErrorCode setSimulatedPowerSource(PowerSource source) {
  // An enum class can hold any number of its underlying type, so a cast value is refused here.
  if (source != PowerSource::Ac && source != PowerSource::Dc && source != PowerSource::Hot)
    return kErrorInvalidParameter;
  return changeSim([&](SimState& sim) {
    // Both flags are rewritten, so going from Hot to Dc clears hot. A return to AC leaves the
    // battery present.
    sim.acOnline = source == PowerSource::Ac;
    sim.hot = source == PowerSource::Hot;
    if (!sim.acOnline) sim.batteryPresent = true;  // running on battery needs one
    return kErrorSuccess;
  });
}

ErrorCode setSimulatedBatteryPercent(std::uint32_t percent) {
  if (percent > 100) return kErrorInvalidParameter;
  // Leaves the power source as it is: 50 percent on AC reads as charging, off AC as draining.
  return changeSim([&](SimState& sim) {
    sim.batteryPresent = true;
    sim.percent = percent;
    return kErrorSuccess;
  });
}

ErrorCode signalSuspend() { return broadcastEvents({kPbtApmSuspend}); }
// The order of the list is the order of delivery: the automatic resume goes first.
ErrorCode signalResume() { return broadcastEvents({kPbtApmResumeAutomatic, kPbtApmResumeSuspend}); }

}  // namespace plat::power
