// A session that writes into a file, run as a program runs it: the muxer's producer writes
// track events from several threads through the in-process backend, and the service writes
// the session, with its own packets, into the file named by the configuration, which the
// host's protoc then reads as a trace. The tracing library's globals (the muxer, the data
// source's static state) serve one muxer per process, so the session runs in a child process
// of its own (a gtest exit test), apart from the other muxer tests of this executable.

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "testing/native_protoc.h"
#include "tracing/base/file_utils.h"
#include "tracing/client/tracing.h"
#include "tracing/client/track_event_data_source.h"
#include "tracing/service/in_process_backend.h"
#include "tracing/service/test/thread_task_runner.h"

namespace lumetra {
namespace {

size_t FileSessionCountOf(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Runs the whole session and checks the file; returns with gtest failures recorded.
void RunFileSessionAndCheckItsFile(const std::string& path) {
  DeleteFileA(path.c_str());
  InProcessTracingBackend backend;
  TracingInitArgs args;
  args.task_runner = std::make_unique<testing::ThreadTaskRunner>();
  args.producer_backend = &backend;
  args.consumer_backend = &backend;
  args.producer_name = "brelto.test";
  Tracing::Initialize(std::move(args));
  ASSERT_TRUE(Tracing::RegisterTrackEventDataSource());

  TraceConfig config;
  config.add_buffers()->set_size_kb(1024);
  DataSourceConfig* source = config.add_data_sources()->mutable_config();
  source->set_name("track_event");
  TrackEventConfig track_event;
  track_event.add_disabled_categories("*");
  track_event.add_enabled_categories("base");
  source->set_track_event_config(track_event.SerializeAsString());
  config.set_write_into_file(true);
  config.set_output_path(path);
  config.set_file_write_period_ms(100000);  // one write, at the end

  constexpr int kThreads = 3;
  {
    std::unique_ptr<TraceSession> session = Tracing::NewTrace();
    ASSERT_TRUE(session);
    session->Setup(config);
    session->StartBlocking();
    const uint32_t mask = TrackEventCategoryRegistry::Get().GetCategoryState(kCategoryBase).load();
    ASSERT_NE(0u, mask);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([mask] {
        for (int i = 0; i < 20; ++i) {
          TrackEventDataSource::TraceEvent(mask, kCategoryBase, "FileSessionWork", kSliceBegin);
          TrackEventDataSource::TraceEvent(mask, kCategoryBase, nullptr, kSliceEnd);
        }
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    session->Flush([](bool) {});
    session->StopBlocking();
    // A consumer does not read a session that writes into a file.
    EXPECT_TRUE(session->ReadTraceBlocking().empty());
  }
  Tracing::ResetForTesting();

  std::string file;
  {
    ScopedFile input = FileOpen(path, O_RDONLY | O_BINARY);
    char buffer[4096];
    int read;
    while (input && (read = _read(input.get(), buffer, sizeof(buffer))) > 0)
      file.append(buffer, static_cast<size_t>(read));
  }
  DeleteFileA(path.c_str());
  ASSERT_FALSE(file.empty());
  std::string decoded;
  ASSERT_TRUE(::testing_support::RunProtoc("--decode_raw", file, &decoded)) << decoded;
  EXPECT_EQ(0u, decoded.find("1 {\n")) << decoded;
  // The threads' sequences each named the event; the service's uuid, configuration, clock
  // snapshot and statistics packets are there too.
  EXPECT_GE(FileSessionCountOf(decoded, "\"FileSessionWork\""), static_cast<size_t>(kThreads));
  for (const char* once : {"\n  89 {\n", "\n  33 {\n", "\n  35 {\n"})
    EXPECT_EQ(1u, FileSessionCountOf(decoded, once)) << once;
  EXPECT_GE(FileSessionCountOf(decoded, "\n  6 {\n"), 1u);
}

TEST(FileSessionEndToEndTest, EventsOfSeveralThreadsEndUpInTheSessionsFile) {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  const std::string path =
      std::string(dir) + "lumetra_file_session_" + std::to_string(GetCurrentProcessId()) + ".trace";
  // The child reports its failures on its standard error; its exit code says whether any.
  EXPECT_EXIT(
      {
        RunFileSessionAndCheckItsFile(path);
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumetra
