#include "crash/util/win/exception_handler_server.h"

#include <windows.h>
#include <stddef.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "crash/util/file/file_io.h"
#include "crash/util/thread/work_queue.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/registration_protocol_win.h"

namespace snagwell {

namespace internal {

// One registered client: its events, process and addresses, and the three thread-pool waits
// on them. A dump request is queued on the server's dump queue (the wait's callback, run in
// the system's wait thread, holds a crashed client and queues the request, never waiting for
// it), and the record stays until every dump queued for it has run: its process end is
// handed to the main loop only then. Destruction unregisters the waits, waiting for running
// callbacks.
class ClientRecord {
 public:
  ClientRecord(HANDLE port, WorkQueue* dumps, ExceptionDelegate* delegate, HANDLE process,
               HANDLE crash_dump_requested_event, HANDLE non_crash_dump_requested_event,
               HANDLE non_crash_dump_completed_event, uint64_t crash_exception_information,
               uint64_t non_crash_exception_information, uint64_t debug_critical_section)
      : port_(port),
        dumps_(dumps),
        delegate_(delegate),
        crash_dump_requested_event_(crash_dump_requested_event),
        non_crash_dump_requested_event_(non_crash_dump_requested_event),
        non_crash_dump_completed_event_(non_crash_dump_completed_event),
        process_(process),
        crash_exception_information_(crash_exception_information),
        non_crash_exception_information_(non_crash_exception_information),
        debug_critical_section_(debug_critical_section) {
    Register(&crash_dump_wait_, crash_dump_requested_event_.get(), &OnCrashDumpEvent,
             WT_EXECUTEINWAITTHREAD, "RegisterWaitForSingleObject crash dump requested");
    Register(&non_crash_dump_wait_, non_crash_dump_requested_event_.get(), &OnNonCrashDumpEvent,
             WT_EXECUTEINWAITTHREAD, "RegisterWaitForSingleObject non-crash dump requested");
    Register(&process_end_wait_, process_.get(), &OnProcessEnd,
             WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE,
             "RegisterWaitForSingleObject process end");
  }

  ClientRecord(const ClientRecord&) = delete;
  ClientRecord& operator=(const ClientRecord&) = delete;

  ~ClientRecord() {
    StopWaits();
    process_.reset();
    non_crash_dump_completed_event_.reset();
    non_crash_dump_requested_event_.reset();
    crash_dump_requested_event_.reset();
  }

  // Unregisters the waits, waiting for running callbacks: no dump is queued afterwards.
  void StopWaits() {
    for (HANDLE* wait : {&crash_dump_wait_, &non_crash_dump_wait_, &process_end_wait_}) {
      if (*wait != INVALID_HANDLE_VALUE) {
        ::UnregisterWaitEx(*wait, INVALID_HANDLE_VALUE);
        *wait = INVALID_HANDLE_VALUE;
      }
    }
  }

  HANDLE process() const { return process_.get(); }
  HANDLE crash_dump_requested_event() const { return crash_dump_requested_event_.get(); }
  HANDLE non_crash_dump_requested_event() const { return non_crash_dump_requested_event_.get(); }
  HANDLE non_crash_dump_completed_event() const { return non_crash_dump_completed_event_.get(); }

 private:
  void Register(HANDLE* wait, HANDLE object, WAITORTIMERCALLBACK callback, ULONG flags,
                const char* message) {
    HANDLE handle = nullptr;
    if (!::RegisterWaitForSingleObject(&handle, object, callback, this, INFINITE, flags)) {
      PLOG(ERROR) << message;
      return;
    }
    *wait = handle;
  }

  // Wait callbacks run in the system's wait thread, which serves other clients' waits too:
  // they hold a crashed client and queue the work, and never wait for it.
  static void CALLBACK OnCrashDumpEvent(void* context, BOOLEAN) {
    static_cast<ClientRecord*>(context)->QueueDump(/*crash=*/true);
  }

  static void CALLBACK OnNonCrashDumpEvent(void* context, BOOLEAN) {
    static_cast<ClientRecord*>(context)->QueueDump(/*crash=*/false);
  }

  static void CALLBACK OnProcessEnd(void* context, BOOLEAN) {
    ClientRecord* self = static_cast<ClientRecord*>(context);
    {
      base::AutoLock hold(self->state_lock_);
      self->ended_ = true;
      if (self->dumps_queued_ > 0)
        return;  // The last dump hands the end on.
      self->handed_over_ = true;
    }
    self->HandEndToMainLoop();
  }

  void QueueDump(bool crash) {
    {
      base::AutoLock hold(state_lock_);
      // A request that the process made just before it ended, seen after its end was handed
      // on: the record may go at any moment, and there is no process left to capture.
      if (handed_over_)
        return;
      ++dumps_queued_;
    }
    // A crashed client is held from now on, wherever its crash then waits (for a thread of
    // the queue, its capture's turn, the client id), until its capture ends it: none of its
    // other threads runs again to end it with a code of its own and lose the crash.
    auto hold = std::make_shared<CrashedClientHold>();
    if (crash)
      *hold = CrashedClientHold::Take(process_.get(), crash_exception_information_);
    delegate_->DumpQueued(crash ? DumpKind::kCrash : DumpKind::kWithoutCrash);
    dumps_->Post([this, crash, hold] { RunDump(crash, std::move(*hold)); });
  }

  // On a thread of the dump queue. The record's dumps never overlap.
  void RunDump(bool crash, CrashedClientHold hold) {
    {
      base::AutoLock dump(dump_lock_);
      if (crash) {
        const uint32_t exit_code = delegate_->HandleException(
            process_.get(), crash_exception_information_, debug_critical_section_, std::move(hold));
        ::TerminateProcess(process_.get(), exit_code);
      } else {
        delegate_->HandleDumpWithoutCrash(process_.get(), non_crash_exception_information_,
                                          debug_critical_section_);
        if (!::SetEvent(non_crash_dump_completed_event_.get()))
          PLOG(ERROR) << "SetEvent";
      }
    }
    {
      base::AutoLock hold(state_lock_);
      if (--dumps_queued_ > 0 || !ended_)
        return;
      handed_over_ = true;
    }
    HandEndToMainLoop();
  }

  // The main loop may destroy the record at once: nothing of it is touched afterwards.
  void HandEndToMainLoop() {
    ::PostQueuedCompletionStatus(port_, 0, reinterpret_cast<ULONG_PTR>(this), nullptr);
  }

  HANDLE crash_dump_wait_ = INVALID_HANDLE_VALUE;
  HANDLE non_crash_dump_wait_ = INVALID_HANDLE_VALUE;
  HANDLE process_end_wait_ = INVALID_HANDLE_VALUE;
  base::Lock dump_lock_;      // Held while one of the record's dumps runs.
  base::Lock state_lock_;     // Guards the three fields below.
  int dumps_queued_ = 0;      // Queued or running.
  bool ended_ = false;        // The process ended.
  bool handed_over_ = false;  // The end went to the main loop.
  HANDLE port_;
  WorkQueue* dumps_;
  ExceptionDelegate* delegate_;
  ScopedKernelHANDLE crash_dump_requested_event_;
  ScopedKernelHANDLE non_crash_dump_requested_event_;
  ScopedKernelHANDLE non_crash_dump_completed_event_;
  ScopedKernelHANDLE process_;
  uint64_t crash_exception_information_;
  uint64_t non_crash_exception_information_;
  uint64_t debug_critical_section_;
};

// Bounds the blocking I/O of one pipe connection: once armed, it cancels the pipe thread's
// synchronous I/O when the deadline passes, and again every kRecancelMs until disarmed, so
// that an operation started just after the deadline is cut off as well. A client that
// connects and then sends nothing, or never takes its reply, thus holds a pipe instance for
// one deadline at most instead of for ever.
class ConnectionDeadline {
 public:
  // `thread` (borrowed) is the pipe thread whose I/O is cancelled.
  explicit ConnectionDeadline(HANDLE thread) : thread_(thread) {}
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline() { Disarm(); }

  void Arm(DWORD timeout_ms) {
    expired_.store(false);
    if (!::CreateTimerQueueTimer(&timer_, nullptr, &OnDeadline, this, timeout_ms, kRecancelMs,
                                 WT_EXECUTEINTIMERTHREAD)) {
      PLOG(ERROR) << "CreateTimerQueueTimer";
      timer_ = nullptr;
    }
  }

  // Waits for a running cancellation to finish, so that none reaches the next connection.
  void Disarm() {
    if (timer_) {
      ::DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
      timer_ = nullptr;
    }
  }

  // True once the deadline passed: no further I/O should be started.
  bool expired() const { return expired_.load(); }

 private:
  static constexpr DWORD kRecancelMs = 100;

  static void CALLBACK OnDeadline(void* context, BOOLEAN) {
    auto* self = static_cast<ConnectionDeadline*>(context);
    self->expired_.store(true);
    ::CancelSynchronousIo(self->thread_);
  }

  HANDLE thread_;
  HANDLE timer_ = nullptr;
  std::atomic<bool> expired_{false};
};

struct PipeServiceState {
  HANDLE port;
  WorkQueue* dumps;
  ScopedFileHANDLE pipe;
  ExceptionDelegate* delegate;
  base::Lock* clients_lock;
  ClientRecords* clients;
  uint64_t shutdown_token;
  DWORD io_timeout_ms;
  ConnectionDeadline* deadline = nullptr;  // Set by the pipe thread.
};

}  // namespace internal

namespace {

using internal::ClientRecord;
using internal::ConnectionDeadline;
using internal::PipeServiceState;

using GetNamedPipeClientProcessIdFunction = BOOL(WINAPI*)(HANDLE, ULONG*);

HANDLE DuplicateEventInto(HANDLE process, HANDLE event) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event, process, &duplicate,
                         SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, 0)) {
    PLOG(ERROR) << "DuplicateHandle";
    return nullptr;
  }
  return duplicate;
}

// Writes `reply` and waits until the client has read it, or the connection's deadline
// passed: disconnecting an instance throws away whatever its client has not read yet, and a
// client that writes and then reads on its own (not in one transaction) would lose its reply.
void WriteReply(PipeServiceState* state, const HandlerResponseMessage& reply) {
  if (!LoggingWriteFile(state->pipe.get(), &reply, sizeof(reply)))
    return;
  if (!::FlushFileBuffers(state->pipe.get())) {
    if (state->deadline->expired()) {
      LOG(ERROR) << "FlushFileBuffers: reply not read within " << state->io_timeout_ms << " ms";
    } else if (::GetLastError() != ERROR_BROKEN_PIPE &&
               ::GetLastError() != ERROR_PIPE_NOT_CONNECTED) {
      // A client that has read its reply and closed its end is done, not a failure.
      PLOG(ERROR) << "FlushFileBuffers";
    }
  }
}

// Serves one connection; true when it was a valid shutdown request.
bool ServiceClientConnection(PipeServiceState* state) {
  // One message, read whole: a message of another length is refused at once rather than
  // waited on (its sender is waiting for the reply, so waiting for more would stall the
  // instance for good).
  HandlerRequestMessage message;
  DWORD read = 0;
  if (!::ReadFile(state->pipe.get(), &message, sizeof(message), &read, nullptr)) {
    if (::GetLastError() == ERROR_MORE_DATA)
      LOG(ERROR) << "ReadFile: expected " << sizeof(message) << ", observed more";
    else if (state->deadline->expired())
      LOG(ERROR) << "ReadFile: no request within " << state->io_timeout_ms << " ms";
    else
      PLOG(ERROR) << "ReadFile";
    return false;
  }
  if (read != sizeof(message)) {
    LOG(ERROR) << "ReadFile: expected " << sizeof(message) << ", observed " << read;
    return false;
  }
  const HandlerResponseMessage zero_reply = {};
  switch (message.type) {
    case HandlerRequestMessage::kPing:
      WriteReply(state, zero_reply);
      return false;
    case HandlerRequestMessage::kShutdown:
      if (message.shutdown.token != state->shutdown_token) {
        LOG(ERROR) << "forged shutdown request, got: " << message.shutdown.token;
        return false;
      }
      WriteReply(state, zero_reply);
      return true;
    case HandlerRequestMessage::kRegister:
      break;
    default:
      LOG(ERROR) << "unhandled message type: " << message.type;
      return false;
  }

  const auto& registration = message.registration;
  if (registration.version != kHandlerProtocolVersion) {
    LOG(ERROR) << "unexpected version. got: " << registration.version
               << " expecting: " << kHandlerProtocolVersion;
    return false;
  }

  // The claimed process id is never taken on trust: the pipe must confirm that this very
  // process is at its other end, or the server would hand events to (and later suspend and
  // terminate) a process of the sender's choosing.
  static const auto get_client_process_id = reinterpret_cast<GetNamedPipeClientProcessIdFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "GetNamedPipeClientProcessId"));
  ULONG real_pid = 0;
  if (!get_client_process_id) {
    LOG(ERROR) << "GetNamedPipeClientProcessId unavailable, refusing registration";
    return false;
  }
  if (!get_client_process_id(state->pipe.get(), &real_pid)) {
    PLOG(ERROR) << "GetNamedPipeClientProcessId";
    return false;
  }
  if (real_pid != registration.client_process_id) {
    LOG(ERROR) << "forged client pid, real pid: " << real_pid
               << ", got: " << registration.client_process_id;
    return false;
  }

  ScopedKernelHANDLE client_process(
      ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, registration.client_process_id));
  if (!client_process.is_valid()) {
    if (!::ImpersonateNamedPipeClient(state->pipe.get())) {
      PLOG(ERROR) << "ImpersonateNamedPipeClient";
      return false;
    }
    client_process.reset(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, registration.client_process_id));
    CHECK(::RevertToSelf());
    if (!client_process.is_valid()) {
      LOG(ERROR) << "failed to open " << registration.client_process_id;
      return false;
    }
  }

  HandlerResponseMessage reply = {};
  {
    base::AutoLock lock(*state->clients_lock);
    HANDLE events[3];
    for (HANDLE& event : events) {
      event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
      if (!event)
        PLOG(ERROR) << "CreateEvent";
    }
    auto record = std::make_unique<ClientRecord>(
        state->port, state->dumps, state->delegate, client_process.release(), events[0], events[1],
        events[2], registration.crash_exception_information,
        registration.non_crash_exception_information, registration.debug_critical_section_address);
    // Still under the lock: a client that ends at once has its record removed by the main
    // loop, which takes this lock first.
    reply.request_crash_dump_event =
        NarrowHandle(DuplicateEventInto(record->process(), record->crash_dump_requested_event()));
    reply.request_non_crash_dump_event = NarrowHandle(
        DuplicateEventInto(record->process(), record->non_crash_dump_requested_event()));
    reply.non_crash_dump_completed_event = NarrowHandle(
        DuplicateEventInto(record->process(), record->non_crash_dump_completed_event()));
    ClientRecord* key = record.get();
    state->clients->emplace(key, std::move(record));
  }

  WriteReply(state, reply);
  return false;
}

DWORD WINAPI PipeServiceThreadMain(void* context) {
  std::unique_ptr<PipeServiceState> state(static_cast<PipeServiceState*>(context));
  HANDLE self = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                         THREAD_TERMINATE, FALSE, 0)) {
    PLOG(FATAL) << "DuplicateHandle";
  }
  const ScopedKernelHANDLE thread(self);
  ConnectionDeadline deadline(thread.get());
  state->deadline = &deadline;
  for (;;) {
    // Waiting for a client has no deadline; serving one has.
    const BOOL connected = ::ConnectNamedPipe(state->pipe.get(), nullptr);
    if (connected || ::GetLastError() == ERROR_PIPE_CONNECTED) {
      deadline.Arm(state->io_timeout_ms);
      const bool shutdown = ServiceClientConnection(state.get());
      deadline.Disarm();
      if (shutdown)
        break;
    } else {
      PLOG(ERROR) << "ConnectNamedPipe";
    }
    ::DisconnectNamedPipe(state->pipe.get());
  }
  return 0;
}

// The thread owns `state` once it runs.
HANDLE StartPipeThread(std::unique_ptr<PipeServiceState> state) {
  HANDLE thread = ::CreateThread(nullptr, 0, &PipeServiceThreadMain, state.get(), 0, nullptr);
  if (!thread)
    PLOG(FATAL) << "CreateThread";
  state.release();
  return thread;
}

}  // namespace

ExceptionHandlerServer::ExceptionHandlerServer(bool persistent)
    : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)),
      persistent_(persistent) {
  if (!port_.is_valid())
    PLOG(FATAL) << "CreateIoCompletionPort";
}

ExceptionHandlerServer::~ExceptionHandlerServer() {
  RemoveClients();
}

void ExceptionHandlerServer::RemoveClients() {
  base::AutoLock lock(clients_lock_);
  // No dump is queued once the waits are gone; those queued run before their records go.
  for (auto& client : clients_)
    client.second->StopWaits();
  dumps_.WaitUntilIdle();
  clients_.clear();
}

void ExceptionHandlerServer::UsePipeName(const std::wstring& pipe_name) {
  pipe_name_ = pipe_name;
}

void ExceptionHandlerServer::RegisterInitialClient(const InitialClientData& data,
                                                   ExceptionDelegate* delegate) {
  first_pipe_instance_.reset(data.first_pipe_instance());
  // FILE_NAME_INFO: a 4-byte length in bytes, then the name without the "\\.\pipe" prefix.
  alignas(FILE_NAME_INFO) uint8_t buffer[528] = {};
  if (!::GetFileInformationByHandleEx(first_pipe_instance_.get(), FileNameInfo, buffer,
                                      sizeof(buffer))) {
    PLOG(FATAL) << "GetFileInformationByHandleEx";
  }
  const FILE_NAME_INFO* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
  const size_t max_units = (sizeof(buffer) - offsetof(FILE_NAME_INFO, FileName)) / 2;
  const size_t units = std::min<size_t>(info->FileNameLength / 2, max_units);
  pipe_name_ = L"\\\\.\\pipe" + std::wstring(info->FileName, units);

  base::AutoLock lock(clients_lock_);
  auto record = std::make_unique<ClientRecord>(
      port_.get(), &dumps_, delegate, data.client_process(), data.request_crash_dump(),
      data.request_non_crash_dump(), data.non_crash_dump_completed(),
      data.crash_exception_information(), data.non_crash_exception_information(),
      data.debug_critical_section_address());
  ClientRecord* key = record.get();
  clients_.emplace(key, std::move(record));
}

void ExceptionHandlerServer::Run(ExceptionDelegate* delegate) {
  const uint64_t shutdown_token = base::RandUint64();

  HANDLE threads[2] = {};
  for (int i = 0; i < 2; ++i) {
    ScopedFileHANDLE pipe;
    if (i == 0 && first_pipe_instance_.is_valid())
      pipe.reset(first_pipe_instance_.release());
    else
      pipe.reset(CreateNamedPipeInstance(pipe_name_, i == 0));
    if (!pipe.is_valid())
      PLOG(FATAL) << "CreateNamedPipe";
    auto state = std::make_unique<PipeServiceState>();
    state->port = port_.get();
    state->dumps = &dumps_;
    state->pipe = std::move(pipe);
    state->delegate = delegate;
    state->clients_lock = &clients_lock_;
    state->clients = &clients_;
    state->shutdown_token = shutdown_token;
    state->io_timeout_ms = pipe_io_timeout_ms_;
    threads[i] = StartPipeThread(std::move(state));
  }

  delegate->ServerStarted();

  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ::GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
    if (key == 0)
      break;
    base::AutoLock lock(clients_lock_);
    clients_.erase(reinterpret_cast<ClientRecord*>(key));
    if (!persistent_ && clients_.empty())
      break;
  }

  HandlerRequestMessage shutdown = {};
  shutdown.type = HandlerRequestMessage::kShutdown;
  shutdown.shutdown.token = shutdown_token;
  HandlerResponseMessage reply;
  for (int i = 0; i < 2; ++i)
    TransactWithHandlerServer(pipe_name_, shutdown, &reply);
  for (HANDLE thread : threads)
    ::WaitForSingleObject(thread, INFINITE);
  RemoveClients();
  for (HANDLE thread : threads)
    ::CloseHandle(thread);
}

void ExceptionHandlerServer::Stop() {
  ::PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr);
}

}  // namespace snagwell
