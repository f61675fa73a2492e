// File: tracing/client/data_source_base.h
//
// The object a data source has per running instance, owned by the instance's state, and the
// callbacks through which the muxer sets the instance up, starts, stops, flushes and clears
// it. A stop or flush may finish later: the data source takes the completion closure from the
// args (TakeStopClosure, TakeFlushClosure) and runs it on any thread; a closure not taken is
// run (stop) or dropped (flush) by the muxer when the callback returns.
//
// Thread-safety: the callbacks run on the muxer's task runner, under the instance's lock when
// the data source was registered with callbacks under lock.

#ifndef TRACING_CLIENT_DATA_SOURCE_BASE_H_
#define TRACING_CLIENT_DATA_SOURCE_BASE_H_

#include <stdint.h>

#include <functional>
#include <utility>

namespace lumetra {

class DataSourceConfig;
struct DataSourceSetupArgs;
struct DataSourceStartArgs;
struct DataSourceClearIncrementalStateArgs;

struct DataSourceAsyncStopArgs {
  virtual ~DataSourceAsyncStopArgs() = default;
  // Moves the completion closure out, leaving an empty one.
  virtual std::function<void()> TakeStopClosure() { return std::exchange(stop_closure, nullptr); }
  uint32_t internal_instance_index = 0;
  std::function<void()> stop_closure;
};

struct DataSourceFlushArgs {
  virtual ~DataSourceFlushArgs() = default;
  virtual std::function<void()> TakeFlushClosure() { return std::exchange(flush_closure, nullptr); }
  uint32_t internal_instance_index = 0;
  uint64_t flush_flags = 0;
  std::function<void()> flush_closure;
};

class DataSourceBase {
 public:
  virtual ~DataSourceBase() = default;
  virtual void OnSetup(const DataSourceSetupArgs&) {}
  virtual void OnStart(const DataSourceStartArgs&) {}
  virtual void OnStop(DataSourceAsyncStopArgs&) {}
  virtual void WillClearIncrementalState(const DataSourceClearIncrementalStateArgs&) {}
  virtual void OnFlush(DataSourceFlushArgs&) {}
  // Whether a service request for |service_config| may adopt an instance a startup session
  // began with |startup_config|.
  virtual bool MatchesStartupConfig(const DataSourceConfig&, const DataSourceConfig&) {
    return false;
  }
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_DATA_SOURCE_BASE_H_
