// File: tracing/client/data_source_base.h
//
// The object a data source has per running instance, owned by the instance's state; the
// track-event data source keeps its instance's configuration in it.
//
// Thread-safety: an instance's object is read under the instance's lock.

#ifndef TRACING_CLIENT_DATA_SOURCE_BASE_H_
#define TRACING_CLIENT_DATA_SOURCE_BASE_H_

namespace lumetra {

class DataSourceBase {
 public:
  virtual ~DataSourceBase() = default;
};

}  // namespace lumetra

#endif  // TRACING_CLIENT_DATA_SOURCE_BASE_H_
