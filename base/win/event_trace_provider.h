// EventTraceProvider: a classic Event Tracing for Windows provider. It registers under a
// provider GUID, follows the enable and disable requests of the trace session that controls it
// (keeping the session handle, enable flags and level), and sends events to that session.
// Subclasses react to enabling through the three hooks. The control callback runs on a system
// thread; the session handle, flags and level are plain fields read without a lock.

#ifndef BASE_WIN_EVENT_TRACE_PROVIDER_H_
#define BASE_WIN_EVENT_TRACE_PROVIDER_H_

#include <windows.h>
#include <evntrace.h>
#include <stdint.h>
#include <wmistr.h>

namespace base {
namespace win {

// The event-tracing functions the provider calls; the default forwards to the system. Seam:
// Wine runs no trace sessions, so a session can never enable a provider there; tests install
// a fake with `ScopedEventTraceApiForTesting` to drive enabling, disabling and event
// delivery.
class EventTraceApi {
 public:
  virtual ~EventTraceApi();
  virtual ULONG RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* provider,
                                   TRACE_GUID_REGISTRATION* registration,
                                   TRACEHANDLE* registration_handle);
  virtual ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle);
  virtual TRACEHANDLE GetTraceLoggerHandle(void* buffer);
  virtual ULONG GetTraceEnableFlags(TRACEHANDLE session);
  virtual UCHAR GetTraceEnableLevel(TRACEHANDLE session);
  virtual ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* header);
};

// The process-wide instance: the system's unless a test installed a fake.
EventTraceApi& GetEventTraceApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership, and the fake must
// outlive every provider that uses it. Scopes nest.
class ScopedEventTraceApiForTesting {
 public:
  explicit ScopedEventTraceApiForTesting(EventTraceApi* api);
  ScopedEventTraceApiForTesting(const ScopedEventTraceApiForTesting&) = delete;
  ScopedEventTraceApiForTesting& operator=(const ScopedEventTraceApiForTesting&) = delete;
  ~ScopedEventTraceApiForTesting();

 private:
  EventTraceApi* previous_;
};

class EventTraceProvider {
 public:
  // A provider with the null GUID; set one with set_provider_name before Register.
  EventTraceProvider();
  explicit EventTraceProvider(const GUID& provider_name);
  EventTraceProvider(const EventTraceProvider&) = delete;
  EventTraceProvider& operator=(const EventTraceProvider&) = delete;
  // Unregisters.
  virtual ~EventTraceProvider();

  // Registers under the provider GUID. Returns a Win32 error: ERROR_INVALID_NAME (123) for the
  // null GUID (the system is not called), else the result of the registration.
  ULONG Register();
  // Disables the provider when a session enables it, then unregisters; returns the Win32
  // result of the unregistration.
  ULONG Unregister();

  // Sends `event` to the enabling session unless its level is above the enable level (then 0
  // is returned and nothing is sent). Returns the Win32 result of the send.
  ULONG Log(EVENT_TRACE_HEADER* event);

  const GUID& provider_name() const { return provider_name_; }
  void set_provider_name(const GUID& provider_name) { provider_name_ = provider_name; }
  TRACEHANDLE registration_handle() const { return registration_handle_; }
  TRACEHANDLE session_handle() const { return session_handle_; }
  ULONG enable_flags() const { return enable_flags_; }
  UCHAR enable_level() const { return enable_level_; }

 protected:
  // Called after a session enabled the provider (flags and level already stored).
  virtual void OnEventsEnabled() {}
  // Called when a session disables the provider, before flags, level and session are cleared.
  virtual void OnEventsDisabled() {}
  // Called after the provider's session state was cleared.
  virtual void PostEventsDisabled() {}

 private:
  static ULONG WINAPI ControlCallback(WMIDPREQUESTCODE request, void* context, ULONG* buffer_size,
                                      void* buffer);
  ULONG EnableEvents(void* buffer);
  void DisableEvents();

  GUID provider_name_;
  TRACEHANDLE registration_handle_ = 0;
  TRACEHANDLE session_handle_ = 0;
  ULONG enable_flags_ = 0;
  UCHAR enable_level_ = 0;
};

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_EVENT_TRACE_PROVIDER_H_
