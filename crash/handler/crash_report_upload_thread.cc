/*
 * Uploads a report database's pending crash reports from a worker thread. Other threads queue
 * report UUIDs through NotifyReportPending under known_pending_lock_. Each DoWork pass swaps that
 * queue out and handles those reports first, then, when watching, the database's other pending
 * reports, and then calls the pass-completed callback. ProcessPendingReport applies the settings
 * and the rate limit, takes the report from the database and routes UploadReport's result to
 * FinishUpload, MarkUploadSkipped or a plain release. UploadReport builds a multipart form from
 * parameters read out of the minidump, adds the attachments and the dump, and sends it through an
 * HttpTransport.
 */
#include "crash/handler/crash_report_upload_thread.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "absl/strings/str_format.h"

#include "base/logging.h"
#include "crash/handler/minidump_to_upload_parameters.h"
#include "crash/snapshot/minidump/process_snapshot_minidump.h"
#include "crash/util/net/http_multipart_builder.h"
#include "crash/util/net/http_transport.h"

namespace snagwell {

namespace {

// Form field name of the dump's file part, so no parameter read from the dump may use it.
constexpr char kMinidumpKey[] = "upload_file_minidump";
// One day in seconds (86400). A last attempt less than this far ahead of now counts as a clock
// that went back; anything further ahead is ignored as bogus.
constexpr int64_t kBackwardsClockTolerance = 60 * 60 * 24;

}  // namespace

// Keeps only ASCII letters, digits and "-_.~"; every other byte, including each byte of a
// multibyte character, becomes "%" plus two uppercase hex digits, so "a b/%" gives "a%20b%2F%25".
std::string PercentEncodeQueryValue(const std::string& value) {
  std::string encoded;
  for (char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      encoded.push_back(c);
    } else {
      // The unsigned char cast keeps bytes above 0x7F from sign-extending, so byte 0xE9 prints as
      // "%E9" rather than a negative number.
      encoded += absl::StrFormat("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

CrashReportUploadThread::CrashReportUploadThread(CrashReportDatabase* database,
                                                 const std::string& url, const Options& options,
                                                 std::function<void()> pass_completed)
    : options_(options),
      pass_completed_(std::move(pass_completed)),
      url_(url),
      thread_(options.watch_pending_reports ? static_cast<double>(kUploadInterval)
                                            : std::numeric_limits<double>::infinity(),
              this),
      database_(database) {}

CrashReportUploadThread::~CrashReportUploadThread() = default;

void CrashReportUploadThread::Start() {
  // A zero initial delay runs a first pass at once; infinity waits for the first notification.
  thread_.Start(options_.watch_pending_reports ? 0 : std::numeric_limits<double>::infinity());
}

void CrashReportUploadThread::Stop() {
  thread_.Stop();
}

// The UUID is queued even when the worker is not running, so notifications made before Start are
// handled by its first pass.
void CrashReportUploadThread::NotifyReportPending(const UUID& uuid) {
  {
    base::AutoLock hold(known_pending_lock_);
    known_pending_report_uuids_.push_back(uuid);
  }
  if (thread_.is_running())
    thread_.DoWorkNow();
}

void CrashReportUploadThread::DoWork(const SnagwellWorkerThread* /*worker*/) {
  std::vector<UUID> taken;
  {
    base::AutoLock hold(known_pending_lock_);
    // Swapping under the lock keeps the lock out of the uploads; UUIDs queued during this pass
    // wait for the next one.
    taken.swap(known_pending_report_uuids_);
  }
  bool stopped = false;
  for (const UUID& uuid : taken) {
    CrashReport report;
    // A UUID the database cannot find is dropped without any record.
    if (database_->FindReport(uuid, &report) != DatabaseStatus::kOk)
      continue;
    ProcessPendingReport(report);
    // Stop is checked after each report, so a stopping pass ends after the report in hand.
    if (!thread_.is_running()) {
      stopped = true;
      break;
    }
  }
  if (!stopped && options_.watch_pending_reports) {
    std::vector<CrashReport> reports;
    if (database_->ListPendingReports(&reports) == DatabaseStatus::kOk) {
      for (const CrashReport& report : reports) {
        // Reports already handled from the notified list are not processed a second time in this
        // pass.
        if (std::find(taken.begin(), taken.end(), report.uuid) != taken.end())
          continue;
        ProcessPendingReport(report);
        if (!thread_.is_running())
          break;
      }
    }
  }
  // Runs after every pass, including one cut short by Stop or one whose pending list could not be
  // read.
  if (pass_completed_)
    pass_completed_();
}

std::optional<UploadSkipReason> CrashReportUploadThread::UploadWindow(int64_t now, int64_t last,
                                                                      int64_t interval) {
  if (now < last) {
    // A last attempt in the future: the clock went back, unless too far for that.
    if (last - now < kBackwardsClockTolerance)
      return UploadSkipReason::kUnexpectedTime;
    return std::nullopt;
  }
  // The window opens exactly interval seconds later: with now - last == 3600 and interval 3600 the
  // upload proceeds.
  if (now - last < interval)
    return UploadSkipReason::kUploadThrottled;
  return std::nullopt;
}

void CrashReportUploadThread::ProcessPendingReport(const CrashReport& report) {
  Settings* const settings = database_->ClientSettings();
  // An explicitly requested report bypasses both the uploads-enabled setting and the rate limit.
  if (!report.upload_explicitly_requested) {
    bool uploads_enabled;
    // A settings read that fails counts as uploads disabled.
    if (!settings->ReadUploadsEnabled(&uploads_enabled) || !uploads_enabled) {
      database_->MarkUploadSkipped(report.uuid, UploadSkipReason::kUploadsDisabled);
      return;
    }
    int64_t last_upload_attempt_time;
    // If the last attempt time cannot be read, no rate limit applies and the upload goes ahead.
    if (options_.rate_limit && settings->ReadLastUploadAttemptTime(&last_upload_attempt_time)) {
      const std::optional<UploadSkipReason> reason = UploadWindow(
          static_cast<int64_t>(time(nullptr)), last_upload_attempt_time, kUploadInterval);
      if (reason) {
        // A report whose earlier upload failed already passed the rate limit once: it waits
        // for an open window instead of being retired.
        if (*reason == UploadSkipReason::kUploadThrottled && report.upload_attempts > 0)
          return;
        database_->MarkUploadSkipped(report.uuid, *reason);
        return;
      }
    }
  }

  std::unique_ptr<const UploadingReport> upload_report;
  switch (database_->TakeReportForUpload(report.uuid, &upload_report, true)) {
    case DatabaseStatus::kOk:
      break;
    // These statuses leave the report untouched and record no skip.
    case DatabaseStatus::kReportNotFound:
    case DatabaseStatus::kBusy:
    case DatabaseStatus::kCannotRequestUpload:
      return;
    case DatabaseStatus::kFileSystemError:
    case DatabaseStatus::kDatabaseError:
      database_->MarkUploadSkipped(report.uuid, UploadSkipReason::kDatabaseFailed);
      return;
  }

  std::string response_body;
  switch (UploadReport(upload_report.get(), &response_body)) {
    case UploadResult::kSuccess:
      database_->FinishUpload(std::move(upload_report), response_body);
      break;
    case UploadResult::kPermanentFailure:
      // The upload handle is released first, so the report is no longer held for upload when it is
      // marked skipped.
      upload_report.reset();
      database_->MarkUploadSkipped(report.uuid, UploadSkipReason::kPrepareForUploadFailed);
      break;
    case UploadResult::kRetry:
      // Dropping the handle counts the failed attempt and returns the report to Pending, so
      // a later pass tries it again.
      upload_report.reset();
      break;
  }
}

CrashReportUploadThread::UploadResult CrashReportUploadThread::UploadReport(
    const UploadingReport* report, std::string* response_body) {
  FileReader* const reader = report->Reader();
  // The start offset is kept so that the dump, read once to parse parameters, can be rewound and
  // streamed as the file part.
  const FileOffset start = reader->SeekGet();
  if (start < 0)
    return UploadResult::kPermanentFailure;

  std::map<std::string, std::string> parameters;
  {
    ProcessSnapshotMinidump minidump;
    // If the dump cannot be parsed, parameters stay empty and the dump is still sent, with no form
    // fields and no identity in the URL.
    if (minidump.Initialize(reader))
      parameters = BuildUploadParameters(&minidump);
  }
  // Parsing moved the reader, so it must be back at the start; if it cannot be rewound, the
  // failure is permanent.
  if (!reader->SeekSet(start))
    return UploadResult::kPermanentFailure;

  MultipartFormBuilder builder;
  builder.SetGzipEnabled(options_.upload_gzip);
  // The std::map yields keys in sorted order, so the form fields are alphabetical, followed by the
  // attachments and then the dump.
  for (const auto& [key, value] : parameters) {
    if (key == kMinidumpKey) {
      LOG(WARNING) << "reserved key " << key << ", discarding value " << value;
      continue;
    }
    builder.SetFormData(key, value);
  }
  // Each attachment's name serves as both its field name and its file name.
  for (const auto& [name, attachment] : report->GetAttachments())
    builder.SetFileAttachment(name, name, attachment, "application/octet-stream");
  builder.SetFileAttachment(kMinidumpKey, report->uuid.ToString() + ".dmp", reader,
                            "application/octet-stream");

  std::unique_ptr<HttpTransport> transport = CreateHttpTransport();
  if (!transport)
    return UploadResult::kPermanentFailure;
  HTTPHeaders content_headers;
  builder.ContentHeaders(&content_headers);
  for (const auto& [name, value] : content_headers)
    transport->SetHeader(name, value);
  transport->SetBodyStream(builder.BodyStream());
  transport->SetTimeout(kTransportTimeout);

  std::string url = url_;
  if (options_.identify_client_via_url) {
    static constexpr std::pair<const char*, const char*> kQueryFields[] = {
        {"prod", "product"}, {"ver", "version"}, {"guid", "guid"}};
    // Appends product, version and guid from the "prod", "ver" and "guid" parameters, skipping any
    // that are absent. The first appended field uses "?" unless the URL already has a query, so
    // "/submit" with ver "1.2" gives "/submit?version=1.2".
    for (const auto& [parameter, query_name] : kQueryFields) {
      const auto it = parameters.find(parameter);
      if (it == parameters.end())
        continue;
      const char separator = url.find('?') == std::string::npos ? '?' : '&';
      url += absl::StrFormat("%c%s=%s", separator, query_name, PercentEncodeQueryValue(it->second));
    }
  }
  transport->SetUrl(url);
  // Every send failure is treated as retryable, whether the connection failed, the status was
  // rejected or the URL was refused.
  if (!transport->Send(response_body))
    return UploadResult::kRetry;
  return UploadResult::kSuccess;
}

}  // namespace snagwell
