#include "crash/util/win/exception_handler_server.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/util/win/registration_protocol_win.h"
#include "crash/util/win/scoped_handle.h"
#include "testing/process_threads.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

using testing_support::ScopedLogCapture;

constexpr char kChildPipeVariable[] = "SNAGWELL_SERVER_TEST_PIPE";
constexpr char kChildExitEventVariable[] = "SNAGWELL_SERVER_TEST_EXIT_EVENT";
// The code a child's main thread ends it with, as one shutting down beside a crash would.
constexpr DWORD kChildOwnExitCode = 0x55;
constexpr uint32_t kCaptureExitCode = 0xE0001234;
constexpr uint64_t kCrashInformation = 0x1111;
constexpr uint64_t kNonCrashInformation = 0x2222;
constexpr uint64_t kCriticalSection = 0x3333;

class RecordingDelegate : public ExceptionDelegate {
 public:
  void ServerStarted() override { ::SetEvent(started_.get()); }
  uint32_t HandleException(HANDLE process, uint64_t exception_information,
                           uint64_t critical_section, CrashedClientHold) override {
    last_process_id = ::GetProcessId(process);
    last_exception_information = exception_information;
    last_critical_section = critical_section;
    ++calls;
    return kCaptureExitCode;
  }
  void WaitForStart() { ::WaitForSingleObject(started_.get(), INFINITE); }

  std::atomic<DWORD> last_process_id{0};
  std::atomic<uint64_t> last_exception_information{0};
  std::atomic<uint64_t> last_critical_section{0};
  std::atomic<int> calls{0};

 private:
  ScopedKernelHANDLE started_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

HandlerRequestMessage RegisterRequest(uint32_t process_id) {
  HandlerRequestMessage request = {};
  request.type = HandlerRequestMessage::kRegister;
  request.registration.version = kHandlerProtocolVersion;
  request.registration.client_process_id = process_id;
  request.registration.crash_exception_information = kCrashInformation;
  request.registration.non_crash_exception_information = kNonCrashInformation;
  request.registration.debug_critical_section_address = kCriticalSection;
  return request;
}

// Starts the test executable as a client of `pipe_name` that registers and then crashes.
// Starts this executable again as the child test `child_test` of ExceptionHandlerServerChild,
// a client of the server at `pipe_name`; `exit_event` names the event on which that child's
// main thread ends it, for children that take one.
bool StartChild(const wchar_t* child_test, const std::wstring& pipe_name,
                PROCESS_INFORMATION* process, const std::string& exit_event = std::string()) {
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(exe) + L"\" --gtest_filter=ExceptionHandlerServerChild." + child_test;
  ::SetEnvironmentVariableA(kChildPipeVariable, base::WideToUTF8(pipe_name).c_str());
  ::SetEnvironmentVariableA(kChildExitEventVariable,
                            exit_event.empty() ? nullptr : exit_event.c_str());
  STARTUPINFOW startup = {sizeof(startup)};
  const bool ok = base::CreateProcessRetryingStartupFailure([&] {
    return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, process);
  });
  ::SetEnvironmentVariableA(kChildPipeVariable, nullptr);
  ::SetEnvironmentVariableA(kChildExitEventVariable, nullptr);
  return ok;
}

bool StartCrashingChild(const std::wstring& pipe_name, PROCESS_INFORMATION* process) {
  return StartChild(L"RegisterAndCrash", pipe_name, process);
}

TEST(ExceptionHandlerServerChild, RegisterAndCrash) {
  char pipe[MAX_PATH] = {};
  if (!::GetEnvironmentVariableA(kChildPipeVariable, pipe, MAX_PATH))
    GTEST_SKIP() << "runs only as the child of the server tests";
  HandlerResponseMessage reply = {};
  ASSERT_TRUE(TransactWithHandlerServer(base::UTF8ToWide(pipe),
                                        RegisterRequest(::GetCurrentProcessId()), &reply));
  ::SetEvent(WidenHandle(reply.request_crash_dump_event));
  ::Sleep(60000);
}

// The crash record of the child below and the event its crash sets, as a crash client has
// them.
ExceptionInformation g_child_crash_record;
HANDLE g_child_crash_event = nullptr;

DWORD WINAPI ChildCrashingThread(void*) {
  g_child_crash_record.thread_id = ::GetCurrentThreadId();
  ::SetEvent(g_child_crash_event);
  for (;;)
    ::Sleep(INFINITE);
}

// A crash client: registers with its real crash record, crashes (asks for the dump) on a
// second thread, and its main thread, as one shutting down would, ends the process with a code
// of its own once the named exit event is set.
TEST(ExceptionHandlerServerChild, RegisterAndCrashOnASecondThread) {
  char pipe[MAX_PATH] = {};
  char exit_event[MAX_PATH] = {};
  if (!::GetEnvironmentVariableA(kChildPipeVariable, pipe, MAX_PATH) ||
      !::GetEnvironmentVariableA(kChildExitEventVariable, exit_event, MAX_PATH)) {
    GTEST_SKIP() << "runs only as the child of the server tests";
  }
  HandlerRequestMessage request = RegisterRequest(::GetCurrentProcessId());
  request.registration.crash_exception_information =
      reinterpret_cast<uintptr_t>(&g_child_crash_record);
  HandlerResponseMessage reply = {};
  ASSERT_TRUE(TransactWithHandlerServer(base::UTF8ToWide(pipe), request, &reply));
  const ScopedKernelHANDLE exit(::OpenEventA(SYNCHRONIZE, FALSE, exit_event));
  ASSERT_TRUE(exit.is_valid());
  g_child_crash_event = WidenHandle(reply.request_crash_dump_event);
  ASSERT_TRUE(::CreateThread(nullptr, 0, &ChildCrashingThread, nullptr, 0, nullptr));
  ::WaitForSingleObject(exit.get(), 120000);
  ::ExitProcess(kChildOwnExitCode);
}

// Opens the server's pipe in message mode, waiting at most `wait_ms` for a free instance;
// an invalid handle when none became free.
ScopedFileHANDLE OpenPipe(const std::wstring& pipe_name, DWORD wait_ms) {
  ScopedFileHANDLE pipe;
  for (;;) {
    pipe.reset(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    if (pipe.is_valid())
      break;
    if (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(pipe_name.c_str(), wait_ms))
      return ScopedFileHANDLE();
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  return pipe;
}

// True once the server has disconnected the client end `pipe`, polled for `wait_ms` at most.
bool WaitUntilDisconnected(HANDLE pipe, DWORD wait_ms) {
  for (DWORD waited = 0; waited < wait_ms; waited += 10) {
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr))
      return true;
    ::Sleep(10);
  }
  return false;
}

class ExceptionHandlerServerTest : public testing::Test {
 protected:
  void StartServer(bool persistent, DWORD pipe_io_timeout_ms = 0) {
    pipe_name_ = MakePipeName(::GetCurrentProcessId());
    server_ = std::make_unique<ExceptionHandlerServer>(persistent);
    server_->UsePipeName(pipe_name_);
    if (pipe_io_timeout_ms)
      server_->SetPipeIoTimeoutMs(pipe_io_timeout_ms);
    thread_ = std::thread([this] {
      server_->Run(&delegate_);
      run_returned_ = true;
    });
    delegate_.WaitForStart();
  }

  void TearDown() override {
    if (thread_.joinable()) {
      if (!run_returned_)
        server_->Stop();
      thread_.join();
    }
  }

  bool Transact(const HandlerRequestMessage& request, HandlerResponseMessage* reply) {
    return TransactWithHandlerServer(pipe_name_, request, reply);
  }

  // Sends `size` raw bytes as one message; true when some reply came back.
  bool SendRaw(const void* data, DWORD size) {
    // Both instances may still be busy with the previous request.
    ScopedFileHANDLE pipe = OpenPipe(pipe_name_, NMPWAIT_WAIT_FOREVER);
    if (!pipe.is_valid()) {
      ADD_FAILURE() << "cannot connect to the server";
      return false;
    }
    HandlerResponseMessage reply;
    DWORD read = 0;
    return ::TransactNamedPipe(pipe.get(), const_cast<void*>(data), size, &reply, sizeof(reply),
                               &read, nullptr) &&
           read > 0;
  }

  std::wstring pipe_name_;
  RecordingDelegate delegate_;
  std::unique_ptr<ExceptionHandlerServer> server_;
  std::thread thread_;
  std::atomic<bool> run_returned_{false};
};

TEST_F(ExceptionHandlerServerTest, PingGetsZeroReply) {
  StartServer(true);
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  HandlerResponseMessage reply = {1, 2, 3};
  ASSERT_TRUE(Transact(ping, &reply));
  EXPECT_EQ(0u, reply.request_crash_dump_event);
  EXPECT_EQ(0u, reply.request_non_crash_dump_event);
  EXPECT_EQ(0u, reply.non_crash_dump_completed_event);
}

TEST_F(ExceptionHandlerServerTest, ForgedShutdownIsRefusedAndLogged) {
  StartServer(true);
  ScopedLogCapture log;
  HandlerRequestMessage shutdown = {};
  shutdown.type = HandlerRequestMessage::kShutdown;
  shutdown.shutdown.token = 12345;
  HandlerResponseMessage reply;
  // Both pipe threads would end if either accepted it.
  EXPECT_FALSE(Transact(shutdown, &reply));
  EXPECT_FALSE(Transact(shutdown, &reply));
  EXPECT_TRUE(log.Contains(2, "forged shutdown request, got: 12345"));
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  EXPECT_TRUE(Transact(ping, &reply));
  EXPECT_TRUE(Transact(ping, &reply));
}

TEST_F(ExceptionHandlerServerTest, RegistrationForAnotherProcessIsRefused) {
  StartServer(true);
  // A process that is not at the pipe's other end.
  wchar_t exe[MAX_PATH];
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --gtest_list_tests";
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION other = {};
  ASSERT_TRUE(base::CreateProcessRetryingStartupFailure([&] {
    return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                            CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &other);
  }));
  ScopedLogCapture log;
  HandlerResponseMessage reply;
  EXPECT_FALSE(Transact(RegisterRequest(other.dwProcessId), &reply));
  EXPECT_TRUE(
      log.Contains(2, "forged client pid, real pid: " + std::to_string(::GetCurrentProcessId()) +
                          ", got: " + std::to_string(other.dwProcessId)));
  ::TerminateProcess(other.hProcess, 0);
  ::CloseHandle(other.hThread);
  ::CloseHandle(other.hProcess);
  EXPECT_EQ(0, delegate_.calls.load());
}

TEST_F(ExceptionHandlerServerTest, MalformedRequestsGetNoReply) {
  StartServer(true);
  HandlerRequestMessage bad_version = RegisterRequest(::GetCurrentProcessId());
  bad_version.registration.version = 2;
  HandlerRequestMessage bad_type = {};
  bad_type.type = 9;
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::string full(reinterpret_cast<const char*>(&bad_version), sizeof(bad_version));
  const Case cases[] = {
      {full, "unexpected version. got: 2 expecting: 1"},
      {std::string(reinterpret_cast<const char*>(&bad_type), sizeof(bad_type)),
       "unhandled message type: 9"},
      {full.substr(0, 35), "ReadFile: expected 36, observed 35"},
      {full.substr(0, 4), "ReadFile: expected 36, observed 4"},
      {full + "x", "ReadFile: expected 36, observed more"},
      {std::string(200, '\xff'), "ReadFile: expected 36, observed more"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    EXPECT_FALSE(SendRaw(c.bytes.data(), static_cast<DWORD>(c.bytes.size()))) << c.message;
    EXPECT_TRUE(log.Contains(2, c.message)) << c.message;
  }
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  HandlerResponseMessage reply;
  EXPECT_TRUE(Transact(ping, &reply));
  EXPECT_TRUE(Transact(ping, &reply));
  EXPECT_EQ(0, delegate_.calls.load());
}

TEST_F(ExceptionHandlerServerTest, RegisteredClientGetsWorkingEvents) {
  StartServer(true);
  HandlerResponseMessage reply = {};
  ASSERT_TRUE(Transact(RegisterRequest(::GetCurrentProcessId()), &reply));
  ASSERT_NE(0u, reply.request_crash_dump_event);
  ASSERT_NE(0u, reply.request_non_crash_dump_event);
  ASSERT_NE(0u, reply.non_crash_dump_completed_event);
  // A dump without crashing: the delegate runs and the completion event is set.
  ASSERT_TRUE(::SetEvent(WidenHandle(reply.request_non_crash_dump_event)));
  EXPECT_EQ(WAIT_OBJECT_0,
            ::WaitForSingleObject(WidenHandle(reply.non_crash_dump_completed_event), 10000));
  EXPECT_EQ(1, delegate_.calls.load());
  EXPECT_EQ(::GetCurrentProcessId(), delegate_.last_process_id.load());
  EXPECT_EQ(kNonCrashInformation, delegate_.last_exception_information.load());
  EXPECT_EQ(kCriticalSection, delegate_.last_critical_section.load());
  for (uint32_t handle : {reply.request_crash_dump_event, reply.request_non_crash_dump_event,
                          reply.non_crash_dump_completed_event}) {
    ::CloseHandle(WidenHandle(handle));
  }
}

TEST_F(ExceptionHandlerServerTest, CrashedClientIsTerminatedAndNonPersistentServerEnds) {
  StartServer(false);
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(StartCrashingChild(pipe_name_, &child));
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.hProcess, 60000));
  DWORD exit_code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(child.hProcess, &exit_code));
  EXPECT_EQ(kCaptureExitCode, exit_code);
  EXPECT_EQ(child.dwProcessId, delegate_.last_process_id.load());
  EXPECT_EQ(kCrashInformation, delegate_.last_exception_information.load());
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  // The last client ended: the server shuts its pipe threads down and returns by itself.
  thread_.join();
  EXPECT_TRUE(run_returned_);
}

// Clients that hold both pipe instances without finishing their exchange are cut off at the
// deadline; the instances then serve others.
TEST_F(ExceptionHandlerServerTest, StalledConnectionsAreCutOffAtTheDeadline) {
  StartServer(true, /*pipe_io_timeout_ms=*/300);
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  struct Case {
    const char* name;
    bool send_request;  // A ping whose reply is never read; else nothing at all.
    const char* message;
  };
  for (const Case& c :
       {Case{"silent", false, "ReadFile: no request within 300 ms"},
        Case{"never reads its reply", true, "FlushFileBuffers: reply not read within 300 ms"}}) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    ScopedFileHANDLE stalled[2];
    for (ScopedFileHANDLE& pipe : stalled) {
      pipe = OpenPipe(pipe_name_, 30000);
      ASSERT_TRUE(pipe.is_valid());
      DWORD written = 0;
      if (c.send_request) {
        ASSERT_TRUE(::WriteFile(pipe.get(), &ping, sizeof(ping), &written, nullptr));
      }
    }
    // Both instances are taken: without a deadline this would wait for as long as the two
    // connections stay open.
    ScopedFileHANDLE pipe = OpenPipe(pipe_name_, 30000);
    ASSERT_TRUE(pipe.is_valid()) << "no instance became free";
    HandlerResponseMessage reply = {1, 2, 3};
    DWORD read = 0;
    ASSERT_TRUE(::TransactNamedPipe(pipe.get(), &ping, sizeof(ping), &reply, sizeof(reply), &read,
                                    nullptr));
    EXPECT_EQ(sizeof(reply), read);
    EXPECT_EQ(0u, reply.request_crash_dump_event);
    EXPECT_TRUE(log.Contains(2, c.message));
    // The stalled connections were ended by the server.
    for (ScopedFileHANDLE& stalled_pipe : stalled)
      EXPECT_TRUE(WaitUntilDisconnected(stalled_pipe.get(), 30000));
  }
}

// A client that writes its request and then reads the reply in a separate call gets every
// reply: the server does not disconnect before the client has read it.
TEST_F(ExceptionHandlerServerTest, SeparateWriteAndReadNeverLoseTheReply) {
  StartServer(true);
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  int lost = 0;
  DWORD last_error = 0;
  for (int i = 0; i < 1000; ++i) {
    ScopedFileHANDLE pipe = OpenPipe(pipe_name_, 30000);
    ASSERT_TRUE(pipe.is_valid());
    DWORD transferred = 0;
    ASSERT_TRUE(::WriteFile(pipe.get(), &ping, sizeof(ping), &transferred, nullptr));
    HandlerResponseMessage reply;
    if (!::ReadFile(pipe.get(), &reply, sizeof(reply), &transferred, nullptr) ||
        transferred != sizeof(reply)) {
      ++lost;
      last_error = ::GetLastError();
    }
  }
  EXPECT_EQ(0, lost) << "last error " << last_error;
}

TEST_F(ExceptionHandlerServerTest, PersistentServerOutlivesItsClients) {
  StartServer(true);
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(StartCrashingChild(pipe_name_, &child));
  ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.hProcess, 60000));
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  ::Sleep(200);
  EXPECT_FALSE(run_returned_);
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  HandlerResponseMessage reply;
  EXPECT_TRUE(Transact(ping, &reply));
}

// Holds each capture until the other client's capture has begun too (at most 60 s), and
// counts the captures that met: captures of different clients never wait for each other, so
// one client's long capture (its attachments being copied) delays no other's.
class RendezvousDelegate : public ExceptionDelegate {
 public:
  void ServerStarted() override { ::SetEvent(started_.get()); }
  uint32_t HandleException(HANDLE, uint64_t, uint64_t, CrashedClientHold) override {
    if (++arrived_ == 2)
      ::SetEvent(both_arrived_.get());
    if (::WaitForSingleObject(both_arrived_.get(), 60000) == WAIT_OBJECT_0)
      ++met;
    return kCaptureExitCode;
  }
  void WaitForStart() { ::WaitForSingleObject(started_.get(), INFINITE); }

  std::atomic<int> met{0};

 private:
  std::atomic<int> arrived_{0};
  ScopedKernelHANDLE started_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ScopedKernelHANDLE both_arrived_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

TEST(ExceptionHandlerServerCaptureTest, TwoClientsAreCapturedAtOnce) {
  RendezvousDelegate delegate;
  const std::wstring pipe_name = MakePipeName(::GetCurrentProcessId());
  ExceptionHandlerServer server(/*persistent=*/true);
  server.UsePipeName(pipe_name);
  std::thread thread([&] { server.Run(&delegate); });
  delegate.WaitForStart();
  PROCESS_INFORMATION children[2] = {};
  for (PROCESS_INFORMATION& child : children)
    EXPECT_TRUE(StartCrashingChild(pipe_name, &child));
  for (PROCESS_INFORMATION& child : children) {
    if (!child.hProcess)
      continue;
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.hProcess, 120000));
    DWORD exit_code = 0;
    EXPECT_TRUE(::GetExitCodeProcess(child.hProcess, &exit_code));
    EXPECT_EQ(kCaptureExitCode, exit_code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
  }
  EXPECT_EQ(2, delegate.met.load());
  server.Stop();
  thread.join();
}

// Holds each crash's capture until opened (at most 60 s); records whether the server handed
// it a hold, and the thread the client's crash record names.
class HoldRecordingDelegate : public ExceptionDelegate {
 public:
  void ServerStarted() override { ::SetEvent(started_.get()); }
  uint32_t HandleException(HANDLE process, uint64_t exception_information, uint64_t,
                           CrashedClientHold hold) override {
    held = hold.held();
    ExceptionInformationRecord record = {};
    if (::ReadProcessMemory(process, reinterpret_cast<const void*>(exception_information), &record,
                            sizeof(record), nullptr)) {
      crashing_thread = record.thread_id;
    }
    ::SetEvent(inside_.get());
    ::WaitForSingleObject(open_.get(), 60000);
    return kCaptureExitCode;
  }
  void WaitForStart() { ::WaitForSingleObject(started_.get(), INFINITE); }
  bool WaitUntilInside() { return ::WaitForSingleObject(inside_.get(), 60000) == WAIT_OBJECT_0; }
  void Open() { ::SetEvent(open_.get()); }

  std::atomic<bool> held{false};
  std::atomic<uint32_t> crashing_thread{0};

 private:
  ScopedKernelHANDLE started_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ScopedKernelHANDLE inside_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ScopedKernelHANDLE open_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// The server holds a crashed client from the moment it hears of the crash, before the capture
// runs, and hands the hold to the capture: while the capture has not let it go, every thread
// of the client but the crashing one is suspended, so that its main thread, asked meanwhile
// to end the process with a code of its own, never does; the client ends with the capture's
// code. The crashing thread stays free.
TEST(ExceptionHandlerServerHoldTest, ACrashedClientIsHeldFromItsCrashUntilItsCapture) {
  HoldRecordingDelegate delegate;
  const std::wstring pipe_name = MakePipeName(::GetCurrentProcessId());
  ExceptionHandlerServer server(/*persistent=*/true);
  server.UsePipeName(pipe_name);
  std::thread thread([&] { server.Run(&delegate); });
  delegate.WaitForStart();
  const std::string exit_name =
      "snagwell_server_test_exit_" + std::to_string(::GetCurrentProcessId());
  const ScopedKernelHANDLE exit(::CreateEventA(nullptr, TRUE, FALSE, exit_name.c_str()));
  ASSERT_TRUE(exit.is_valid());
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(StartChild(L"RegisterAndCrashOnASecondThread", pipe_name, &child, exit_name));
  ASSERT_TRUE(delegate.WaitUntilInside());
  EXPECT_TRUE(delegate.held.load());
  ::SetEvent(exit.get());
  const std::map<uint64_t, DWORD> counts = testing_support::SuspendCountsOf(child.dwProcessId);
  EXPECT_GE(counts.size(), 2u);
  EXPECT_EQ(1u, counts.count(delegate.crashing_thread.load()));
  for (const auto& [id, count] : counts)
    EXPECT_EQ(id == delegate.crashing_thread.load() ? 0u : 1u, count) << "thread " << id;
  delegate.Open();
  EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.hProcess, 60000));
  DWORD exit_code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(child.hProcess, &exit_code));
  EXPECT_EQ(kCaptureExitCode, exit_code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  server.Stop();
  thread.join();
}

// Holds every dump until released (at most 60 s) and counts those inside at once.
class GateDelegate : public ExceptionDelegate {
 public:
  void ServerStarted() override { ::SetEvent(started_.get()); }
  uint32_t HandleException(HANDLE, uint64_t, uint64_t, CrashedClientHold) override {
    const int now = ++inside;
    int most_so_far = most.load();
    while (now > most_so_far && !most.compare_exchange_weak(most_so_far, now)) {
    }
    ::WaitForSingleObject(open_.get(), 60000);
    --inside;
    ++calls;
    return kCaptureExitCode;
  }
  void HandleDumpWithoutCrash(HANDLE process, uint64_t information, uint64_t section) override {
    ++calls_without_crash;
    HandleException(process, information, section, CrashedClientHold());
  }
  void DumpQueued(DumpKind kind) override {
    ++(kind == DumpKind::kWithoutCrash ? queued : queued_crashes);
  }
  void WaitForStart() { ::WaitForSingleObject(started_.get(), INFINITE); }
  void Open() { ::SetEvent(open_.get()); }

  std::atomic<int> queued{0};  // Dumps without a crash.
  std::atomic<int> queued_crashes{0};
  std::atomic<int> calls_without_crash{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};

 private:
  ScopedKernelHANDLE started_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ScopedKernelHANDLE open_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Three hundred clients ask for a dump at once: kMaxDumpsAtOnce dumps run, the others wait in
// the server's queue, each without a thread of its own, and all are served in the end. The
// clients are this process itself, registered 300 times (the pipe confirms it), asking for
// dumps without crashing.
TEST(ExceptionHandlerServerQueueTest, DumpRequestsBeyondTheBoundHoldNoThread) {
  constexpr int kClients = 300;
  GateDelegate delegate;
  const std::wstring pipe_name = MakePipeName(::GetCurrentProcessId());
  ExceptionHandlerServer server(/*persistent=*/true);
  server.UsePipeName(pipe_name);
  std::thread thread([&] { server.Run(&delegate); });
  delegate.WaitForStart();
  const int before = testing_support::ThreadsOfThisProcess();

  std::vector<HandlerResponseMessage> replies(kClients);
  for (HandlerResponseMessage& reply : replies) {
    ASSERT_TRUE(
        TransactWithHandlerServer(pipe_name, RegisterRequest(::GetCurrentProcessId()), &reply));
  }
  const int registered = testing_support::ThreadsOfThisProcess();
  for (const HandlerResponseMessage& reply : replies)
    ASSERT_TRUE(::SetEvent(WidenHandle(reply.request_non_crash_dump_event)));
  // Every request has reached the server: the bound runs, the rest wait in the queue.
  for (int i = 0; i < 6000 && !(delegate.inside.load() == kMaxDumpsAtOnce &&
                                server.dumps_waiting() == kClients - kMaxDumpsAtOnce);
       ++i) {
    ::Sleep(10);
  }
  EXPECT_EQ(kMaxDumpsAtOnce, delegate.inside.load());
  EXPECT_EQ(kClients - kMaxDumpsAtOnce, server.dumps_waiting());
  // The delegate heard of every request as it was queued, those still waiting included (it
  // holds their dumps' room from then on).
  EXPECT_EQ(kClients, delegate.queued.load());
  // The requests add the queue's threads, no more. (The registrations add the system's wait
  // threads, and the system's own timer and pool threads may start meanwhile: not counted.)
  const int requested = testing_support::ThreadsOfThisProcess();
  EXPECT_LE(requested - registered, kMaxDumpsAtOnce)
      << "before the registrations " << before << ", after " << registered;

  delegate.Open();
  for (const HandlerResponseMessage& reply : replies) {
    EXPECT_EQ(WAIT_OBJECT_0,
              ::WaitForSingleObject(WidenHandle(reply.non_crash_dump_completed_event), 60000));
  }
  EXPECT_EQ(kClients, delegate.calls.load());
  EXPECT_EQ(kClients, delegate.queued.load());
  // Each was heard of, and served, as a dump without a crash.
  EXPECT_EQ(0, delegate.queued_crashes.load());
  EXPECT_EQ(kClients, delegate.calls_without_crash.load());
  EXPECT_EQ(kMaxDumpsAtOnce, delegate.most.load());
  for (const HandlerResponseMessage& reply : replies) {
    for (uint32_t handle : {reply.request_crash_dump_event, reply.request_non_crash_dump_event,
                            reply.non_crash_dump_completed_event}) {
      ::CloseHandle(WidenHandle(handle));
    }
  }
  server.Stop();
  thread.join();
}

}  // namespace
}  // namespace snagwell
