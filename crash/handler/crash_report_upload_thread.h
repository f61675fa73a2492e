// File: crash/handler/crash_report_upload_thread.h
//
// CrashReportUploadThread: sends the pending reports of a report database to a crash server
// on a worker thread: per report it checks the settings and the rate limit, takes the report
// for upload, posts the minidump and its attachments as a multipart form (the form
// parameters read back from the minidump's annotations, the client identified in the URL
// query) and records the outcome. setup.exe's crash handler creates none; the library can.
//
//   CrashReportUploadThread::Options options;
//   CrashReportUploadThread upload(database, "https://crash.example/submit", options, {});
//   upload.Start();
//   upload.NotifyReportPending(uuid);  // From a capture thread.
//   upload.Stop();
//
// A failed HTTP exchange leaves the report pending (its attempt counted) so that a later
// pass tries it again; reports only leave the database through a successful upload, a skip
// (uploads disabled, rate limit, clock trouble, database trouble, an upload request that
// cannot be built) or pruning. Only https URLs are posted to (see HttpTransport).
//
// NotifyReportPending may be called from any thread; Start and Stop from the owner's.

#ifndef CRASH_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
#define CRASH_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "crash/client/crash_report_database.h"
#include "crash/client/handler_metrics.h"
#include "crash/snapshot/process_snapshot.h"
#include "crash/util/thread/worker_thread.h"

namespace snagwell {

class CrashReportUploadThread final : public SnagwellWorkerThread::Delegate {
 public:
  struct Options {
    bool identify_client_via_url = true;
    bool rate_limit = true;
    bool upload_gzip = true;
    bool watch_pending_reports = true;
  };

  enum class UploadResult { kSuccess = 0, kPermanentFailure = 1, kRetry = 2 };

  // Seconds between two uploads while rate limited, and between two passes while watching
  // pending reports (so a report whose upload failed is tried again after the window).
  static constexpr int64_t kUploadInterval = 60 * 60;
  static constexpr double kTransportTimeout = 60.0;

  // `database` is borrowed and must outlive the thread.
  CrashReportUploadThread(CrashReportDatabase* database, const std::string& url,
                          const Options& options, std::function<void()> pass_completed);
  CrashReportUploadThread(const CrashReportUploadThread&) = delete;
  CrashReportUploadThread& operator=(const CrashReportUploadThread&) = delete;
  ~CrashReportUploadThread() override;

  // Starts the worker: a first pass at once when watching pending reports, otherwise on the
  // first notification.
  void Start();
  // Stops the worker and waits for it; a pass stops after the report it is handling.
  void Stop();
  // Queues `uuid` for the next pass and wakes the worker.
  void NotifyReportPending(const UUID& uuid);

  // One pass over the notified and (when watching) pending reports.
  void DoWork(const SnagwellWorkerThread* worker) override;

  // The rate-limit decision for an upload at `now` after one at `last` (seconds since 1970):
  // nothing when the upload may go ahead.
  static std::optional<UploadSkipReason> UploadWindow(int64_t now, int64_t last, int64_t interval);

 private:
  void ProcessPendingReport(const CrashReport& report);
  UploadResult UploadReport(const UploadingReport* report, std::string* response_body);

  Options options_;
  std::function<void()> pass_completed_;
  std::string url_;
  SnagwellWorkerThread thread_;
  base::Lock known_pending_lock_;
  std::vector<UUID> known_pending_report_uuids_;
  CrashReportDatabase* database_;
};

// The query-value form of `value`: letters, digits and "-_.~" unchanged, every other byte as
// "%XX".
std::string PercentEncodeQueryValue(const std::string& value);

}  // namespace snagwell

#endif  // CRASH_HANDLER_CRASH_REPORT_UPLOAD_THREAD_H_
