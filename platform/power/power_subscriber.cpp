// Power notifications for one subscriber: changes made by any process reach
// it through its event listener; with the real supply in use, the
// subscriber's own thread also watches the supply folder for changes.
#include <cstring>
#include <mutex>
#include <set>

#include "platform/power/power_internal.h"

namespace plat::power {

using namespace power_detail;

namespace {
constexpr int kRealSupplyPollMs = 1000;
}

struct PowerSubscriber::Impl {
  PowerEventHandler handler;
  std::mutex mutex;          // guards registered
  std::set<GUID> registered;
  // Touched only on the delivery thread.
  bool realKnown = false;
  PowerSource lastSource = PowerSource::Ac;
  std::uint32_t lastPercent = 255;
  std::unique_ptr<EventListener> listener;

  bool wants(const GUID& g) {
    std::lock_guard lk(mutex);
    return registered.count(g) != 0;
  }

  void deliver(const ChannelMessage& m) {
    if (m.eventType != kPbtPowerSettingChange) {
      handler(m.eventType, nullptr);
      return;
    }
    if (!wants(m.setting)) return;
    PowerBroadcastSetting s{};
    s.PowerSetting = m.setting;
    s.DataLength = m.dataLength > sizeof s.Data ? sizeof s.Data : m.dataLength;
    std::memcpy(s.Data, m.data, s.DataLength);
    handler(kPbtPowerSettingChange, &s);
  }

  // The supply as it is when the subscriber starts, so the first change
  // after it is reported. Runs before the delivery thread exists.
  void primeRealSupply() {
    auto real = readRealSupply();
    if (!real) return;
    Db& db = threadConnection(powerDbPath());
    if (!db.ok() || simulatedInUse(db)) return;
    realKnown = true;
    lastSource = sourceOf(*real);
    lastPercent = real->batteryPresent ? real->percent : 255;
  }

  // Real supply only: report what changed since the last look. Every
  // subscriber watches for itself; the supply folder is the same for all.
  void watchRealSupply() {
    auto real = readRealSupply();
    if (!real) return;
    if (ensureStore()) return;
    Db& db = threadConnection(powerDbPath());
    if (!db.ok() || simulatedInUse(db)) {
      realKnown = false;
      return;
    }
    PowerSource src = sourceOf(*real);
    std::uint32_t pct = real->batteryPresent ? real->percent : 255;
    if (realKnown) {
      bool changed = false;
      if (src != lastSource) {
        deliver(settingMessage(kAcDcPowerSource, static_cast<std::uint32_t>(src)));
        changed = true;
        // The other power type's values are in effect now.
        std::set<GUID> settings;
        {
          std::lock_guard lk(mutex);
          settings = registered;
        }
        for (const GUID& g : settings) {
          if (g == kActivePowerScheme || g == kAcDcPowerSource || g == kBatteryPercentageRemaining) continue;
          if (auto v = effectiveValue(db, g)) deliver(settingMessage(g, *v));
        }
      }
      if (pct != lastPercent && pct <= 100) {
        deliver(settingMessage(kBatteryPercentageRemaining, pct));
        changed = true;
      }
      if (changed) deliver(eventMessage(kPbtApmPowerStatusChange));
    }
    realKnown = true;
    lastSource = src;
    lastPercent = pct;
  }
};

PowerSubscriber::PowerSubscriber(PowerEventHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

PowerSubscriber::~PowerSubscriber() {
  impl_->listener.reset();  // stops delivery before the rest goes
}

ErrorCode PowerSubscriber::start() {
  if (impl_->listener) return kErrorSuccess;
  if (!impl_->handler) return kErrorInvalidParameter;
  if (ErrorCode rc = ensureStore()) return rc;
  Impl* impl = impl_.get();
  impl->primeRealSupply();
  auto listener = std::make_unique<EventListener>(
      kPowerTopic, [impl](const ChannelMessage& m) { impl->deliver(m); }, [impl] { impl->watchRealSupply(); },
      kRealSupplyPollMs);
  if (ErrorCode rc = listener->start()) return rc;
  impl_->listener = std::move(listener);
  return kErrorSuccess;
}

ErrorCode PowerSubscriber::registerSetting(const GUID& setting) {
  if (!impl_->listener) return kErrorInvalidHandle;
  // Under the store lock, so the current value keeps its place among the
  // changes broadcast before and after it.
  StoreLock lock(powerDir());
  if (!lock.ok()) return kErrorStoreBusy;
  Db& db = threadConnection(powerDbPath());
  if (!db.ok()) return kErrorStoreUnreadable;
  {
    std::lock_guard lk(impl_->mutex);
    impl_->registered.insert(setting);
  }
  std::optional<ChannelMessage> now;
  if (setting == kActivePowerScheme) {
    if (auto a = metaGet(db, "active"))
      if (auto g = parseGuid(*a)) now = settingMessage(setting, *g);
  } else if (setting == kAcDcPowerSource) {
    now = settingMessage(setting, static_cast<std::uint32_t>(sourceOf(currentSupply(db))));
  } else if (setting == kBatteryPercentageRemaining) {
    Supply s = currentSupply(db);
    if (s.batteryPresent && s.percent <= 100) now = settingMessage(setting, s.percent);
  } else if (auto v = effectiveValue(db, setting)) {
    now = settingMessage(setting, *v);
  }
  if (now) return impl_->listener->sendToSelf(*now);
  return kErrorSuccess;
}

ErrorCode PowerSubscriber::unregisterSetting(const GUID& setting) {
  std::lock_guard lk(impl_->mutex);
  return impl_->registered.erase(setting) ? kErrorSuccess : kErrorFileNotFound;
}

}  // namespace plat::power
