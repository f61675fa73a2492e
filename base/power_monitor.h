// PowerMonitor: the process-wide holder of power state (system suspended, battery or external
// power) with thread-safe lists of observers that are notified on their own sequences. State
// comes from a power source; until one is attached (the setup program attaches none) the
// monitor never notifies. While a tracing session enables "base.power", the state is shown on
// two named tracks. Thread-safe: the suspend and battery state each have their own lock, and
// no operation holds both.
//
//   PowerMonitor::GetInstance()->AddObserver(this);   // OnSuspend/OnResume on this sequence.

#ifndef BASE_POWER_MONITOR_H_
#define BASE_POWER_MONITOR_H_

#include <stdint.h>

#include <memory>

#include "base/observer_list_threadsafe.h"
#include "base/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "tracing/client/trace_enabled_state_observer.h"
#include "tracing/client/track_event.h"

namespace base {

class PowerSuspendObserver {
 public:
  virtual ~PowerSuspendObserver() = default;
  virtual void OnSuspend() {}
  virtual void OnResume() {}
};

// Battery power status, as shown on the battery track.
enum class BatteryPowerStatus : int32_t { kUnknown = 0, kBatteryPower = 1, kExternalPower = 2 };

class PowerStateObserver {
 public:
  virtual ~PowerStateObserver() = default;
  virtual void OnBatteryPowerStatusChange(BatteryPowerStatus /*status*/) {}
};

class PowerThermalObserver {
 public:
  virtual ~PowerThermalObserver() = default;
};

// Where power state comes from (a platform notification window, for example).
class PowerMonitorSource {
 public:
  virtual ~PowerMonitorSource() = default;
};

class PowerMonitor : public lumetra::TraceEnabledStateObserver {
 public:
  static inline const lumetra::NamedTrack kSuspendTrack = {0x402e0d219feda431, "SuspendStatus"};
  static inline const lumetra::NamedTrack kBatteryTrack = {0x535bee648ee6ae6d,
                                                           "BatteryPowerStatus"};

  // The process's monitor, created on first use; never destroyed.
  static PowerMonitor* GetInstance();

  // A monitor with no source: not initialized, not suspended, status unknown.
  PowerMonitor();
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;
  ~PowerMonitor() override;

  // Attaches the source; from then on the monitor reports state changes.
  void Initialize(std::unique_ptr<PowerMonitorSource> source);
  bool IsInitialized() const { return is_initialized_; }

  // Adds or removes a suspend observer (notified on the sequence that added it). Add returns
  // whether there were suspend observers before; remove whether some remain.
  bool AddObserver(PowerSuspendObserver* observer);
  bool RemoveObserver(PowerSuspendObserver* observer);

  // Called by the source. Record the new state, show it on the tracks and notify observers;
  // nothing before Initialize, or when the state did not change.
  void NotifySuspend();
  void NotifyResume();
  void NotifyBatteryPowerStatus(BatteryPowerStatus status);

  bool IsSystemSuspended() const;
  BatteryPowerStatus GetBatteryPowerStatus() const;

  // A tracing session started: when initialized and "base.power" is enabled, shows the current
  // suspend state and battery status on their tracks.
  void OnTraceLogEnabled() override;

 private:
  // Ends the battery track's slice and begins one named by the status. Needs battery_lock_.
  void EmitBatteryPowerStatus();

  bool is_system_suspended_ = false;  // Guarded by suspend_lock_.
  mutable Lock suspend_lock_;
  int32_t battery_power_status_ = 0;  // BatteryPowerStatus; guarded by battery_lock_.
  mutable Lock battery_lock_;
  bool is_initialized_ = false;
  const ScopedRefPtr<SequenceBoundObserverList<PowerStateObserver>> power_state_observers_;
  const ScopedRefPtr<SequenceBoundObserverList<PowerSuspendObserver>> suspend_observers_;
  const ScopedRefPtr<SequenceBoundObserverList<PowerThermalObserver>> thermal_observers_;
  std::unique_ptr<PowerMonitorSource> source_;
};

}  // namespace base

#endif  // BASE_POWER_MONITOR_H_
