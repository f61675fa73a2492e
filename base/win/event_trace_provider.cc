/*
 * Registers an event-tracing provider and tracks the session that enables it, routing every system
 * call through the EventTraceApi from GetEventTraceApi. Register hands ControlCallback and the
 * provider itself to RegisterTraceGuids. The callback casts the context back and runs EnableEvents
 * or DisableEvents, which fill or clear the session handle, flags and level and call the subclass
 * hooks. Log filters on the stored level before sending.
 */
#include "base/win/event_trace_provider.h"

#include <string.h>

#include <atomic>

namespace base {
namespace win {
namespace {

constexpr GUID kNullGuid = {};

// Atomic so a fake installed on one thread is seen by callbacks arriving on another.
std::atomic<EventTraceApi*> g_test_event_trace_api{nullptr};

EventTraceApi* Api() {
  // Looked up on each call, so a fake installed after the provider was built still applies.
  return &GetEventTraceApi();
}

}  // namespace

EventTraceApi::~EventTraceApi() = default;

ULONG EventTraceApi::RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* provider,
                                        TRACE_GUID_REGISTRATION* registration,
                                        TRACEHANDLE* registration_handle) {
  return ::RegisterTraceGuidsW(callback, context, provider, 1, registration, nullptr, nullptr,
                               registration_handle);
}

ULONG EventTraceApi::UnregisterTraceGuids(TRACEHANDLE registration_handle) {
  return ::UnregisterTraceGuids(registration_handle);
}

TRACEHANDLE EventTraceApi::GetTraceLoggerHandle(void* buffer) {
  return ::GetTraceLoggerHandle(buffer);
}

ULONG EventTraceApi::GetTraceEnableFlags(TRACEHANDLE session) {
  return ::GetTraceEnableFlags(session);
}

UCHAR EventTraceApi::GetTraceEnableLevel(TRACEHANDLE session) {
  return ::GetTraceEnableLevel(session);
}

ULONG EventTraceApi::TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* header) {
  return ::TraceEvent(session, header);
}

EventTraceApi& GetEventTraceApi() {
  static EventTraceApi system_api;
  EventTraceApi* test_api = g_test_event_trace_api.load(std::memory_order_acquire);
  return test_api ? *test_api : system_api;
}

ScopedEventTraceApiForTesting::ScopedEventTraceApiForTesting(EventTraceApi* api)
    : previous_(g_test_event_trace_api.exchange(api, std::memory_order_acq_rel)) {}

ScopedEventTraceApiForTesting::~ScopedEventTraceApiForTesting() {
  g_test_event_trace_api.store(previous_, std::memory_order_release);
}

EventTraceProvider::EventTraceProvider() : provider_name_(kNullGuid) {}

EventTraceProvider::EventTraceProvider(const GUID& provider_name) : provider_name_(provider_name) {}

EventTraceProvider::~EventTraceProvider() {
  // Runs even when Register was never called or failed; UnregisterTraceGuids then gets handle 0.
  Unregister();
}

ULONG EventTraceProvider::Register() {
  if (memcmp(&provider_name_, &kNullGuid, sizeof(GUID)) == 0)
    return ERROR_INVALID_NAME;
  // One registration entry with the null GUID: the provider's events carry their own class.
  TRACE_GUID_REGISTRATION registration = {&kNullGuid, nullptr};
  return Api()->RegisterTraceGuids(&EventTraceProvider::ControlCallback, this, &provider_name_,
                                   &registration, &registration_handle_);
}

ULONG EventTraceProvider::Unregister() {
  if (session_handle_ != 0)
    DisableEvents();
  const ULONG result = Api()->UnregisterTraceGuids(registration_handle_);
  // Cleared whatever the result, so a later Unregister passes 0.
  registration_handle_ = 0;
  return result;
}

ULONG EventTraceProvider::Log(EVENT_TRACE_HEADER* event) {
  // Example: with enable level 4, a level-5 event returns 0 unsent; while no session is enabled
  // the level is 0, so only level-0 events reach TraceEvent, with session handle 0.
  if (event->Class.Level > enable_level_)
    return 0;
  return Api()->TraceEvent(session_handle_, event);
}

// static
ULONG WINAPI EventTraceProvider::ControlCallback(WMIDPREQUESTCODE request, void* context,
                                                 ULONG* /*buffer_size*/, void* buffer) {
  auto* provider = static_cast<EventTraceProvider*>(context);
  switch (request) {
    case WMI_ENABLE_EVENTS:
      return provider->EnableEvents(buffer);
    case WMI_DISABLE_EVENTS:
      provider->DisableEvents();
      return 0;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

ULONG EventTraceProvider::EnableEvents(void* buffer) {
  EventTraceApi* api = Api();
  session_handle_ = api->GetTraceLoggerHandle(buffer);
  // On failure the flags, level and hook stay untouched, and the handle stays 0.
  if (session_handle_ == 0)
    return ::GetLastError();
  enable_flags_ = api->GetTraceEnableFlags(session_handle_);
  enable_level_ = api->GetTraceEnableLevel(session_handle_);
  OnEventsEnabled();
  return 0;
}

void EventTraceProvider::DisableEvents() {
  // This hook still sees the old session state; PostEventsDisabled sees it cleared.
  OnEventsDisabled();
  enable_level_ = 0;
  enable_flags_ = 0;
  session_handle_ = 0;
  PostEventsDisabled();
}

}  // namespace win
}  // namespace base
