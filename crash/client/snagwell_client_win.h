// File: crash/client/snagwell_client_win.h
//
// SnagwellClient: the client side of the crash handler. StartHandler starts a handler
// process for the calling process, hands it everything a registration would exchange
// through `--initial-client-data`, and installs the hooks (unhandled-exception filter,
// heap-corruption vectored handler, SIGABRT handler) that, when this process crashes, ask
// the handler for a dump and then wait to be terminated by it with the exception code.
//
//   SnagwellClient client;
//   client.StartHandler(handler, database, {}, "", {}, {"--no-periodic-tasks"}, true, false,
//                       {});
//
// The hooks, events and records live for the rest of the process; the object does not (its
// destruction removes only the vectored handler). StartHandler runs on the caller's thread.

#ifndef CRASH_CLIENT_SNAGWELL_CLIENT_WIN_H_
#define CRASH_CLIENT_SNAGWELL_CLIENT_WIN_H_

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

class SnagwellClient {
 public:
  SnagwellClient();
  SnagwellClient(const SnagwellClient&) = delete;
  SnagwellClient& operator=(const SnagwellClient&) = delete;
  ~SnagwellClient();

  // Starts `handler` (with "--database", "--metrics-dir", "--url", "--annotation" and
  // "--attachment" from the arguments after `arguments`) and installs the crash hooks. True
  // once the handler answered a ping (or, asynchronously, once the start thread runs).
  // `restartable` has no effect.
  bool StartHandler(const base::FilePath& handler, const base::FilePath& database,
                    const base::FilePath& metrics_dir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments, bool restartable,
                    bool asynchronous_start, const std::vector<base::FilePath>& attachments);

  const std::wstring& pipe_name() const { return pipe_name_; }

 private:
  std::wstring pipe_name_;
  ScopedKernelHANDLE handler_start_thread_;
  ScopedVectoredExceptionRegistration vectored_handler_;
};

// "--" + name + "=" + value.
std::wstring MakeHandlerArgument(const std::string& name, const std::wstring& value);

// The handler command line StartHandler builds (without the initial client data), for tests.
std::wstring BuildHandlerCommandLine(const base::FilePath& handler, const base::FilePath& database,
                                     const base::FilePath& metrics_dir, const std::string& url,
                                     const std::map<std::string, std::string>& annotations,
                                     const std::vector<std::string>& arguments,
                                     const std::vector<base::FilePath>& attachments);

// Whether CreateProcess should get no application name for `handler` (a path ending in
// "rundll32.exe", in any letter case).
bool HandlerNeedsNoApplicationName(const base::FilePath& handler);

// The standard handles a handler inherits: those that are valid, of disk or pipe type and not
// already in `handles`, appended to it.
void AppendInheritableStdHandles(std::vector<HANDLE>* handles);

}  // namespace snagwell

#endif  // CRASH_CLIENT_SNAGWELL_CLIENT_WIN_H_
