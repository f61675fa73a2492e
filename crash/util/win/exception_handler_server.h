// File: crash/util/win/exception_handler_server.h
//
// ExceptionHandlerServer: the crash handler's server. Two threads serve registration, ping
// and shutdown requests on two instances of the handler pipe; each registered client gets a
// record whose request events and process handle the system thread pool waits on. A dump
// request is queued (WorkQueue): at most kMaxDumpsAtOnce run the ExceptionDelegate at once,
// each on a thread of the queue (a crash dump then terminates the client with the delegate's
// exit code), and the rest wait their turn in the order they came, holding no thread. A
// crashed client is held from the moment its crash is heard of, before its request is
// queued (CrashedClientHold: every thread but the crashing one suspended), and its capture
// takes the hold over. A client's end hands its record to the main loop in Run, which
// removes it, once the dumps queued for it have run.
//
//   ExceptionHandlerServer server(/*persistent=*/true);
//   server.UsePipeName(pipe_name);
//   server.Run(&delegate);  // Returns only when the server stops.
//
// Run owns the calling thread; records are guarded by the server's client lock, and one
// record's dumps never overlap (the record's own lock).

#ifndef CRASH_UTIL_WIN_EXCEPTION_HANDLER_SERVER_H_
#define CRASH_UTIL_WIN_EXCEPTION_HANDLER_SERVER_H_

#include <windows.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>

#include "base/synchronization/lock.h"
#include "crash/util/thread/work_queue.h"
#include "crash/util/win/initial_client_data.h"
#include "crash/util/win/process_info.h"
#include "crash/util/win/scoped_handle.h"

namespace snagwell {

// What a client's dump request is for.
enum class DumpKind {
  kCrash,         // A crash: the client is terminated once captured.
  kWithoutCrash,  // A dump the client asked for while it runs on.
};

// What the server asks of the capture code.
class ExceptionDelegate {
 public:
  virtual ~ExceptionDelegate() = default;
  // Called once, when the server's pipes are being served.
  virtual void ServerStarted() = 0;
  // Captures the crashed `process` for the exception record at
  // `exception_information_address` in it, taking over `hold` (which holds the client since
  // its crash was heard of, or holds nothing); returns the exit code with which the client
  // is terminated.
  virtual uint32_t HandleException(HANDLE process, uint64_t exception_information_address,
                                   uint64_t debug_critical_section_address,
                                   CrashedClientHold hold) = 0;
  // Captures `process`, which asked for a dump without a crash, for the record at
  // `exception_information_address`; the client goes on once this returns. By default, as
  // HandleException.
  virtual void HandleDumpWithoutCrash(HANDLE process, uint64_t exception_information_address,
                                      uint64_t debug_critical_section_address) {
    HandleException(process, exception_information_address, debug_critical_section_address,
                    CrashedClientHold());
  }
  // Called in the system's wait thread as a client's dump request is queued, before the
  // HandleException or HandleDumpWithoutCrash call that serves it (one call each); it must
  // not wait.
  virtual void DumpQueued(DumpKind /*kind*/) {}
};

// The most dumps that the server runs at once; further requests wait in its queue, in the
// order they came, and hold no thread.
inline constexpr int kMaxDumpsAtOnce = 8;

namespace internal {
class ClientRecord;
struct PipeServiceState;
// The server's client records, owned, each found by its address (what a process-end
// completion carries).
using ClientRecords = std::map<ClientRecord*, std::unique_ptr<ClientRecord>>;
}  // namespace internal

class ExceptionHandlerServer {
 public:
  // A persistent server keeps running when its last client is gone.
  explicit ExceptionHandlerServer(bool persistent);
  ExceptionHandlerServer(const ExceptionHandlerServer&) = delete;
  ExceptionHandlerServer& operator=(const ExceptionHandlerServer&) = delete;
  ~ExceptionHandlerServer();

  // The pipe to serve; before Run, unless an initial client brings its pipe.
  void UsePipeName(const std::wstring& pipe_name);
  // Takes over the client (and its first pipe instance) that started this handler.
  void RegisterInitialClient(const InitialClientData& data, ExceptionDelegate* delegate);
  // Serves until the server stops: a non-persistent server when its last client ended.
  void Run(ExceptionDelegate* delegate);
  // Ends Run from another thread (its main loop sees a completion without a record).
  void Stop();
  // How long one pipe connection may take, from its request to its client reading the
  // reply; a connection still busy then is cut off and the instance serves the next client.
  // Before Run.
  void SetPipeIoTimeoutMs(DWORD timeout_ms) { pipe_io_timeout_ms_ = timeout_ms; }

  static constexpr DWORD kDefaultPipeIoTimeoutMs = 5000;

  const std::wstring& pipe_name() const { return pipe_name_; }
  // For tests: the dump requests waiting for a thread of the dump queue.
  int dumps_waiting() const { return dumps_.queued(); }

 private:
  // Stops the clients' waits, runs the dumps still queued and removes the records.
  void RemoveClients();

  std::wstring pipe_name_;
  ScopedKernelHANDLE port_;
  ScopedFileHANDLE first_pipe_instance_;
  // Declared before the records, which queue their dumps on it.
  WorkQueue dumps_{kMaxDumpsAtOnce};
  base::Lock clients_lock_;
  internal::ClientRecords clients_;
  bool persistent_;
  DWORD pipe_io_timeout_ms_ = kDefaultPipeIoTimeoutMs;
};

}  // namespace snagwell

#endif  // CRASH_UTIL_WIN_EXCEPTION_HANDLER_SERVER_H_
