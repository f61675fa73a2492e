/*
 * Runs the executable as a crash-handler server. RunAsSnagwellHandler prepares the process,
 * records the process type and rebuilds a UTF-8 argv for HandlerMain. HandlerMain then installs
 * the hooks, parses and checks the options, and hands them to RunHandler, which starts the
 * database, exception handler, prune thread and server in order and tears them down in reverse.
 * Every exit path, crash, console event and session end goes through RecordTerminalMilestone,
 * whose shared atomic flag lets only the first terminal milestone of the process be recorded. With
 * --monitor-self a second copy of the executable is started first to catch crashes of this one.
 */
#include "crash/handler/handler_main.h"

#include <windows.h>
#include <stdio.h>

#include <atomic>

#include "base/logging.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/process/memory.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "crash/client/crash_report_database.h"
#include "crash/client/handler_metrics.h"
#include "crash/client/prune_crash_reports.h"
#include "crash/client/simple_string_dictionary.h"
#include "crash/client/snagwell_client_win.h"
#include "crash/client/snagwell_info.h"
#include "crash/handler/crash_report_exception_handler.h"
#include "crash/handler/getopt_long.h"
#include "crash/handler/user_stream_producers.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/minidump/process_snapshot_minidump.h"
#include "crash/util/split_string.h"
#include "crash/util/win/exception_handler_server.h"
#include "crash/util/win/session_end_watcher.h"

namespace snagwell {

namespace {

// 1 << 20 is 1,048,576, the size handed to CreateWithActiveFileInDirectory; kMetricsName names
// both that file and the tracking histograms.
constexpr size_t kMetricsFileSize = 1 << 20;
constexpr char kMetricsName[] = "SnagwellMetrics";

// Set by the first terminal lifetime milestone; later ones are not recorded.
std::atomic<bool> g_terminal_milestone_recorded{false};
// "--<process-type switch>=<value>" this handler was started with, or empty. The executable
// is also the setup program: a monitor started without it would run setup, not a handler.
std::string g_process_type_argument;
// The filter that was in place before ours, as returned by SetUnhandledExceptionFilter. It is set
// in InstallHandlerHooks and again after a monitor starts, so our filter then chains to the
// monitor client's.
LPTOP_LEVEL_EXCEPTION_FILTER g_original_exception_filter = nullptr;

void RecordTerminalMilestone(HandlerLifetimeMilestone milestone) {
  // exchange returns the old value, so only the call that flips false to true records. For
  // example, a kTerminated from a console event during Run makes the later kExitedNormally a
  // no-op, even across threads.
  if (!g_terminal_milestone_recorded.exchange(true))
    RecordHandlerLifetimeMilestone(milestone);
}

// Records the crash and its exception code, then defers to the previous filter, or returns
// EXCEPTION_CONTINUE_SEARCH so the system's default handling goes on.
LONG WINAPI HandlerTopLevelExceptionFilter(EXCEPTION_POINTERS* pointers) {
  RecordTerminalMilestone(HandlerLifetimeMilestone::kCrashed);
  RecordHandlerCrashed(pointers->ExceptionRecord->ExceptionCode);
  if (g_original_exception_filter)
    return g_original_exception_filter(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

BOOL WINAPI HandlerConsoleCtrlHandler(DWORD /*type*/) {
  RecordTerminalMilestone(HandlerLifetimeMilestone::kTerminated);
  // FALSE passes the event to the next handler, so the default termination still happens after the
  // milestone is recorded.
  return FALSE;
}

class HandlerSessionEndWatcher : public SessionEndWatcher {
 private:
  void SessionEnding() override { RecordTerminalMilestone(HandlerLifetimeMilestone::kTerminated); }
};

void PrintToolVersion(const std::wstring& me) {
  fprintf(stderr, "%ls (%s) %s\n%s\n", me.c_str(), "Snagwell", "0.8.0",
          "Copyright 2026 Vorelund. All rights reserved.");
}

void PrintToolUsageTail(const std::wstring& me) {
  fprintf(stderr, "\nReport %ls bugs to\n%s\n%s home page: <%s>\n", me.c_str(),
          "https://bugs.vorelund.example/snagwell", "Snagwell",
          "https://vorelund.example/snagwell");
}

// With a null message only the hint line is printed; the caller has no specific text to give.
void PrintUsageHint(const std::wstring& me, const char* message) {
  if (message)
    fprintf(stderr, "%ls: %s\n", me.c_str(), message);
  fprintf(stderr, "Try '%ls --help' for more information.\n", me.c_str());
}

void PrintUsage(const std::wstring& me) {
  fprintf(stderr,
          "Usage: %ls [OPTION]...\n"
          "Snagwell's exception handler server.\n"
          "\n"
          "      --annotation=KEY=VALUE  set a process annotation in each crash report\n"
          "      --attachment=FILE_PATH  attach specified file to each crash report\n"
          "                              at the time of the crash\n"
          "      --database=PATH         store the crash report database at PATH\n"
          "      --initial-client-data=HANDLE_request_crash_dump,\n"
          "                            HANDLE_request_non_crash_dump,\n"
          "                            HANDLE_non_crash_dump_completed,\n"
          "                            HANDLE_pipe,\n"
          "                            HANDLE_client_process,\n"
          "                            Address_crash_exception_information,\n"
          "                            Address_non_crash_exception_information,\n"
          "                            Address_debug_critical_section\n"
          "                              use precreated data to register initial client\n"
          "      --metrics-dir=DIR       store metrics files in DIR (only in Tamsolin)\n"
          "      --monitor-self          run a second handler to catch crashes in the first\n"
          "      --monitor-self-annotation=KEY=VALUE\n"
          "                              set a module annotation in the handler\n"
          "      --monitor-self-argument=ARGUMENT\n"
          "                              provide additional arguments to the second handler\n"
          "      --no-identify-client-via-url\n"
          "                              when uploading crash report, don't add\n"
          "                              client-identifying arguments to URL\n"
          "      --no-periodic-tasks     don't scan for new reports or prune the database\n"
          "      --no-rate-limit         don't rate limit crash uploads\n"
          "      --no-upload-gzip        don't use gzip compression when uploading\n"
          "      --pipe-name=PIPE        communicate with the client over PIPE\n"
          "      --url=URL               send crash reports to this Kettrel server URL,\n"
          "                              only if uploads are enabled for the database\n"
          "      --help                  display this help and exit\n"
          "      --version               output version information and exit\n",
          me.c_str());
  PrintToolUsageTail(me);
}

bool GetExecutablePath(base::FilePath* path) {
  wchar_t buffer[MAX_PATH];
  // A result equal to MAX_PATH means the path was cut to fit the buffer. A 300-character path
  // returns 260 and is rejected rather than used truncated.
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (length == 0) {
    PLOG(ERROR) << "GetModuleFileName";
    return false;
  }
  if (length >= MAX_PATH) {
    LOG(ERROR) << "GetModuleFileName";
    return false;
  }
  *path = base::FilePath(std::wstring(buffer, length));
  return true;
}

void StartMonitorSelfHandler(const HandlerOptions& options) {
  base::FilePath executable;
  if (!GetExecutablePath(&executable))
    return;
  // The second handler parses these same options, so passing --monitor-self on would have it start
  // yet another monitor; the whole monitor start is skipped instead.
  for (const std::string& argument : options.monitor_self_arguments) {
    if (argument == "--monitor-self") {
      LOG(WARNING) << "--monitor-self-argument=--monitor-self is not supported";
      return;
    }
  }
  // Built in order: the process type first (without it the executable would not run as a handler),
  // then the user's arguments, then flags copied from this run. --no-periodic-tasks is always
  // added so only this handler prunes the shared database. With rate limiting off and annotation
  // k=v the tail is "--no-periodic-tasks", "--no-rate-limit", "--monitor-self-annotation=k=v".
  std::vector<std::string> extra;
  if (!g_process_type_argument.empty())
    extra.push_back(g_process_type_argument);
  extra.insert(extra.end(), options.monitor_self_arguments.begin(),
               options.monitor_self_arguments.end());
  if (!options.identify_client_via_url)
    extra.push_back("--no-identify-client-via-url");
  extra.push_back("--no-periodic-tasks");
  if (!options.rate_limit)
    extra.push_back("--no-rate-limit");
  if (!options.upload_gzip)
    extra.push_back("--no-upload-gzip");
  for (const auto& [key, value] : options.monitor_self_annotations)
    extra.push_back("--monitor-self-annotation=" + key + "=" + value);

  SnagwellClient client;
  if (client.StartHandler(executable, options.database, base::FilePath(), options.url,
                          options.annotations, extra, true, false, {})) {
    // Crashes of this handler reach the monitor through the client's filter, chained from
    // this handler's own.
    g_original_exception_filter = ::SetUnhandledExceptionFilter(&HandlerTopLevelExceptionFilter);
  }
}

enum OptionId : int {
  // Values start at 256, above every single-character value; help and version use negatives other
  // than -1, which ends the parse loop.
  kOptionAnnotation = 256,
  kOptionAttachment,
  kOptionDatabase,
  kOptionInitialClientData,
  kOptionMetrics,
  kOptionMonitorSelf,
  kOptionMonitorSelfAnnotation,
  kOptionMonitorSelfArgument,
  kOptionNoIdentifyClientViaUrl,
  kOptionNoPeriodicTasks,
  kOptionNoRateLimit,
  kOptionNoUploadGzip,
  kOptionPipeName,
  kOptionURL,
  kOptionHelp = -2,
  kOptionVersion = -3,
};

// Long options only, since the short-option string is empty; the all-null entry ends the table.
const LongOption kLongOptions[] = {
    {"annotation", kRequiredArgument, nullptr, kOptionAnnotation},
    {"attachment", kRequiredArgument, nullptr, kOptionAttachment},
    {"database", kRequiredArgument, nullptr, kOptionDatabase},
    {"initial-client-data", kRequiredArgument, nullptr, kOptionInitialClientData},
    {"metrics-dir", kRequiredArgument, nullptr, kOptionMetrics},
    {"monitor-self", kNoArgument, nullptr, kOptionMonitorSelf},
    {"monitor-self-annotation", kRequiredArgument, nullptr, kOptionMonitorSelfAnnotation},
    {"monitor-self-argument", kRequiredArgument, nullptr, kOptionMonitorSelfArgument},
    {"no-identify-client-via-url", kNoArgument, nullptr, kOptionNoIdentifyClientViaUrl},
    {"no-periodic-tasks", kNoArgument, nullptr, kOptionNoPeriodicTasks},
    {"no-rate-limit", kNoArgument, nullptr, kOptionNoRateLimit},
    {"no-upload-gzip", kNoArgument, nullptr, kOptionNoUploadGzip},
    {"pipe-name", kRequiredArgument, nullptr, kOptionPipeName},
    {"url", kRequiredArgument, nullptr, kOptionURL},
    {"help", kNoArgument, nullptr, kOptionHelp},
    {"version", kNoArgument, nullptr, kOptionVersion},
    {nullptr, 0, nullptr, 0},
};

int ExitFailure() {
  // Failure records kFailed and exits 1; ExitEarly records kExitedEarly and exits 0. Either way no
  // later milestone of this process is recorded.
  RecordTerminalMilestone(HandlerLifetimeMilestone::kFailed);
  return 1;
}

int ExitEarly() {
  RecordTerminalMilestone(HandlerLifetimeMilestone::kExitedEarly);
  return 0;
}

// Logging to the system debug log, the handler's own exception filter and console control
// handler, and (once per process) its session-end watcher.
void InstallHandlerHooks() {
  // Runs before option parsing, so usage errors are logged to the debugger and a crash while
  // parsing is already recorded.
  base::LogSettings log_settings;
  log_settings.destinations = base::LogToDebugger;
  base::InitLogging(log_settings);

  g_original_exception_filter = ::SetUnhandledExceptionFilter(&HandlerTopLevelExceptionFilter);
  ::SetConsoleCtrlHandler(&HandlerConsoleCtrlHandler, TRUE);

  // Lives for the rest of the process.
  static HandlerSessionEndWatcher* const session_end_watcher = new HandlerSessionEndWatcher();
  (void)session_end_watcher;
}

// Maps to ExitEarly, ExitFailure or RunHandler in HandlerMain.
enum class OptionsOutcome { kRun, kExitEarly, kFailure };

// Fills `options` from the command line; kExitEarly after --help or --version, kFailure
// after a usage error (its message printed or logged).
OptionsOutcome ParseHandlerOptions(int argc, char* argv[], const std::wstring& me,
                                   HandlerOptions* options) {
  // Repeated HandlerMain calls in one process, as the tests make, would otherwise resume at the
  // previous run's optind.
  GetoptState().Reset();
  int opt;
  while ((opt = GetoptLong(argc, argv, "", kLongOptions, nullptr)) != -1) {
    // Null for the kNoArgument options, which never read it.
    const char* value = GetoptState().optarg;
    switch (opt) {
      case kOptionAnnotation:
        // StoreKeyValueOption logs its own error, so no usage hint is printed here.
        if (!StoreKeyValueOption(&options->annotations, value, "--annotation"))
          return OptionsOutcome::kFailure;
        break;
      case kOptionAttachment:
        // Attachments and the key-value options accumulate; a repeated --database, --metrics-dir
        // or --pipe-name keeps the last value.
        options->attachments.push_back(base::FilePath(base::UTF8ToWide(value)));
        break;
      case kOptionDatabase:
        options->database = base::FilePath(base::UTF8ToWide(value));
        break;
      case kOptionInitialClientData:
        if (!options->initial_client_data.Parse(value)) {
          PrintUsageHint(me, "failed to parse --initial-client-data");
          return OptionsOutcome::kFailure;
        }
        break;
      case kOptionMetrics:
        options->metrics_dir = base::FilePath(base::UTF8ToWide(value));
        break;
      case kOptionMonitorSelf:
        options->monitor_self = true;
        break;
      case kOptionMonitorSelfAnnotation:
        if (!StoreKeyValueOption(&options->monitor_self_annotations, value,
                                 "--monitor-self-annotation")) {
          return OptionsOutcome::kFailure;
        }
        break;
      case kOptionMonitorSelfArgument:
        options->monitor_self_arguments.push_back(value);
        break;
      case kOptionNoIdentifyClientViaUrl:
        options->identify_client_via_url = false;
        break;
      case kOptionNoPeriodicTasks:
        options->periodic_tasks = false;
        break;
      case kOptionNoRateLimit:
        options->rate_limit = false;
        break;
      case kOptionNoUploadGzip:
        options->upload_gzip = false;
        break;
      case kOptionPipeName:
        options->pipe_name = value;
        break;
      case kOptionURL:
        // This program uploads nothing: the URL is accepted and dropped.
        options->url.clear();
        break;
      case kOptionHelp:
        PrintUsage(me);
        return OptionsOutcome::kExitEarly;
      case kOptionVersion:
        PrintToolVersion(me);
        return OptionsOutcome::kExitEarly;
      // Any other result of GetoptLong, such as an unknown or ambiguous option like "--no", fails
      // with a plain hint.
      default:
        PrintUsageHint(me, nullptr);
        return OptionsOutcome::kFailure;
    }
  }
  // optind now points past the last option and is checked against argc by CheckHandlerOptions.
  return OptionsOutcome::kRun;
}

// Exactly one of the initial client and the pipe, a database, and nothing left after the
// options; false after printing what is wrong.
bool CheckHandlerOptions(const HandlerOptions& options, int argc, const std::wstring& me) {
  // Together the first two checks require exactly one: a pipe name alone passes both, while
  // neither or both fail.
  if (options.initial_client_data.is_valid() && !options.pipe_name.empty()) {
    PrintUsageHint(me, "--initial-client-data and --pipe-name are incompatible");
    return false;
  }
  if (!options.initial_client_data.is_valid() && options.pipe_name.empty()) {
    PrintUsageHint(me, "--initial-client-data or --pipe-name is required");
    return false;
  }
  if (options.database.empty()) {
    PrintUsageHint(me, "--database is required");
    return false;
  }
  // Words left after the options, such as "left over", leave optind short of argc.
  if (GetoptState().optind != argc) {
    PrintUsageHint(me, nullptr);
    return false;
  }
  return true;
}

// Puts the monitor-self annotations into this process's own simple annotations, where a
// monitor handler reads them when this handler crashes.
void InstallMonitorSelfAnnotations(const std::map<std::string, std::string>& annotations) {
  // simple_annotations holds an address as an integer. It may already point at the "ptype"
  // dictionary from RunAsSnagwellHandler, in which case these keys are added beside "ptype"; a new
  // dictionary is kept for the rest of the process, since only its address is stored.
  SnagwellInfo64* info = GetSnagwellInfo();
  SimpleStringDictionary* dictionary =
      reinterpret_cast<SimpleStringDictionary*>(static_cast<uintptr_t>(info->simple_annotations));
  if (!dictionary) {
    dictionary = new SimpleStringDictionary();
    info->simple_annotations = reinterpret_cast<uintptr_t>(dictionary);
  }
  for (const auto& [key, value] : annotations)
    dictionary->SetKeyValue(key, value);
}

// Records the handler's histograms in a file in `metrics_dir`; without one (or when it
// cannot be made) they stay in memory.
void StartPersistentMetrics(const base::FilePath& metrics_dir) {
  // When the file cannot be created this returns false, no global allocator is installed, and the
  // histograms stay in memory.
  if (base::GlobalHistogramAllocator::CreateWithActiveFileInDirectory(metrics_dir, kMetricsFileSize,
                                                                      0, kMetricsName)) {
    base::GlobalHistogramAllocator::Get()->CreateTrackingHistograms(kMetricsName);
  }
}

// The run with checked options: the components start, the server serves until it stops,
// and they stop in reverse order. 0, or 1 when the database cannot be opened.
int RunHandler(const HandlerOptions& options, UserStreamProducers* user_stream_producers) {
  // The monitor starts first, so a crash anywhere later in start-up or serving reaches it.
  if (options.monitor_self)
    StartMonitorSelfHandler(options);
  if (!options.monitor_self_annotations.empty())
    InstallMonitorSelfAnnotations(options.monitor_self_annotations);

  // The database takes back a dump no record lists only when the minidump reader reads it.
  InstallDumpReader();
  std::unique_ptr<CrashReportDatabase> database = CrashReportDatabase::Initialize(options.database);
  // A database that cannot be initialized, such as a folder under a file, ends the run with 1
  // before any server exists.
  if (!database)
    return ExitFailure();

  // Holds pointers to `database`, `options` and the producers, so all of them must outlive it; the
  // teardown below destroys it before the database.
  auto exception_handler = std::make_unique<CrashReportExceptionHandler>(
      database.get(), nullptr, &options.annotations, &options.attachments, user_stream_producers);

  std::unique_ptr<PruneThread> prune_thread;
  if (options.periodic_tasks) {
    // The monitor always runs with --no-periodic-tasks, so at most one prune thread works on a
    // database.
    prune_thread = std::make_unique<PruneThread>(database.get(), DefaultPruneRule());
    prune_thread->Start();
  }

  // A failure here is only logged; the handler still runs.
  if (!::SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY))
    PLOG(ERROR) << "SetProcessShutdownParameters";

  // The constructor gets true exactly when a pipe name was given; with initial client data alone
  // it gets false.
  auto server = std::make_unique<ExceptionHandlerServer>(!options.pipe_name.empty());
  if (!options.pipe_name.empty())
    server->UsePipeName(base::UTF8ToWide(options.pipe_name));

  if (!options.metrics_dir.empty())
    StartPersistentMetrics(options.metrics_dir);

  // Not a terminal milestone, so it bypasses the one-shot flag.
  RecordHandlerLifetimeMilestone(HandlerLifetimeMilestone::kStarted);

  // The client must be registered before Run, which blocks until the server stops.
  if (options.initial_client_data.is_valid())
    server->RegisterInitialClient(options.initial_client_data, exception_handler.get());

  server->Run(exception_handler.get());

  // Reverse of start-up: the server goes first so no more dumps reach the handler, and the prune
  // thread is stopped and the handler destroyed before the database they point into.
  server.reset();
  if (prune_thread) {
    prune_thread->Stop();
    prune_thread.reset();
  }
  exception_handler.reset();
  database.reset();

  // Recorded only if no crash, console event or session end was recorded first.
  RecordTerminalMilestone(HandlerLifetimeMilestone::kExitedNormally);
  return 0;
}

}  // namespace

bool StoreKeyValueOption(std::map<std::string, std::string>* map, const std::string& text,
                         const char* option_name) {
  std::string key;
  std::string value;
  // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". On failure the map is left
  // unchanged.
  if (!SplitAtFirstChar(text, '=', &key, &value)) {
    LOG(ERROR) << option_name << " requires KEY=VALUE";
    return false;
  }
  // find-then-assign instead of insert_or_assign, so the discarded value can be logged before it
  // is overwritten.
  auto it = map->find(key);
  if (it != map->end()) {
    LOG(WARNING) << option_name << " has duplicate key " << key << ", discarding value "
                 << it->second;
    it->second = value;
  } else {
    map->emplace(key, value);
  }
  return true;
}

std::vector<std::wstring> FilterHandlerArguments(const std::vector<std::wstring>& arguments,
                                                 const char* process_type_switch,
                                                 const char* user_data_dir_switch) {
  const std::wstring type_prefix = L"--" + base::UTF8ToWide(process_type_switch) + L"=";
  const std::wstring user_data_prefix = L"--" + base::UTF8ToWide(user_data_dir_switch) + L"=";
  std::vector<std::wstring> result;
  for (const std::wstring& argument : arguments) {
    // compare(0, n, prefix) on a shorter argument compares unequal, so "--type" without "=" is
    // kept. The match is case-sensitive, which is why "--Type=x" survives.
    if (argument.compare(0, type_prefix.size(), type_prefix) == 0 ||
        argument.compare(0, user_data_prefix.size(), user_data_prefix) == 0 ||
        (!argument.empty() && argument[0] == L'/')) {
      continue;
    }
    result.push_back(argument);
  }
  return result;
}

int HandlerMain(int argc, char* argv[], UserStreamProducers* user_stream_producers) {
  InstallHandlerHooks();
  // An empty argv yields an empty name; "C:\\dir\\h.exe" yields "h.exe" for every message.
  const std::wstring me =
      base::FilePath(base::UTF8ToWide(argc > 0 ? argv[0] : "")).BaseName().value();
  HandlerOptions options;
  switch (ParseHandlerOptions(argc, argv, me, &options)) {
    case OptionsOutcome::kRun:
      break;
    case OptionsOutcome::kExitEarly:
      return ExitEarly();
    case OptionsOutcome::kFailure:
      return ExitFailure();
  }
  if (!CheckHandlerOptions(options, argc, me))
    return ExitFailure();
  return RunHandler(options, user_stream_producers);
}

int RunAsSnagwellHandler(const base::CommandLine& command_line,
                         const base::FilePath& /*user_data_dir*/, const char* process_type_switch,
                         const char* user_data_dir_switch) {
  base::EnableTerminationOnOutOfMemory();
  base::InstallFatalHookForAbseil();
  base::PlatformThread::SetName("SnagwellMainThread");

  // Empty when the switch is absent; then no "ptype" annotation is set and a monitor gets no
  // process-type argument.
  const std::string process_type = command_line.GetSwitchValueASCII(process_type_switch);
  if (!process_type.empty()) {
    // With switch "type" and value "snagwell-handler" this gives "--type=snagwell-handler", the
    // form FilterHandlerArguments strips and StartMonitorSelfHandler puts back.
    g_process_type_argument = std::string("--") + process_type_switch + "=" + process_type;
    // The function-local static lets a second call reuse the same dictionary; the info block keeps
    // only its address.
    static SimpleStringDictionary* const annotations = new SimpleStringDictionary();
    annotations->SetKeyValue("ptype", process_type);
    GetSnagwellInfo()->simple_annotations = reinterpret_cast<uintptr_t>(annotations);
  }

  const std::vector<std::wstring> arguments =
      FilterHandlerArguments(command_line.argv(), process_type_switch, user_data_dir_switch);
  // `argv` points into these strings, so they must stay alive and unchanged until HandlerMain
  // returns.
  std::vector<std::string> utf8_arguments;
  for (const std::wstring& argument : arguments)
    utf8_arguments.push_back(base::WideToUTF8(argument));
  std::vector<char*> argv;
  for (std::string& argument : utf8_arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Lives on this frame for the whole run; RunHandler destroys the exception handler that points
  // at it before returning.
  UserStreamProducers producers = MakeHandlerUserStreamProducers();
  return HandlerMain(static_cast<int>(utf8_arguments.size()), argv.data(), &producers);
}

}  // namespace snagwell
