#include "tracing/client/trace_enabled_state_observer.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace lumetra {
namespace {

struct Observers {
  std::mutex lock;
  std::vector<TraceEnabledStateObserver*> list;
};

Observers& GetObservers() {
  static Observers* const observers = new Observers;
  return *observers;
}

}  // namespace

void AddTraceEnabledStateObserver(TraceEnabledStateObserver* observer) {
  Observers& o = GetObservers();
  std::lock_guard<std::mutex> hold(o.lock);
  if (std::find(o.list.begin(), o.list.end(), observer) == o.list.end())
    o.list.push_back(observer);
}

void RemoveTraceEnabledStateObserver(TraceEnabledStateObserver* observer) {
  Observers& o = GetObservers();
  std::lock_guard<std::mutex> hold(o.lock);
  o.list.erase(std::remove(o.list.begin(), o.list.end(), observer), o.list.end());
}

void NotifyTraceLogEnabled() {
  std::vector<TraceEnabledStateObserver*> copy;
  {
    Observers& o = GetObservers();
    std::lock_guard<std::mutex> hold(o.lock);
    copy = o.list;
  }
  for (TraceEnabledStateObserver* observer : copy)
    observer->OnTraceLogEnabled();
}

}  // namespace lumetra
