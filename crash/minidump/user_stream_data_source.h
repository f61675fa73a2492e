// UserStreamDataSource: the contents of an extra minidump stream that the crash handler adds
// (a stability report, an allocator crash analysis): its stream type, size and bytes.
// UserStreamProducer makes one from a process snapshot, or none. BufferUserStreamDataSource
// holds its bytes in memory.
//
// Sources live on the crash-handling thread, one report at a time.

#ifndef CRASH_MINIDUMP_USER_STREAM_DATA_SOURCE_H_
#define CRASH_MINIDUMP_USER_STREAM_DATA_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace snagwell {

class ProcessSnapshot;
class MinidumpFileWriter;

class UserStreamDataSource {
 public:
  // Receives the stream's bytes, possibly in several calls; false stops the read.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual bool ExtensionStreamDataSourceRead(const void* data, size_t size) = 0;
  };

  virtual ~UserStreamDataSource() = default;
  virtual uint32_t stream_type() const = 0;
  virtual size_t StreamDataSize() = 0;
  // The delegate's result (false also when the bytes cannot be produced).
  virtual bool ReadStreamData(Delegate* delegate) = 0;
};

class BufferUserStreamDataSource final : public UserStreamDataSource {
 public:
  BufferUserStreamDataSource(uint32_t stream_type, std::string data)
      : data_(std::move(data)), stream_type_(stream_type) {}
  uint32_t stream_type() const override { return stream_type_; }
  size_t StreamDataSize() override { return data_.size(); }
  bool ReadStreamData(Delegate* delegate) override {
    return delegate->ExtensionStreamDataSourceRead(data_.data(), data_.size());
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  uint32_t stream_type_;
};

class UserStreamProducer {
 public:
  virtual ~UserStreamProducer() = default;
  // The stream for `snapshot`, or null when there is none to add.
  virtual std::unique_ptr<UserStreamDataSource> ProduceStreamData(
      const ProcessSnapshot* snapshot) = 0;
};

// Hands each producer's stream, in order, to `writer`; a refused stream logs
// "AddUserExtensionStream failed". Nothing when `producers` is null.
void AddUserExtensionStreams(const std::vector<std::unique_ptr<UserStreamProducer>>* producers,
                             const ProcessSnapshot* snapshot, MinidumpFileWriter* writer);

// Each producer's stream for `snapshot`, in order, read once into memory (at most the size the
// source gives; a source that cannot be read whole is left out, logged), so that every writer
// of one capture gets the same bytes: a producer asked twice may answer otherwise.
std::vector<BufferUserStreamDataSource> ProduceUserStreams(
    const std::vector<std::unique_ptr<UserStreamProducer>>* producers,
    const ProcessSnapshot* snapshot);

// Hands a copy of each of `streams`, in order, to `writer`, as AddUserExtensionStreams does.
void AddUserExtensionStreams(const std::vector<BufferUserStreamDataSource>& streams,
                             MinidumpFileWriter* writer);

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_USER_STREAM_DATA_SOURCE_H_
