// File: crash/handler/handler_main.h
//
// The crash-handler mode of the executable. The program entry hands a run whose process type
// is "snagwell-handler" to RunAsSnagwellHandler, which strips the process-type and
// user-data-dir switches (and "/"-arguments) and calls HandlerMain: it parses the handler
// options, opens the report database, starts the prune thread and serves clients over the
// named pipe until the server stops, then returns the exit code (0, or 1 after a usage error
// or a database that cannot be opened).
//
//   return snagwell::RunAsSnagwellHandler(command_line, base::FilePath(), "type",
//                                         "user-data-dir");
//
// Main thread only; the handler's hooks share one atomic terminal-milestone flag.

#ifndef CRASH_HANDLER_HANDLER_MAIN_H_
#define CRASH_HANDLER_HANDLER_MAIN_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "crash/util/win/initial_client_data.h"

namespace snagwell {

class UserStreamProducer;
using UserStreamProducers = std::vector<std::unique_ptr<UserStreamProducer>>;

// The handler's options, as parsed by HandlerMain.
struct HandlerOptions {
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> monitor_self_annotations;
  std::string url;  // Accepted and discarded: this program uploads nothing.
  base::FilePath database;
  base::FilePath metrics_dir;
  std::vector<std::string> monitor_self_arguments;
  std::string pipe_name;
  InitialClientData initial_client_data;
  bool identify_client_via_url = true;
  bool monitor_self = false;
  bool periodic_tasks = true;
  bool rate_limit = true;
  bool upload_gzip = true;
  std::vector<base::FilePath> attachments;
};

// The whole handler run: returns the exit code.
int RunAsSnagwellHandler(const base::CommandLine& command_line, const base::FilePath& user_data_dir,
                         const char* process_type_switch, const char* user_data_dir_switch);

// Parses `argv` (`argc` entries and a terminating nullptr) and runs the handler; 0 or 1.
int HandlerMain(int argc, char* argv[], UserStreamProducers* user_stream_producers);

// Splits `text` at its first "=" into `map` (a later key replaces, logging the discarded
// value); false (logged) without "=" or with an empty key.
bool StoreKeyValueOption(std::map<std::string, std::string>* map, const std::string& text,
                         const char* option_name);

// The arguments RunAsSnagwellHandler passes on: `arguments` without "--<type switch>=...",
// "--<user-data-dir switch>=..." (case-sensitive prefixes) and anything starting with "/".
std::vector<std::wstring> FilterHandlerArguments(const std::vector<std::wstring>& arguments,
                                                 const char* process_type_switch,
                                                 const char* user_data_dir_switch);

}  // namespace snagwell

#endif  // CRASH_HANDLER_HANDLER_MAIN_H_
