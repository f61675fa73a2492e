// The upload thread posting reports of a real database to an HTTP server of the test's own on
// the loopback interface: the multipart body and its gzip framing, the client's identity in
// the URL, the outcome in the database (203 uploaded, 204 and refused URLs left pending for a
// later pass), and the rate-limit decision. The chunked body goes through the Winsock
// stand-in of the WinHTTP calls (Wine 8.0's WinHTTP cannot send a body of unannounced
// length; crash/util/net/winhttp_api.h).

#include "crash/handler/crash_report_upload_thread.h"

#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_util.h"
#include "base/synchronization/waitable_event.h"
#include "crash/handler/minidump_to_upload_parameters.h"
#include "crash/minidump/test/minidump_test_util.h"
#include "crash/snapshot/minidump/process_snapshot_minidump.h"
#include "crash/snapshot/minidump/test/minidump_builder.h"
#include "crash/test/loopback_http_server.h"
#include "crash/test/loopback_winhttp.h"
#include "crash/util/net/http_transport.h"
#include "crash/util/net/winhttp_api.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_temp_dir.h"

namespace snagwell {
namespace {

using testing_support::LoopbackHttpServer;

// Client id written into the test dump and expected back as both the guid form field and the guid
// query value.
constexpr char kClientId[] = "0badf00d-1234-5678-9abc-def012345678";

// A dump with process annotations "prod" (with a space and a slash) and "ver", the client id,
// and two modules whose annotations collide with the process's and each other's.
std::string UploadableDump() {
  test::DumpBuilder builder;
  MinidumpSnagwellInfo* info = builder.AddSnagwellInfo();
  UUID client_id;
  client_id.InitializeFromString(kClientId);
  // Copies the UUID's 16 raw bytes into the dump's client id field.
  memcpy(info->client_id, &client_id, 16);
  info->simple_annotations = builder.AddDictionary({{"prod", "Brelto Setup/x64"}, {"ver", "1.2"}});
  // This module's "prod" collides with the process annotation and loses to it, which the first
  // test checks through the "discarding value lost" log line.
  builder.AddModule(u"setup.exe", 0x140000000, {{"ptype", "snagwell-handler"}, {"prod", "lost"}},
                    {{"crash-key", "first"}});
  // The second module's "crash-key" collides with the first module's, and the first module's value
  // is the one kept.
  builder.AddModule(u"other.dll", 0x180000000, {{"ptype", "second"}}, {{"crash-key", "second"}});
  return builder.Finish();
}

// Each test gets a fresh database in its own temporary directory. use_stand_in_ routes the WinHTTP
// calls to winhttp_ and, being declared later, is destroyed before it.
class UploadThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    database_ = CrashReportDatabase::Initialize(dir_.path().Append(L"db"));
    ASSERT_TRUE(database_);
    ASSERT_TRUE(database_->ClientSettings());
  }

  // Sets bit 0 (uploads enabled) of the settings file's options and the last attempt time.
  void SetSettings(bool uploads_enabled, int64_t last_attempt) {
    // Rewrites settings.dat as a raw SettingsFileData; the size check ensures the file matches
    // that layout before it is overwritten.
    const base::FilePath path = dir_.path().Append(L"db").Append(L"settings.dat");
    std::string bytes;
    ASSERT_TRUE(base::ReadFileToString(path, &bytes));
    ASSERT_EQ(bytes.size(), sizeof(SettingsFileData));
    SettingsFileData data;
    memcpy(&data, bytes.data(), sizeof(data));
    // Sets the whole options word to 1 or 0, so any other option bits are cleared.
    data.options = uploads_enabled ? 1 : 0;
    data.last_upload_attempt_time = last_attempt;
    ASSERT_TRUE(base::WriteFileFromView(
        path, std::string_view(reinterpret_cast<char*>(&data), sizeof(data))));
  }

  UUID Commit(const std::string& dump) {
    std::unique_ptr<NewCrashReport> report;
    EXPECT_EQ(DatabaseStatus::kOk, database_->PrepareNewCrashReport(&report));
    EXPECT_TRUE(report->Writer()->Write(dump.data(), dump.size()));
    // Every committed report carries this one attachment, which the first test expects as the
    // "log.txt" file part holding "log line".
    FileWriter* attachment = report->CreateAttachment("log.txt");
    EXPECT_TRUE(attachment && attachment->Write("log line", 8));
    UUID uuid = {};
    EXPECT_EQ(DatabaseStatus::kOk, database_->FinishedWritingCrashReport(std::move(report), &uuid));
    return uuid;
  }

  // Runs one pass of a thread for `url` over the reports notified.
  void RunPass(const std::string& url, const CrashReportUploadThread::Options& options,
               const std::vector<UUID>& notified) {
    base::WaitableEvent done;
    // done is signalled by pass_completed, so Wait returns after the first complete pass.
    CrashReportUploadThread thread(database_.get(), url, options, [&done] { done.Signal(); });
    for (const UUID& uuid : notified)
      thread.NotifyReportPending(uuid);
    thread.Start();
    // Without watching, Start waits forever, so one more notification wakes the worker. It carries
    // the first notified UUID again, or a default UUID when none was notified.
    if (!options.watch_pending_reports)
      thread.NotifyReportPending(notified.empty() ? UUID() : notified.front());
    done.Wait();
    // Stop runs after the pass, so no second pass starts while the test inspects the database.
    thread.Stop();
  }

  CrashReport Find(const UUID& uuid) {
    CrashReport report;
    EXPECT_EQ(DatabaseStatus::kOk, database_->FindReport(uuid, &report));
    return report;
  }
  bool IsPending(const UUID& uuid) {
    std::vector<CrashReport> reports;
    EXPECT_EQ(DatabaseStatus::kOk, database_->ListPendingReports(&reports));
    for (const CrashReport& report : reports) {
      if (report.uuid == uuid)
        return true;
    }
    return false;
  }

  testing_support::ScopedTempDir dir_;
  std::unique_ptr<CrashReportDatabase> database_;
  testing_support::LoopbackWinHttpApi winhttp_;
  // Each test keeps the WinHTTP calls redirected through winhttp_ for the fixture's whole
  // lifetime.
  ScopedWinHttpApiForTesting use_stand_in_{&winhttp_};
};

// The server answers 203 with a body, and the report must end up uploaded with that body as its
// id.
TEST_F(UploadThreadTest, PostsAGzippedMultipartFormAndRecordsTheServersId) {
  testing_support::ScopedLogCapture log;
  // Plain http to the loopback server is allowed only while this object lives.
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  // A last attempt at time 0 lies far in the past, so the rate-limit window is open.
  SetSettings(true, 0);
  const std::string dump = UploadableDump();
  const UUID uuid = Commit(dump);
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start(203, "server-report-id"));
  // Default options: gzip, rate limit, client identity in the URL and watching pending reports.
  RunPass(server.Url("/submit"), {}, {uuid});

  const LoopbackHttpServer::Request& request = server.Wait();
  ASSERT_TRUE(request.received);
  EXPECT_EQ(request.target,
            "/submit?product=Brelto%20Setup%2Fx64&version=1.2&guid=" + std::string(kClientId));
  EXPECT_EQ(request.headers.at("content-encoding"), "gzip");
  const std::string content_type = request.headers.at("content-type");
  ASSERT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // The boundary starts at offset 30, the length of "multipart/form-data; boundary=".
  const std::string boundary = content_type.substr(30);
  std::string body;
  ASSERT_TRUE(testing_support::Gunzip(request.body, &body));

  const auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  const auto file = [&](const std::string& name, const std::string& file_name,
                        const std::string& bytes) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"" + file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           bytes + "\r\n";
  };
  // The expected body is the sorted fields, then the attachment, then the dump named after the
  // report UUID, then the closing boundary.
  EXPECT_EQ(body, field("crash-key", "first") + field("guid", kClientId) +
                      field("prod", "Brelto Setup/x64") + field("ptype", "snagwell-handler") +
                      field("ver", "1.2") + file("log.txt", "log.txt", "log line") +
                      file("upload_file_minidump", uuid.ToString() + ".dmp", dump) + "--" +
                      boundary + "--\r\n");
  EXPECT_TRUE(log.Contains(1, "duplicate key prod, discarding value lost"));
  EXPECT_TRUE(log.Contains(1, "duplicate annotation name crash-key, discarding value second"));

  const CrashReport report = Find(uuid);
  EXPECT_TRUE(report.uploaded);
  EXPECT_EQ(report.id, "server-report-id");
  EXPECT_FALSE(IsPending(uuid));
}

// A 204 answer counts as a failed upload. The report stays pending with one attempt counted until
// a later pass succeeds.
TEST_F(UploadThreadTest, AFailedUploadStaysPendingAndTheNextPassSendsIt) {
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  CrashReportUploadThread::Options options;
  options.rate_limit = false;
  options.upload_gzip = false;
  SetSettings(true, 0);
  const UUID uuid = Commit(UploadableDump());
  {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start(204, ""));
    testing_support::ScopedLogCapture log;
    // Nothing is notified, so the report is reached only through the watching pass's pending list.
    RunPass(server.Url("/"), options, {});
    EXPECT_TRUE(server.Wait().received);
    EXPECT_TRUE(log.Contains(2, "HTTP status 204"));
  }
  EXPECT_TRUE(IsPending(uuid));
  EXPECT_EQ(Find(uuid).upload_attempts, 1);
  EXPECT_FALSE(Find(uuid).uploaded);

  // Inside the rate-limit window the failed report waits instead of being retired.
  RunPass("http://127.0.0.1:1/", {}, {});
  EXPECT_TRUE(IsPending(uuid));
  EXPECT_EQ(Find(uuid).upload_attempts, 1);

  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start(200, "id-2"));
  RunPass(server.Url("/"), options, {});
  EXPECT_TRUE(server.Wait().received);
  EXPECT_TRUE(Find(uuid).uploaded);
  EXPECT_EQ(Find(uuid).id, "id-2");
  // The successful upload counts as the second attempt.
  EXPECT_EQ(Find(uuid).upload_attempts, 2);
}

// Without the plain-http allowance the transport refuses the URL, and the report stays pending.
TEST_F(UploadThreadTest, APlainHttpUrlIsNotPostedAndTheReportWaits) {
  SetSettings(true, 0);
  const UUID uuid = Commit(UploadableDump());
  LoopbackHttpServer server;
  ASSERT_TRUE(server.Start(200, ""));
  {
    testing_support::ScopedLogCapture log;
    RunPass(server.Url("/"), {}, {uuid});
    EXPECT_TRUE(log.Contains(2, "refusing to send over plain http"));
  }
  EXPECT_TRUE(IsPending(uuid));
  // Release the server unserved.
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  std::unique_ptr<HttpTransport> transport = CreateHttpTransport();
  transport->SetBodyStream(std::make_unique<StringBodyStream>(""));
  transport->SetUrl(server.Url("/"));
  // A send with an empty body gives the waiting server its request so that Wait can return.
  transport->Send(nullptr);
  EXPECT_TRUE(server.Wait().body.empty());
}

TEST_F(UploadThreadTest, SettingsAndTheRateLimitRetireReportsUnlessRequested) {
  ScopedAllowPlainHttpToLoopbackForTesting allow;
  // Each case is traced through ProcessPendingReport. "throttled" (3000 s < 3600) is skipped,
  // "window open" (4200 s) is sent, 85800 s ahead is within the 86400 s tolerance and skipped as
  // unexpected time, and 87000 s ahead is ignored, so the report is sent.
  struct Case {
    const char* name;
    bool uploads_enabled;
    // Seconds before now. The pass reads the clock itself, later than the case does, so
    // each age keeps ten minutes from the window's edges (UploadWindowTest pins the edges).
    int64_t last_attempt_age;
    bool requested;
    bool uploaded;
  } cases[] = {
      {"disabled", false, 100000, false, false},
      {"disabled but requested", false, 100000, true, true},
      {"throttled", true, 3000, false, false},
      {"throttled but requested", true, 10, true, true},
      {"window open", true, 4200, false, true},
      {"clock went back", true, -86400 + 600, false, false},
      {"bogus future time", true, -86400 - 600, false, true},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    SetSettings(test_case.uploads_enabled, time(nullptr) - test_case.last_attempt_age);
    const UUID uuid = Commit(UploadableDump());
    if (test_case.requested) {
      ASSERT_EQ(DatabaseStatus::kOk, database_->RequestReportUpload(uuid));
    }
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start(200, "ok"));
    CrashReportUploadThread::Options options;
    // Only the notified report is handled; no pass over the pending list runs.
    options.watch_pending_reports = false;
    RunPass(server.Url("/"), options, {uuid});
    EXPECT_EQ(Find(uuid).uploaded, test_case.uploaded);
    // Both an upload and a skip take the report out of the pending list.
    EXPECT_FALSE(IsPending(uuid));
    if (!test_case.uploaded) {
      // Release the server unserved.
      std::unique_ptr<HttpTransport> transport = CreateHttpTransport();
      transport->SetBodyStream(std::make_unique<StringBodyStream>(""));
      transport->SetUrl(server.Url("/"));
      transport->Send(nullptr);
    }
    server.Wait();
  }
}

// Pins the edges one second apart on each side of both the interval and the clock tolerance.
TEST(UploadWindowTest, ThrottleAndClockChecks) {
  using Thread = CrashReportUploadThread;
  const int64_t now = 1700000000;
  EXPECT_EQ(Thread::UploadWindow(now, now - 3599, 3600), UploadSkipReason::kUploadThrottled);
  EXPECT_EQ(Thread::UploadWindow(now, now - 3600, 3600), std::nullopt);
  EXPECT_EQ(Thread::UploadWindow(now, now + 86399, 3600), UploadSkipReason::kUnexpectedTime);
  EXPECT_EQ(Thread::UploadWindow(now, now + 86400, 3600), std::nullopt);
}

TEST(UploadParametersTest, PercentEncodingAndParametersFromADump) {
  // Shows that "%" is itself encoded, as "%25", so an encoded value cannot be mistaken for an
  // escape.
  EXPECT_EQ(PercentEncodeQueryValue("a Z-_.~/%"), "a%20Z-_.~%2F%25");
  test::StringFileReader reader(UploadableDump());
  ProcessSnapshotMinidump snapshot;
  ASSERT_TRUE(snapshot.Initialize(&reader));
  EXPECT_EQ(BuildUploadParameters(&snapshot),
            (std::map<std::string, std::string>{{"crash-key", "first"},
                                                {"guid", kClientId},
                                                {"prod", "Brelto Setup/x64"},
                                                {"ptype", "snagwell-handler"},
                                                {"ver", "1.2"}}));
}

}  // namespace
}  // namespace snagwell
