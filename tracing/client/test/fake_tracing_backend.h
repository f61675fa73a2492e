// File: tracing/client/test/fake_tracing_backend.h
//
// The smallest world around a TracingMuxerImpl: a task runner the test drives by hand, and a
// producer backend whose endpoints record what the muxer's producer asks of the service, so a
// test can play the service's requests on the producer directly. Also a capture of the
// tracing library's log lines (standard error). Header-only; for tests.

#ifndef TRACING_CLIENT_TEST_FAKE_TRACING_BACKEND_H_
#define TRACING_CLIENT_TEST_FAKE_TRACING_BACKEND_H_

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tracing/client/tracing_backend.h"

namespace lumetra::test {

// Tasks run only when the test calls RunUntilIdle, in posting order. Delays are ignored, so a
// delayed task runs in the same pass as an immediate one. Handle watches do nothing.
class ManualTaskRunner : public TracingTaskRunner {
 public:
  void PostTask(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void PostDelayedTask(std::function<void()> task, uint32_t) override {
    tasks_.push_back(std::move(task));
  }
  void AddHandleWatch(void*, std::function<void()>) override {}
  void RemoveHandleWatch(void*) override {}
  // Answers true, so code that checks it treats the test thread as this runner's thread.
  bool RunsTasksOnCurrentThread() const override { return true; }
  // Tasks posted while running are appended and run in the same call. It returns only once a task
  // posts no further task, so a task that reposts itself on every run keeps it looping.
  void RunUntilIdle() {
    while (!tasks_.empty()) {
      // The task is moved out and popped before it runs, so it is no longer in the deque when it
      // posts new tasks.
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<std::function<void()>> tasks_;
};

// What a producer endpoint was asked, in order, as short texts ("register track_event").
struct EndpointLog {
  // One text per call, e.g. "register track_event", "started 7" or "triggers a b". Every endpoint
  // the backend makes writes here, so calls from successive connections form one sequence.
  std::vector<std::string> calls;
  // Ids given to NotifyFlushComplete, in the order the producer acknowledged them.
  std::vector<uint64_t> flushes_completed;
  // Each descriptor sent by a register or an update call, in call order.
  std::vector<DataSourceDescriptor> descriptors;
};

// Creating a trace writer or getting an arbiter yields null. Commit callbacks and posted callbacks
// run at once on the calling thread.
class RecordingProducerEndpoint : public TracingProducerEndpoint {
 public:
  RecordingProducerEndpoint(EndpointLog* log, bool has_shmem, bool shmem_from_producer)
      : log_(log), has_shmem_(has_shmem), shmem_from_producer_(shmem_from_producer) {}
  void DropConnection() override { log_->calls.push_back("drop"); }
  void RegisterDataSource(const DataSourceDescriptor& d) override {
    log_->calls.push_back("register " + d.name());
    log_->descriptors.push_back(d);
  }
  void UpdateDataSource(const DataSourceDescriptor& d) override {
    log_->calls.push_back("update " + d.name());
    log_->descriptors.push_back(d);
  }
  void UnregisterDataSource(const std::string& name) override {
    log_->calls.push_back("unregister " + name);
  }
  void RegisterTraceWriter(uint32_t, uint32_t) override {}
  void UnregisterTraceWriter(uint32_t) override {}
  // The callback runs inside CommitData, so anything waiting on the commit finishes before
  // CommitData returns.
  void CommitData(const CommitDataRequest&, std::function<void()> callback) override {
    if (callback)
      callback();
  }
  bool HasSharedMemory() const override { return has_shmem_; }
  size_t shared_buffer_page_size_kb() const override { return 4; }
  std::unique_ptr<TraceWriterBase> CreateTraceWriter(uint16_t, uint32_t) override {
    return nullptr;
  }
  InProcessArbiter* GetInProcessArbiter() override { return nullptr; }
  bool IsShmemProvidedByProducer() const override { return shmem_from_producer_; }
  void NotifyFlushComplete(uint64_t id) override { log_->flushes_completed.push_back(id); }
  void NotifyDataSourceStarted(uint64_t id) override {
    log_->calls.push_back("started " + std::to_string(id));
  }
  void NotifyDataSourceStopped(uint64_t id) override {
    log_->calls.push_back("stopped " + std::to_string(id));
  }
  void ActivateTriggers(const std::vector<std::string>& names) override {
    std::string text = "triggers";
    // Each name is appended after a space: {"a", "b"} gives "triggers a b", and an empty list
    // gives just "triggers".
    for (const std::string& name : names)
      text += " " + name;
    log_->calls.push_back(text);
  }
  // Runs inline rather than being queued.
  void PostCallback(std::function<void()> callback) override { callback(); }

 private:
  EndpointLog* log_;
  bool has_shmem_;
  bool shmem_from_producer_;
};

// Each connection bumps the count, keeps its arguments and returns a new endpoint on the shared
// log. The two shared-memory flags are read when a connection is made, so set them before the
// muxer connects or reconnects.
class RecordingProducerBackend : public TracingProducerBackend {
 public:
  std::unique_ptr<TracingProducerEndpoint> ConnectProducer(
      const ProducerConnectArgs& args) override {
    ++connections;
    last_args = args;
    return std::make_unique<RecordingProducerEndpoint>(&log, offer_shmem, service_takes_shmem);
  }
  int connections = 0;
  ProducerConnectArgs last_args;
  // What new endpoints answer from HasSharedMemory and IsShmemProvidedByProducer respectively.
  bool offer_shmem = false;
  bool service_takes_shmem = true;
  EndpointLog log;
};

// Flush and state-query callbacks are dropped without running, so a test never sees an answer to
// them. The capability and bug-report queries record nothing.
class RecordingConsumerEndpoint : public TracingConsumerEndpoint {
 public:
  explicit RecordingConsumerEndpoint(std::vector<std::string>* calls) : calls_(calls) {}
  void EnableTracing(const TraceConfig&, ScopedFile) override { calls_->push_back("enable"); }
  void ChangeTraceConfig(const TraceConfig&) override { calls_->push_back("change"); }
  void StartTracing() override { calls_->push_back("start"); }
  void DisableTracing() override { calls_->push_back("disable"); }
  void CloneSession(uint64_t) override { calls_->push_back("clone"); }
  void Flush(uint32_t, std::function<void(bool)>, FlushFlags) override {
    calls_->push_back("flush");
  }
  void ReadBuffers() override { calls_->push_back("read"); }
  void FreeBuffers() override { calls_->push_back("free"); }
  void Detach(const std::string&) override { calls_->push_back("detach"); }
  void Attach(const std::string&) override { calls_->push_back("attach"); }
  void GetTraceStats() override { calls_->push_back("stats"); }
  void ObserveEvents(uint32_t mask) override {
    calls_->push_back("observe " + std::to_string(mask));
  }
  void QueryServiceState(bool, std::function<void(bool, const ServiceState&)>) override {
    calls_->push_back("state");
  }
  void QueryServiceCapabilities(std::function<void(const ServiceCapabilities&)>) override {}
  void SaveTraceForBugreport(std::function<void(bool, const std::string&)>) override {}

 private:
  std::vector<std::string>* calls_;
};

class RecordingConsumerBackend : public TracingConsumerBackend {
 public:
  std::unique_ptr<TracingConsumerEndpoint> ConnectConsumer(Consumer* consumer,
                                                           TracingTaskRunner*) override {
    // The consumer is kept as a raw pointer, and the task runner argument is ignored.
    consumers.push_back(consumer);
    return std::make_unique<RecordingConsumerEndpoint>(&calls);
  }
  std::vector<Consumer*> consumers;
  std::vector<std::string> calls;
};

// Collects what the tracing library writes to standard error while it lives.
class ScopedStderrCapture {
 public:
  // GetTempFileNameA with a zero unique number creates the file, which is why _open needs no
  // create flag. stderr is flushed first so text buffered before the capture stays out of the
  // file.
  ScopedStderrCapture() {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "lmx", 0, path_);
    fflush(stderr);
    saved_ = _dup(2);
    const int fd = _open(path_, _O_WRONLY | _O_TRUNC | _O_BINARY);
    // Descriptor 2 now refers to the file, so the extra descriptor can be closed.
    _dup2(fd, 2);
    _close(fd);
  }
  ~ScopedStderrCapture() {
    // Switching descriptor 2 back before deleting means the file is no longer held open by it.
    Restore();
    DeleteFileA(path_);
  }
  // Everything written so far.
  std::string Text() {
    // The flush pushes buffered text to the file first. Reading from the start means each call
    // returns all captured text, not only what is new.
    fflush(stderr);
    std::string text;
    if (FILE* file = fopen(path_, "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, n);
      fclose(file);
    }
    return text;
  }

 private:
  void Restore() {
    // A negative saved_ means nothing to restore, so a second call does nothing.
    if (saved_ < 0)
      return;
    fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
    saved_ = -1;
  }
  char path_[MAX_PATH] = {};
  int saved_ = -1;
};

}  // namespace lumetra::test

#endif  // TRACING_CLIENT_TEST_FAKE_TRACING_BACKEND_H_
