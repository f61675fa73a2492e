/*
 * Tests the Windows event-tracing log provider against a fake of the tracing API: first the two
 * level-mapping functions, then registration, enabling and the events it writes. SessionFake keeps
 * the control callback and context handed to RegisterTraceGuids, so its Enable and Disable drive
 * the provider the way a session would. TraceEvent copies each event's header and every MOF field
 * into a ReceivedEvent for the tests to inspect. LogEventProviderTest installs the fake before
 * Initialize, and TearDown undoes each step in reverse order.
 */
#include "base/win/log_event_provider.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/at_exit.h"
#include "base/logging.h"

namespace base {
namespace win {
namespace {

// Identity given to Initialize; the first fixture test checks that the fake registered exactly
// these bytes.
constexpr GUID kLogProviderGuid = {0x2b3c4d5e, 0x1111, 0x4222, {9, 8, 7, 6, 5, 4, 3, 2}};
// Handle returned by GetTraceLoggerHandle, so the provider writes its events into this fake
// session.
constexpr TRACEHANDLE kLogSession = 0x77;

// One log event as the session received it: the header fields and a copy of each field.
struct ReceivedEvent {
  USHORT size = 0;
  UCHAR type = 0;
  UCHAR level = 0;
  UCHAR version = 0;
  ULONG flags = 0;
  GUID guid = {};
  std::vector<std::string> fields;
};

// Plays the system's event tracing for the process-wide provider.
class SessionFake : public EventTraceApi {
 public:
  // The callback and context are kept so Enable and Disable can call them later; until Initialize
  // registers, `control` is null.
  ULONG RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* provider,
                           TRACE_GUID_REGISTRATION*, TRACEHANDLE* handle) override {
    control = callback;
    control_context = context;
    registered = *provider;
    *handle = 0x123;
    return ERROR_SUCCESS;
  }
  ULONG UnregisterTraceGuids(TRACEHANDLE) override { return ERROR_SUCCESS; }
  TRACEHANDLE GetTraceLoggerHandle(void*) override { return kLogSession; }
  ULONG GetTraceEnableFlags(TRACEHANDLE) override { return flags; }
  UCHAR GetTraceEnableLevel(TRACEHANDLE) override { return level; }
  ULONG TraceEvent(TRACEHANDLE, EVENT_TRACE_HEADER* header) override {
    ReceivedEvent event;
    event.size = header->Size;
    event.type = header->Class.Type;
    event.level = header->Class.Level;
    event.version = header->Class.Version;
    event.flags = header->Flags;
    event.guid = header->Guid;
    // The MOF fields sit in memory right after the header.
    const auto* fields = reinterpret_cast<const MOF_FIELD*>(header + 1);
    // The field count comes from the header size: with a 48-byte header and 16-byte fields, Size
    // 128 gives (128 - 48) / 16 = 5 fields and Size 64 gives 1.
    const size_t count = (header->Size - sizeof(EVENT_TRACE_HEADER)) / sizeof(MOF_FIELD);
    for (size_t i = 0; i < count; ++i) {
      // Exactly Length bytes are copied, so a text field keeps its terminating NUL; that is why
      // the tests build expected strings with explicit lengths.
      event.fields.emplace_back(reinterpret_cast<const char*>(fields[i].DataPtr), fields[i].Length);
    }
    events.push_back(std::move(event));
    return ERROR_SUCCESS;
  }

  // Level and flags are stored before the control callback runs, so the getters return them while
  // the provider handles the enable.
  void Enable(UCHAR session_level, ULONG session_flags) {
    level = session_level;
    flags = session_flags;
    ULONG size = 0;
    ASSERT_EQ(control(WMI_ENABLE_EVENTS, control_context, &size, nullptr), 0u);
  }
  void Disable() {
    ULONG size = 0;
    ASSERT_EQ(control(WMI_DISABLE_EVENTS, control_context, &size, nullptr), 0u);
  }

  WMIDPREQUEST control = nullptr;
  void* control_context = nullptr;
  GUID registered = {};
  ULONG flags = 0;
  UCHAR level = 0;
  std::vector<ReceivedEvent> events;
};

// The four raw bytes of `v` in memory order, to compare against a 32-bit event field.
std::string U32(uint32_t v) {
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Trace level t maps to 4 - t, so 5 gives -1 and 255 gives -251; level 0 maps to 3, the same as
// level 1.
TEST(LogEventLevelsTest, TraceLevelsMapToMinimumLogLevels) {
  struct Case {
    UCHAR trace_level;
    int32_t log_level;
  };
  for (const Case& c : {Case{0, 3}, Case{1, 3}, Case{2, 2}, Case{3, 1}, Case{4, 0}, Case{5, -1},
                        Case{6, -2}, Case{255, -251}}) {
    EXPECT_EQ(LogLevelForTraceLevel(c.trace_level), c.log_level) << int{c.trace_level};
  }
}

// Severity s maps to 4 - s, so -2 gives 6; any severity of 4 or above maps to 0, never below.
TEST(LogEventLevelsTest, LogSeveritiesMapToTraceLevels) {
  struct Case {
    int32_t severity;
    UCHAR trace_level;
  };
  for (const Case& c : {Case{0, 4}, Case{1, 3}, Case{2, 2}, Case{3, 1}, Case{-1, 5}, Case{-2, 6},
                        Case{4, 0}, Case{100, 0}}) {
    EXPECT_EQ(TraceLevelForLogSeverity(c.severity), c.trace_level) << c.severity;
  }
}

// The process has one provider, created once and destroyed by its exit manager: each test
// makes it afresh under an exit manager of its own, with a fake session, and ends it again.
class LogEventProviderTest : public testing::Test {
 protected:
  // The fake goes in before Initialize so the registration reaches it. The old level and handler
  // are saved before Initialize installs its own handler. ERROR is set last and becomes the
  // baseline level the tests compare against.
  void SetUp() override {
    fake_scope_ = std::make_unique<ScopedEventTraceApiForTesting>(&fake_);
    exit_manager_ = std::make_unique<AtExitManager>();
    previous_min_level_ = GetMinLogLevel();
    previous_handler_ = GetLogMessageHandler();
    LogEventProvider::Initialize(kLogProviderGuid);
    SetMinLogLevel(LOGGING_ERROR);
  }
  // Disable is skipped once a test has reset the exit manager itself, because the provider is
  // already gone by then.
  void TearDown() override {
    if (exit_manager_)
      fake_.Disable();
    exit_manager_.reset();  // Destroys the provider unless the test did.
    LogEventProvider::ResetForTesting();
    fake_scope_.reset();
    SetLogMessageHandler(previous_handler_);
    SetMinLogLevel(previous_min_level_);
  }

  SessionFake fake_;
  std::unique_ptr<ScopedEventTraceApiForTesting> fake_scope_;
  std::unique_ptr<AtExitManager> exit_manager_;
  int32_t previous_min_level_ = 0;
  LogMessageHandlerFunction previous_handler_ = nullptr;
};

TEST_F(LogEventProviderTest, InitializeRegistersAndInstallsTheHandler) {
  EXPECT_EQ(memcmp(&fake_.registered, &kLogProviderGuid, sizeof(GUID)), 0);
  EXPECT_EQ(GetLogMessageHandler(), &LogEventProvider::LogMessage);
}

// A session at level 5 lowers the minimum to LogLevelForTraceLevel(5), which is -1. Disabling it
// restores the level that was in force before.
TEST_F(LogEventProviderTest, SessionLevelDrivesTheMinimumLogLevelUntilDisabled) {
  fake_.Enable(5, 0);
  EXPECT_EQ(GetMinLogLevel(), -1);
  fake_.Disable();
  EXPECT_EQ(GetMinLogLevel(), LOGGING_ERROR);
  fake_.Enable(2, 0);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_ERROR);
}

TEST_F(LogEventProviderTest, FullEventCarriesDepthLineFileAndMessage) {
  fake_.Enable(4, 0);
  const std::string text = "[prefix] the message\n";
  // 9 is the length of "[prefix] ", so the message field starts at "the message\n".
  EXPECT_TRUE(LogEventProvider::LogMessage(LOGGING_INFO, "../../base/x.cc", 42, 9, text))
      << "INFO is below the level saved before enabling (ERROR): consumed";
  ASSERT_EQ(fake_.events.size(), 1u);
  const ReceivedEvent& e = fake_.events[0];
  // 48 + 5 * 16: the header plus five fields.
  EXPECT_EQ(e.size, 128);
  EXPECT_EQ(e.type, kLogMessageFullEvent);
  EXPECT_EQ(e.level, 4);
  EXPECT_EQ(e.version, 0);
  EXPECT_EQ(e.flags, 0x00120000u);
  EXPECT_EQ(memcmp(&e.guid, &kLogEventId, sizeof(GUID)), 0);
  ASSERT_EQ(e.fields.size(), 5u);
  EXPECT_EQ(e.fields[0], U32(0));  // Depth 0 without the stack flag.
  EXPECT_EQ(e.fields[1], "");
  EXPECT_EQ(e.fields[2], U32(42));
  // Fifteen characters plus the NUL.
  EXPECT_EQ(e.fields[3], std::string("../../base/x.cc", 16));
  EXPECT_EQ(e.fields[4], std::string("the message\n", 13));
}

// WARNING is below the saved minimum, so it returns true and the session takes it. ERROR returns
// false, so it also reaches the ordinary log, but it is sent to the session as well.
TEST_F(LogEventProviderTest, ConsumedOnlyBelowTheSavedMinimumLevel) {
  // Saved minimum ERROR: a WARNING is taken by the session, an ERROR goes on to the log too.
  fake_.Enable(4, 0);
  EXPECT_TRUE(LogEventProvider::LogMessage(LOGGING_WARNING, "f.cc", 1, 0, "w"));
  EXPECT_FALSE(LogEventProvider::LogMessage(LOGGING_ERROR, "f.cc", 1, 0, "e"));
  EXPECT_EQ(fake_.events.size(), 2u);
}

// At session level 3, INFO is not sent and returns false. WARNING is sent.
TEST_F(LogEventProviderTest, MessagesAboveTheSessionLevelAreNotSent) {
  fake_.Enable(3, 0);
  EXPECT_FALSE(LogEventProvider::LogMessage(LOGGING_INFO, "f.cc", 1, 0, "info"));
  EXPECT_TRUE(fake_.events.empty());
  EXPECT_TRUE(LogEventProvider::LogMessage(LOGGING_WARNING, "f.cc", 1, 0, "warning"));
  EXPECT_EQ(fake_.events.size(), 1u);
}

// With message-only, the stack flag adds nothing. The single field is the text from offset 3,
// "def" plus NUL (4 bytes), and the size is 48 + 16 = 64.
TEST_F(LogEventProviderTest, MessageOnlyFlagSendsTheTextAlone) {
  fake_.Enable(4, kLogEnableMessageOnly | kLogEnableStackTrace);
  LogEventProvider::LogMessage(LOGGING_ERROR, nullptr, 7, 3, "abcdef");
  ASSERT_EQ(fake_.events.size(), 1u);
  EXPECT_EQ(fake_.events[0].size, 64);
  EXPECT_EQ(fake_.events[0].type, kLogMessageEvent);
  EXPECT_EQ(fake_.events[0].level, 2);
  ASSERT_EQ(fake_.events[0].fields.size(), 1u);
  EXPECT_EQ(fake_.events[0].fields[0], std::string("def", 4));
}

// The depth is between 1 and 32, and the stack field holds 8 bytes per frame. A null file is sent
// as a lone NUL.
TEST_F(LogEventProviderTest, StackFlagCapturesReturnAddresses) {
  fake_.Enable(4, kLogEnableStackTrace);
  LogEventProvider::LogMessage(LOGGING_ERROR, nullptr, 7, 0, "m");
  ASSERT_EQ(fake_.events.size(), 1u);
  const ReceivedEvent& e = fake_.events[0];
  ASSERT_EQ(e.fields.size(), 5u);
  uint32_t depth = 0;
  memcpy(&depth, e.fields[0].data(), 4);
  EXPECT_GT(depth, 0u);
  EXPECT_LE(depth, 32u);
  EXPECT_EQ(e.fields[1].size(), depth * 8u);
  EXPECT_EQ(e.fields[3], std::string("", 1));  // No file: empty text.
}

// The LOG macro reaches the session through the handler that Initialize installed. The 19 bytes
// are the 18 characters of "through the macro\n" plus the NUL, with no log prefix.
TEST_F(LogEventProviderTest, LogMacrosReachTheSessionThroughTheHandler) {
  fake_.Enable(4, kLogEnableMessageOnly);
  LOG(WARNING) << "through the macro";
  ASSERT_EQ(fake_.events.size(), 1u);
  EXPECT_EQ(fake_.events[0].fields[0], std::string("through the macro\n", 19));
}

// After the exit manager runs, LogMessage returns false and sends nothing. TearDown then skips
// Disable because exit_manager_ is null.
TEST_F(LogEventProviderTest, ExitDestroysTheProviderForGood) {
  fake_.Enable(4, kLogEnableMessageOnly);
  exit_manager_.reset();
  EXPECT_FALSE(LogEventProvider::LogMessage(LOGGING_WARNING, "f.cc", 1, 0, "after exit"));
  EXPECT_TRUE(fake_.events.empty());
  // A later Initialize does not bring it back.
  AtExitManager another;
  LogEventProvider::Initialize(kLogProviderGuid);
  EXPECT_FALSE(LogEventProvider::LogMessage(LOGGING_WARNING, "f.cc", 1, 0, "again"));
  EXPECT_TRUE(fake_.events.empty());
}

}  // namespace
}  // namespace win
}  // namespace base
