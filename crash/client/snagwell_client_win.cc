/*
 * Sets up crash reporting for this process on Windows. StartHandler creates the pipe instance,
 * inheritable events and process-wide records, and installs the unhandled-exception filter, a
 * vectored heap-corruption handler and a SIGABRT handler. It then launches the handler process,
 * either at once or on a new thread. The launch passes the events, this process's handle and the
 * records' addresses on the handler's command line, restricts inherited handles to those when the
 * attribute-list API exists, and pings the handler over the pipe; the answer sets g_launch_state.
 * A crashing thread waits for that state, records its exception, signals the handler and waits for
 * it to end the process.
 */
#include "crash/client/snagwell_client_win.h"

#include <windows.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/check.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"
#include "crash/util/win/capture_context.h"
#include "crash/util/win/command_line.h"
#include "crash/util/win/critical_section_with_debug_info.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/initial_client_data.h"
#include "crash/util/win/loader_lock.h"
#include "crash/util/win/registration_protocol_win.h"

namespace snagwell {

namespace {

constexpr DWORD kHandlerFailedToStart = 0xFFFF7001;
constexpr DWORD kCrashServerResponseTimeoutMs = 60000;
constexpr DWORD kSigabrtExceptionCode = 0x40000015;
constexpr int kMaxPipeNameAttempts = 5;

enum LaunchState : int { kLaunchUnknown = 0, kLaunchSucceeded = 1, kLaunchFailed = 2 };

// Process-wide client state, kept until the process ends; the handler reads the records and
// the critical section from outside.
HANDLE g_signal_exception = nullptr;
HANDLE g_signal_non_crash_dump = nullptr;
HANDLE g_non_crash_dump_done = nullptr;
ExceptionInformation g_crash_exception_information;
ExceptionInformation g_non_crash_exception_information;
CRITICAL_SECTION g_critical_section_with_debug_info;
base::Lock* g_non_crash_dump_lock = nullptr;
// Every failing launch path stores kLaunchFailed before returning, and a successful ping stores
// kLaunchSucceeded. ClientCrashFilter polls this value, so the value must not stay unknown once a
// launch has finished.
std::atomic<int> g_launch_state{kLaunchUnknown};
// The handler process this client started (owned until the process ends), set as soon as it
// exists, before the launch state becomes kLaunchSucceeded.
std::atomic<HANDLE> g_handler_process{nullptr};

// Whether the handler process this client started has ended.
bool HandlerProcessEnded() {
  // A zero timeout only polls. When no handle exists yet, the handler counts as still running.
  const HANDLE handler = g_handler_process.load();
  return handler && ::WaitForSingleObject(handler, 0) == WAIT_OBJECT_0;
}
std::atomic<bool> g_crash_in_progress{false};

// Everything the launch needs. It is heap-allocated so that it can outlive StartHandler when the
// launch runs on its own thread.
struct StartHandlerData {
  base::FilePath handler;
  base::FilePath database;
  base::FilePath metrics_dir;
  std::string url;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> arguments;
  std::vector<base::FilePath> attachments;
  std::wstring pipe_name;
  ScopedFileHANDLE first_pipe_instance;
};

// The loop keeps the [[noreturn]] promise in case TerminateProcess returns.
[[noreturn]] void TerminateSelf(DWORD code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  for (;;)
    ::SleepEx(INFINITE, FALSE);
}

// Never returns: every path ends in TerminateSelf or an endless sleep. Polling every 1 ms lets a
// crash during an asynchronous launch wait for the launch's outcome.
LONG WINAPI ClientCrashFilter(EXCEPTION_POINTERS* pointers) {
  // The launch waits for the handler's first answer; a handler that ended before giving it
  // never will, so that wait is no reason to keep a crashed client alive.
  while (g_launch_state.load() == kLaunchUnknown) {
    if (HandlerProcessEnded()) {
      LOG(ERROR) << "crash server exited while starting, self-terminating";
      TerminateSelf(kHandlerFailedToStart);
    }
    ::Sleep(1);
  }
  if (g_launch_state.load() == kLaunchFailed) {
    LOG(ERROR) << "crash server failed to launch, self-terminating";
    TerminateSelf(kHandlerFailedToStart);
  }
  // Only the first crashing thread gets false here and fills the shared record; any later thread
  // would overwrite it.
  if (g_crash_in_progress.exchange(true)) {
    // Another thread asked for the dump already; the handler ends this process.
    ::SleepEx(INFINITE, FALSE);
  }
  g_crash_exception_information.thread_id = ::GetCurrentThreadId();
  // This is the address of this thread's EXCEPTION_POINTERS inside this process, which the handler
  // reads from outside.
  g_crash_exception_information.exception_pointers = reinterpret_cast<uintptr_t>(pointers);
  ::SetEvent(g_signal_exception);
  // From here on the handler holds every other thread of this process, wherever it stopped
  // (inside the heap's or the log's lock, say): this thread takes no lock and allocates
  // nothing, logging included, until the process ends.
  // The handler normally terminates this process during this wait. One that has ended (it
  // was killed) never will: waiting out the whole time would only keep a dead client around,
  // and would keep its held threads suspended for good.
  ::WaitForSingleObject(g_handler_process.load(), kCrashServerResponseTimeoutMs);
  TerminateSelf(kHandlerFailedToStart);
}

// Only STATUS_HEAP_CORRUPTION is passed on, because ClientCrashFilter does not come back. Every
// other exception continues the search.
LONG WINAPI ClientHeapCorruptionHandler(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == STATUS_HEAP_CORRUPTION)
    ClientCrashFilter(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Builds an exception for SIGABRT from the current registers, so the handler gets the same kind of
// record as for a real exception. The records are static rather than on the stack, and the address
// uses the x64 Rip register.
void ClientAbortHandler(int) {
  static CONTEXT context;
  CaptureRegisterContext(&context);
  static EXCEPTION_RECORD record;
  record.ExceptionCode = kSigabrtExceptionCode;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionRecord = nullptr;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  record.NumberParameters = 0;
  static EXCEPTION_POINTERS pointers;
  pointers.ExceptionRecord = &record;
  pointers.ContextRecord = &context;
  ClientCrashFilter(&pointers);
}

// Inheritable so the handler process receives it; auto-reset and initially unsignalled. If
// creation fails, the process ends through PLOG(FATAL).
HANDLE CreateInheritableEvent() {
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, TRUE};
  HANDLE event = ::CreateEventW(&attributes, FALSE, FALSE, nullptr);
  if (!event)
    PLOG(FATAL) << "CreateEvent";
  return event;
}

using InitializeProcThreadAttributeListFunction = decltype(&::InitializeProcThreadAttributeList);
using UpdateProcThreadAttributeFunction = decltype(&::UpdateProcThreadAttribute);
using DeleteProcThreadAttributeListFunction = decltype(&::DeleteProcThreadAttributeList);

bool StartHandlerProcess(std::unique_ptr<StartHandlerData> data) {
  // The launch must not run while this thread holds the loader lock; the CHECK stops the process
  // otherwise.
  CHECK(!HoldsLoaderLock());
  std::wstring command_line =
      BuildHandlerCommandLine(data->handler, data->database, data->metrics_dir, data->url,
                              data->annotations, data->arguments, data->attachments);

  bool result = false;
  // An inheritable handle to this process, so the handler receives a handle to its client. Its
  // value goes into the initial client data.
  ScopedKernelHANDLE this_process(::OpenProcess(PROCESS_ALL_ACCESS, TRUE, ::GetCurrentProcessId()));
  if (!this_process.is_valid()) {
    PLOG(ERROR) << "OpenProcess";
    g_launch_state.store(kLaunchFailed);
    return false;
  }

  // The handle values and the records' addresses travel as text in one argument. They are usable
  // by the handler because it inherits the handles and reads the records from outside this
  // process.
  const InitialClientData initial_client_data(
      g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done,
      data->first_pipe_instance.get(), this_process.get(),
      reinterpret_cast<uintptr_t>(&g_crash_exception_information),
      reinterpret_cast<uintptr_t>(&g_non_crash_exception_information),
      reinterpret_cast<uintptr_t>(&g_critical_section_with_debug_info));
  AppendQuotedArgument(
      MakeHandlerArgument("initial-client-data", base::UTF8ToWide(initial_client_data.ToText())),
      &command_line);

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  // STARTF_USESTDHANDLES hands this process's standard handles to the handler.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_FORCEOFFFEEDBACK;
  startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD creation_flags = 0;

  // Looked up once at run time. Without InitializeProcThreadAttributeList or
  // UpdateProcThreadAttribute, no attribute list is used, and because bInheritHandles is TRUE the
  // handler inherits every inheritable handle.
  static const auto initialize_list = reinterpret_cast<InitializeProcThreadAttributeListFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "InitializeProcThreadAttributeList"));
  static const auto update_attribute = reinterpret_cast<UpdateProcThreadAttributeFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "UpdateProcThreadAttribute"));
  static const auto delete_list = reinterpret_cast<DeleteProcThreadAttributeListFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "DeleteProcThreadAttributeList"));

  std::unique_ptr<uint8_t[]> list_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  std::vector<HANDLE> handles;
  // Releases only what the list initialisation set up; list_storage frees the memory.
  auto cleanup = [&] {
    if (list && delete_list)
      delete_list(list);
  };
  if (initialize_list && update_attribute) {
    SIZE_T size = 0;
    // The size query must fail with ERROR_INSUFFICIENT_BUFFER. Success, or any other error, ends
    // the launch as failed.
    if (initialize_list(nullptr, 1, 0, &size)) {
      LOG(ERROR) << "InitializeProcThreadAttributeList (size) succeeded, expected failure";
      g_launch_state.store(kLaunchFailed);
      return false;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList (size)";
      g_launch_state.store(kLaunchFailed);
      return false;
    }
    list_storage.reset(new uint8_t[size]);
    LPPROC_THREAD_ATTRIBUTE_LIST candidate =
        reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.get());
    if (!initialize_list(candidate, 1, 0, &size)) {
      PLOG(ERROR) << "InitializeProcThreadAttributeList";
      g_launch_state.store(kLaunchFailed);
      return false;
    }
    list = candidate;
    // Inheritance is limited to the three events, the first pipe instance, this process's handle
    // and the usable standard handles.
    handles = {g_signal_exception, g_signal_non_crash_dump, g_non_crash_dump_done,
               data->first_pipe_instance.get(), this_process.get()};
    AppendInheritableStdHandles(&handles);
    if (!update_attribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                          handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      PLOG(ERROR) << "UpdateProcThreadAttribute";
      cleanup();
      g_launch_state.store(kLaunchFailed);
      return false;
    }
    // With EXTENDED_STARTUPINFO_PRESENT, cb must cover the whole STARTUPINFOEXW.
    startup.StartupInfo.cb = sizeof(startup);
    startup.lpAttributeList = list;
    creation_flags = EXTENDED_STARTUPINFO_PRESENT;
  }

  const std::wstring application = data->handler.value();
  PROCESS_INFORMATION process = {};
  // For rundll32 the application name is null, so the first token of the command line selects the
  // program.
  if (!base::CreateProcessRetryingStartupFailure([&] {
        return ::CreateProcessW(
            HandlerNeedsNoApplicationName(data->handler) ? nullptr : application.c_str(),
            command_line.data(), nullptr, nullptr, TRUE, creation_flags, nullptr, nullptr,
            &startup.StartupInfo, &process);
      })) {
    PLOG(ERROR) << "CreateProcess";
    cleanup();
    g_launch_state.store(kLaunchFailed);
    return false;
  }
  if (!::CloseHandle(process.hThread))
    PLOG(WARNING) << "CloseHandle thread";
  // Kept: a crash waits on the handler process as well as for the handler's answer.
  if (const HANDLE earlier = g_handler_process.exchange(process.hProcess);
      earlier && !::CloseHandle(earlier)) {
    PLOG(WARNING) << "CloseHandle process";
  }
  // From now on only the handler holds the first pipe instance.
  data->first_pipe_instance.reset();

  // The answer to a ping shows that the handler is serving the pipe.
  HandlerRequestMessage ping = {};
  ping.type = HandlerRequestMessage::kPing;
  HandlerResponseMessage reply;
  result = TransactWithHandlerServer(data->pipe_name, ping, &reply);
  cleanup();
  // Publishes the outcome the crash filter waits for. g_handler_process was already stored above,
  // before a success can be seen.
  g_launch_state.store(result ? kLaunchSucceeded : kLaunchFailed);
  return result;
}

// Takes ownership of the data that StartHandler released to this thread. The exit code is 0 on
// success and 1 on failure.
DWORD WINAPI StartHandlerThread(void* context) {
  std::unique_ptr<StartHandlerData> data(static_cast<StartHandlerData*>(context));
  return StartHandlerProcess(std::move(data)) ? 0 : 1;
}

}  // namespace

// For example, "url" and L"x" give L"--url=x"; callers quote the result.
std::wstring MakeHandlerArgument(const std::string& name, const std::wstring& value) {
  return L"--" + base::UTF8ToWide(name) + L"=" + value;
}

// The order is: handler path, raw arguments, database, metrics-dir, url, one
// --annotation=key=value per pair in key order, then attachments. Empty paths and an empty url are
// left out.
std::wstring BuildHandlerCommandLine(const base::FilePath& handler, const base::FilePath& database,
                                     const base::FilePath& metrics_dir, const std::string& url,
                                     const std::map<std::string, std::string>& annotations,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<base::FilePath>& attachments) {
  std::wstring command_line;
  AppendQuotedArgument(handler.value(), &command_line);
  for (const std::string& argument : arguments)
    AppendQuotedArgument(base::UTF8ToWide(argument), &command_line);
  if (!database.empty())
    AppendQuotedArgument(MakeHandlerArgument("database", database.value()), &command_line);
  if (!metrics_dir.empty())
    AppendQuotedArgument(MakeHandlerArgument("metrics-dir", metrics_dir.value()), &command_line);
  if (!url.empty())
    AppendQuotedArgument(MakeHandlerArgument("url", base::UTF8ToWide(url)), &command_line);
  for (const auto& [key, value] : annotations) {
    AppendQuotedArgument(MakeHandlerArgument("annotation", base::UTF8ToWide(key + "=" + value)),
                         &command_line);
  }
  for (const base::FilePath& attachment : attachments)
    AppendQuotedArgument(MakeHandlerArgument("attachment", attachment.value()), &command_line);
  return command_line;
}

bool HandlerNeedsNoApplicationName(const base::FilePath& handler) {
  const std::wstring& path = handler.value();
  constexpr wchar_t kRundll[] = L"rundll32.exe";
  constexpr size_t kLength = 12;
  // Compares the last 12 characters, the length of L"rundll32.exe", without regard to case, so
  // L"RUNDLL32.EXE" matches and shorter paths never do.
  return path.size() >= kLength && _wcsicmp(path.c_str() + path.size() - kLength, kRundll) == 0;
}

void AppendInheritableStdHandles(std::vector<HANDLE>* handles) {
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = ::GetStdHandle(which);
    // A missing or invalid standard handle is skipped.
    if (!handle || handle == INVALID_HANDLE_VALUE)
      continue;
    const DWORD type = ::GetFileType(handle);
    // Only disk files and pipes are kept; a console handle, for example, reports another type.
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE)
      continue;
    // Each handle is listed once, e.g. when output and error share one handle.
    if (std::find(handles->begin(), handles->end(), handle) != handles->end())
      continue;
    handles->push_back(handle);
  }
}

SnagwellClient::SnagwellClient() = default;

SnagwellClient::~SnagwellClient() = default;

bool SnagwellClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& metrics_dir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool /*restartable*/,
                                  bool asynchronous_start,
                                  const std::vector<base::FilePath>& attachments) {
  ScopedFileHANDLE first_pipe;
  // A new name is made on each attempt; after 5 failures the process ends through PLOG(FATAL).
  for (int attempt = 1; attempt <= kMaxPipeNameAttempts; ++attempt) {
    pipe_name_ = MakePipeName(::GetCurrentProcessId());
    first_pipe.reset(CreateNamedPipeInstance(pipe_name_, true));
    if (first_pipe.is_valid())
      break;
    if (attempt == kMaxPipeNameAttempts)
      PLOG(FATAL) << "CreateNamedPipe";
  }

  // The events and the critical section exist before the hooks are installed and before the launch
  // reads them.
  g_signal_exception = CreateInheritableEvent();
  g_signal_non_crash_dump = CreateInheritableEvent();
  g_non_crash_dump_done = CreateInheritableEvent();
  InitializeCriticalSectionWithDebugInfo(&g_critical_section_with_debug_info);
  g_non_crash_dump_lock = new base::Lock();

  ::SetUnhandledExceptionFilter(&ClientCrashFilter);
  // A nonzero first argument puts this handler first in the vectored handler chain. Its
  // registration is kept in vectored_handler_.
  vectored_handler_.reset(::AddVectoredExceptionHandler(1, &ClientHeapCorruptionHandler));
  signal(SIGABRT, &ClientAbortHandler);

  auto data = std::make_unique<StartHandlerData>();
  data->handler = handler;
  data->database = database;
  data->metrics_dir = metrics_dir;
  data->url = url;
  data->annotations = annotations;
  data->arguments = arguments;
  data->attachments = attachments;
  data->pipe_name = pipe_name_;
  data->first_pipe_instance = std::move(first_pipe);

  // A synchronous start returns the launch result. The crash hooks are already installed, so a
  // crash during the launch waits for its outcome.
  if (!asynchronous_start)
    return StartHandlerProcess(std::move(data));

  // The thread gets the raw pointer. Ownership is released only once the thread exists, so data is
  // still freed if CreateThread fails.
  HANDLE thread = ::CreateThread(nullptr, 0, &StartHandlerThread, data.get(), 0, nullptr);
  if (!thread) {
    PLOG(ERROR) << "CreateThread";
    // Marks the launch failed so that a crash does not wait forever for an outcome.
    g_launch_state.store(kLaunchFailed);
    return false;
  }
  data.release();
  handler_start_thread_.reset(thread);
  return true;
}

}  // namespace snagwell
