/*
 * Tests EventTraceProvider against a fake of the system's event-tracing calls, plus one check
 * against the real system. FakeEventTraceApi records each registration, unregistration and sent
 * event. It keeps the control callback the provider registers, so a test can act as the trace
 * session by calling Control. RecordingProvider writes each hook it runs into calls, with the
 * level, flags and whether a session handle was held, so tests can check both order and state.
 * Every fake-based test declares the fake before the provider, so the fake is built before the
 * provider and destroyed after it.
 */
#include "base/win/event_trace_provider.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace win {
namespace {

// Any GUID with nonzero bytes; tests compare it byte by byte with what the fake was given.
constexpr GUID kProviderGuid = {0x1a2b3c4d, 0x5e6f, 0x4a1b, {1, 2, 3, 4, 5, 6, 7, 8}};
// The two handles differ so a test can tell which one the provider passed.
constexpr TRACEHANDLE kSession = 0x5e5510;
constexpr TRACEHANDLE kRegistration = 0x4e6;

// Stands in for the system's event tracing: records what the provider asks for and lets the
// test play the controlling trace session through the captured control callback.
class FakeEventTraceApi : public EventTraceApi {
 public:
  // Handing this to scope_ in the initializer ties the fake's use to its own lifetime.
  FakeEventTraceApi() : scope_(this) {}

  ULONG RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* provider,
                           TRACE_GUID_REGISTRATION* registration,
                           TRACEHANDLE* registration_handle) override {
    ++register_calls;
    // Kept so Control can later call back into the provider with the context it registered.
    control = callback;
    control_context = context;
    registered_guid = *provider;
    // True only when a registration entry is passed, its Guid pointer is set, and that GUID equals
    // kNullGuid.
    registration_guid_is_null = registration && registration->Guid &&
                                memcmp(registration->Guid, &kNullGuid, sizeof(GUID)) == 0;
    *registration_handle = kRegistration;
    // The handle is written even when a test sets register_result to a failure.
    return register_result;
  }
  ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle) override {
    unregistered.push_back(registration_handle);
    return ERROR_SUCCESS;
  }
  TRACEHANDLE GetTraceLoggerHandle(void* buffer) override {
    last_buffer = buffer;
    // Like the system, a zero handle sets the thread's last error; the enable test with session 0
    // expects Control to return this code.
    if (!session)
      ::SetLastError(ERROR_INVALID_HANDLE);
    return session;
  }
  ULONG GetTraceEnableFlags(TRACEHANDLE) override { return flags; }
  UCHAR GetTraceEnableLevel(TRACEHANDLE) override { return level; }
  ULONG TraceEvent(TRACEHANDLE handle, EVENT_TRACE_HEADER* header) override {
    sent_sessions.push_back(handle);
    // Only the level is kept, which is enough for the Log test to see which events got through.
    sent_levels.push_back(header->Class.Level);
    return trace_result;
  }

  // Plays the session: sends a control request to the registered provider.
  ULONG Control(WMIDPREQUESTCODE code) {
    // Call only after Register, which stores control. session_buffer's address is the buffer, so a
    // test can check that the provider passed it on to GetTraceLoggerHandle.
    ULONG size = 0;
    return control(code, control_context, &size, &session_buffer);
  }

  static constexpr GUID kNullGuid = {};
  int register_calls = 0;
  ULONG register_result = ERROR_SUCCESS;
  WMIDPREQUEST control = nullptr;
  void* control_context = nullptr;
  GUID registered_guid = {};
  bool registration_guid_is_null = false;
  std::vector<TRACEHANDLE> unregistered;
  // Nonzero by default so enabling succeeds unless a test clears it.
  TRACEHANDLE session = kSession;
  ULONG flags = 0;
  UCHAR level = 0;
  int session_buffer = 0;
  void* last_buffer = nullptr;
  ULONG trace_result = ERROR_SUCCESS;
  std::vector<TRACEHANDLE> sent_sessions;
  std::vector<UCHAR> sent_levels;

 private:
  ScopedEventTraceApiForTesting scope_;
};

// Records the order in which the hooks run and what the provider held at each.
class RecordingProvider : public EventTraceProvider {
 public:
  using EventTraceProvider::EventTraceProvider;
  std::vector<std::string> calls;

 protected:
  void OnEventsEnabled() override {
    calls.push_back("enabled level=" + std::to_string(enable_level()) +
                    " flags=" + std::to_string(enable_flags()));
  }
  void OnEventsDisabled() override {
    // std::to_string of a bool prints 1 or 0, because the bool is converted to int.
    calls.push_back("disabled session=" + std::to_string(session_handle() != 0));
  }
  void PostEventsDisabled() override {
    calls.push_back("post-disabled session=" + std::to_string(session_handle() != 0) +
                    " level=" + std::to_string(enable_level()));
  }
};

TEST(EventTraceProviderRegisterTest, NullGuidIsRefusedWithoutCallingTheSystem) {
  FakeEventTraceApi api;
  RecordingProvider provider;
  // A default-built provider has no GUID, so Register fails before it reaches the fake.
  EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_INVALID_NAME));
  EXPECT_EQ(api.register_calls, 0);
  EXPECT_EQ(provider.registration_handle(), 0u);
}

TEST(EventTraceProviderRegisterTest, RegistersItsGuidWithOneNullClassEntry) {
  FakeEventTraceApi api;
  RecordingProvider provider(kProviderGuid);
  EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(api.register_calls, 1);
  EXPECT_EQ(memcmp(&api.registered_guid, &kProviderGuid, sizeof(GUID)), 0);
  EXPECT_TRUE(api.registration_guid_is_null);
  // The callback's context is the provider itself.
  EXPECT_EQ(api.control_context, &provider);
  EXPECT_EQ(provider.registration_handle(), kRegistration);

  EXPECT_EQ(provider.Unregister(), static_cast<ULONG>(ERROR_SUCCESS));
  ASSERT_EQ(api.unregistered.size(), 1u);
  EXPECT_EQ(api.unregistered[0], kRegistration);
  EXPECT_EQ(provider.registration_handle(), 0u);
}

TEST(EventTraceProviderRegisterTest, RegistrationFailureIsReturned) {
  FakeEventTraceApi api;
  api.register_result = ERROR_ACCESS_DENIED;
  RecordingProvider provider(kProviderGuid);
  EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_ACCESS_DENIED));
}

TEST(EventTraceProviderControlTest, EnableStoresSessionStateThenCallsTheHook) {
  FakeEventTraceApi api;
  api.flags = 0x3;
  api.level = 4;
  RecordingProvider provider(kProviderGuid);
  provider.Register();

  // Flags 0x3 appear as flags=3 because to_string prints decimal.
  EXPECT_EQ(api.Control(WMI_ENABLE_EVENTS), 0u);
  EXPECT_EQ(api.last_buffer, &api.session_buffer);
  EXPECT_EQ(provider.session_handle(), kSession);
  EXPECT_EQ(provider.enable_flags(), 0x3u);
  EXPECT_EQ(provider.enable_level(), 4);
  EXPECT_EQ(provider.calls, std::vector<std::string>{"enabled level=4 flags=3"});
}

TEST(EventTraceProviderControlTest, EnableWithoutASessionHandleReturnsTheLastError) {
  FakeEventTraceApi api;
  api.session = 0;
  RecordingProvider provider(kProviderGuid);
  provider.Register();

  EXPECT_EQ(api.Control(WMI_ENABLE_EVENTS), static_cast<ULONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(provider.session_handle(), 0u);
  EXPECT_TRUE(provider.calls.empty());
}

TEST(EventTraceProviderControlTest, DisableRunsBothHooksAroundClearing) {
  FakeEventTraceApi api;
  api.level = 5;
  RecordingProvider provider(kProviderGuid);
  provider.Register();
  api.Control(WMI_ENABLE_EVENTS);
  provider.calls.clear();

  EXPECT_EQ(api.Control(WMI_DISABLE_EVENTS), 0u);
  // The first hook still sees the session; the second runs after the session handle and level have
  // been cleared.
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"disabled session=1", "post-disabled session=0 level=0"}));
  EXPECT_EQ(provider.enable_flags(), 0u);
}

TEST(EventTraceProviderControlTest, OtherRequestsAreInvalidParameters) {
  FakeEventTraceApi api;
  RecordingProvider provider(kProviderGuid);
  provider.Register();
  for (WMIDPREQUESTCODE code :
       {WMI_GET_ALL_DATA, WMI_GET_SINGLE_INSTANCE, WMI_ENABLE_COLLECTION, WMI_EXECUTE_METHOD}) {
    // Only enable and disable requests are handled; every other code fails and runs no hook.
    EXPECT_EQ(api.Control(code), static_cast<ULONG>(ERROR_INVALID_PARAMETER)) << code;
  }
  EXPECT_TRUE(provider.calls.empty());
}

TEST(EventTraceProviderControlTest, UnregisterWhileEnabledDisablesFirst) {
  FakeEventTraceApi api;
  api.level = 3;
  RecordingProvider provider(kProviderGuid);
  provider.Register();
  api.Control(WMI_ENABLE_EVENTS);
  provider.calls.clear();

  // Unregistering an enabled provider runs both disable hooks before the registration handle is
  // released.
  provider.Unregister();
  EXPECT_EQ(provider.calls,
            (std::vector<std::string>{"disabled session=1", "post-disabled session=0 level=0"}));
  EXPECT_EQ(api.unregistered.size(), 1u);
}

TEST(EventTraceProviderLogTest, SendsOnlyEventsAtOrBelowTheEnableLevel) {
  FakeEventTraceApi api;
  api.level = 3;
  api.trace_result = 0x1234;
  RecordingProvider provider(kProviderGuid);
  provider.Register();
  api.Control(WMI_ENABLE_EVENTS);

  struct Case {
    UCHAR level;
    ULONG result;
  };
  // With level 3, events at levels 4 and 5 return 0 and are never sent. Events at levels 3 and 1
  // reach TraceEvent and return its result, 0x1234.
  for (const Case& c : {Case{4, 0u}, Case{5, 0u}, Case{3, 0x1234u}, Case{1, 0x1234u}}) {
    EVENT_TRACE_HEADER header = {};
    header.Size = sizeof(header);
    header.Class.Level = c.level;
    EXPECT_EQ(provider.Log(&header), c.result) << int{c.level};
  }
  EXPECT_EQ(api.sent_levels, (std::vector<UCHAR>{3, 1}));
  EXPECT_EQ(api.sent_sessions, (std::vector<TRACEHANDLE>{kSession, kSession}));
}

TEST(EventTraceProviderSystemTest, RegistersAndUnregistersWithTheSystem) {
  // No session ever enables the provider here; registration itself must work.
  EventTraceProvider provider(kProviderGuid);
  // Uses the system's own tracing, because no fake is alive here.
  EXPECT_EQ(provider.Register(), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_NE(provider.registration_handle(), 0u);
  EXPECT_EQ(provider.session_handle(), 0u);
  EXPECT_EQ(provider.Unregister(), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(provider.registration_handle(), 0u);
}

}  // namespace
}  // namespace win
}  // namespace base
