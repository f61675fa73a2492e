/*
 * Reads each producer's stream once into memory and hands copies of those buffers to a minidump
 * writer. ProduceUserStreams drives each source through BoundedCollector and keeps a stream only
 * when the source reports success and delivers exactly the size it announced. The buffered
 * overload of AddUserExtensionStreams copies every buffer, so one result vector can serve several
 * writers.
 */
#include "crash/minidump/user_stream_data_source.h"

#include "base/logging.h"
#include "crash/minidump/minidump_file_writer.h"

namespace snagwell {

namespace {

// Takes a source's bytes, at most the size it gave.
class BoundedCollector final : public UserStreamDataSource::Delegate {
 public:
  explicit BoundedCollector(size_t size) : size_(size) { data_.reserve(size); }
  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    // Compares against the room left instead of adding to data_.size(), so a huge size cannot
    // wrap; data_.size() never exceeds size_. With size_ 10, chunks of 6 then 5 bytes: the second
    // is refused, 5 > 4.
    if (size > size_ - data_.size())
      return false;
    data_.append(static_cast<const char*>(data), size);
    return true;
  }
  // Catches a source that reports success after delivering fewer bytes than it announced.
  bool whole() const { return data_.size() == size_; }
  std::string Take() { return std::move(data_); }

 private:
  const size_t size_;
  std::string data_;
};

}  // namespace

std::vector<BufferUserStreamDataSource> ProduceUserStreams(
    const std::vector<std::unique_ptr<UserStreamProducer>>* producers,
    const ProcessSnapshot* snapshot) {
  std::vector<BufferUserStreamDataSource> streams;
  if (!producers)
    return streams;
  for (const auto& producer : *producers) {
    const std::unique_ptr<UserStreamDataSource> source = producer->ProduceStreamData(snapshot);
    if (!source)
      continue;
    BoundedCollector collector(source->StreamDataSize());
    if (!source->ReadStreamData(&collector) || !collector.whole()) {
      LOG(ERROR) << "user stream of type " << source->stream_type() << " not read whole, left out";
      continue;
    }
    streams.emplace_back(source->stream_type(), collector.Take());
  }
  return streams;
}

void AddUserExtensionStreams(const std::vector<BufferUserStreamDataSource>& streams,
                             MinidumpFileWriter* writer) {
  for (const BufferUserStreamDataSource& stream : streams) {
    // A refused stream only logs; later streams are still offered.
    if (!writer->AddUserExtensionStream(
            std::make_unique<BufferUserStreamDataSource>(stream.stream_type(), stream.data()))) {
      LOG(ERROR) << "AddUserExtensionStream failed";
    }
  }
}

void AddUserExtensionStreams(const std::vector<std::unique_ptr<UserStreamProducer>>* producers,
                             const ProcessSnapshot* snapshot, MinidumpFileWriter* writer) {
  AddUserExtensionStreams(ProduceUserStreams(producers, snapshot), writer);
}

}  // namespace snagwell
