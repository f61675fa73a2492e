/*
 * Tracks whether the system is suspended and which battery power status applies, forwards changes
 * to registered observers and records each state as a slice on a trace track. Each Notify method
 * ignores calls before Initialize and drops a repeat of the current state. Under that state's lock
 * it updates the state and emits the slice, then notifies observers once the lock is released. The
 * single instance is never deleted and is registered for trace-enable callbacks, so a trace that
 * starts mid-state still shows the current slices.
 */
#include "base/power_monitor.h"

#include <utility>

#include "base/immediate_crash.h"
#include "tracing/client/track_event_category_registry.h"

namespace base {
namespace {

// Zero means the base power category is disabled; a non-zero mask is passed on to each trace call.
uint8_t BasePowerMask() {
  return lumetra::TrackEventCategoryRegistry::Get()
      .GetCategoryState(lumetra::kCategoryBasePower)
      .load(std::memory_order_relaxed);
}

// Statuses 0 to 2 have trace names; any other stored value ends the process.
const char* BatteryStatusName(int32_t status) {
  switch (status) {
    case 0:
      return "Unknown";
    case 1:
      return "BatteryPower";
    case 2:
      return "ExternalPower";
    default:
      ImmediateCrash();
  }
}

// Ends any slice open on the track and, given a name, begins the next one, so each track shows one
// slice per state; a null name only ends.
void EndAndBegin(const lumetra::NamedTrack& track, const char* name) {
  const uint8_t mask = BasePowerMask();
  if (mask == 0)
    return;
  lumetra::TrackEventDataSource::TraceEventOnTrack(mask, lumetra::kCategoryBasePower, track,
                                                   nullptr, lumetra::TrackEventPhase::kEnd);
  if (name) {
    lumetra::TrackEventDataSource::TraceEventOnTrack(mask, lumetra::kCategoryBasePower, track, name,
                                                     lumetra::TrackEventPhase::kBegin);
  }
}

}  // namespace

// static
PowerMonitor* PowerMonitor::GetInstance() {
  // The function-local static is created once, even under concurrent first calls, and kept for the
  // life of the process.
  static PowerMonitor* const monitor = [] {
    auto* created = new PowerMonitor;
    lumetra::AddTraceEnabledStateObserver(created);
    return created;
  }();
  return monitor;
}

PowerMonitor::PowerMonitor()
    : power_state_observers_(MakeRefCounted<SequenceBoundObserverList<PowerStateObserver>>()),
      suspend_observers_(MakeRefCounted<SequenceBoundObserverList<PowerSuspendObserver>>()),
      thermal_observers_(MakeRefCounted<SequenceBoundObserverList<PowerThermalObserver>>()) {}

PowerMonitor::~PowerMonitor() {
  lumetra::RemoveTraceEnabledStateObserver(this);
}

void PowerMonitor::Initialize(std::unique_ptr<PowerMonitorSource> source) {
  source_ = std::move(source);
  is_initialized_ = true;
}

bool PowerMonitor::AddObserver(PowerSuspendObserver* observer) {
  return suspend_observers_->AddObserver(observer);
}

bool PowerMonitor::RemoveObserver(PowerSuspendObserver* observer) {
  return suspend_observers_->RemoveObserver(observer);
}

void PowerMonitor::NotifySuspend() {
  if (!is_initialized_)
    return;
  {
    AutoLock hold(suspend_lock_);
    // A second suspend without a resume changes nothing and notifies no one.
    if (is_system_suspended_)
      return;
    is_system_suspended_ = true;
    EndAndBegin(kSuspendTrack, "PowerMonitor::Suspended");
  }
  // Observers are notified outside the lock, so the lock is not held across their callbacks.
  suspend_observers_->Notify(FROM_HERE, &PowerSuspendObserver::OnSuspend);
}

void PowerMonitor::NotifyResume() {
  if (!is_initialized_)
    return;
  {
    AutoLock hold(suspend_lock_);
    if (!is_system_suspended_)
      return;
    is_system_suspended_ = false;
    EndAndBegin(kSuspendTrack, nullptr);
  }
  suspend_observers_->Notify(FROM_HERE, &PowerSuspendObserver::OnResume);
}

void PowerMonitor::NotifyBatteryPowerStatus(BatteryPowerStatus status) {
  if (!is_initialized_)
    return;
  {
    AutoLock hold(battery_lock_);
    // Reporting the status already held does nothing.
    if (battery_power_status_ == static_cast<int32_t>(status))
      return;
    battery_power_status_ = static_cast<int32_t>(status);
    EmitBatteryPowerStatus();
  }
  power_state_observers_->Notify(FROM_HERE, &PowerStateObserver::OnBatteryPowerStatusChange,
                                 status);
}

bool PowerMonitor::IsSystemSuspended() const {
  AutoLock hold(suspend_lock_);
  return is_system_suspended_;
}

BatteryPowerStatus PowerMonitor::GetBatteryPowerStatus() const {
  AutoLock hold(battery_lock_);
  return static_cast<BatteryPowerStatus>(battery_power_status_);
}

void PowerMonitor::OnTraceLogEnabled() {
  if (!is_initialized_)
    return;
  {
    AutoLock hold(suspend_lock_);
    // A resumed system has no open slice to restart, so only suspension is emitted again.
    if (is_system_suspended_)
      EndAndBegin(kSuspendTrack, "PowerMonitor::Suspended");
  }
  AutoLock hold(battery_lock_);
  // EmitBatteryPowerStatus reads battery_power_status_, so it runs under battery_lock_ here, as in
  // NotifyBatteryPowerStatus.
  EmitBatteryPowerStatus();
}

void PowerMonitor::EmitBatteryPowerStatus() {
  EndAndBegin(kBatteryTrack, BatteryStatusName(battery_power_status_));
}

}  // namespace base
