#include "crash/minidump/user_stream_data_source.h"

#include "base/logging.h"
#include "crash/minidump/minidump_file_writer.h"

namespace snagwell {

void AddUserExtensionStreams(const std::vector<std::unique_ptr<UserStreamProducer>>* producers,
                             const ProcessSnapshot* snapshot, MinidumpFileWriter* writer) {
  if (!producers)
    return;
  for (const auto& producer : *producers) {
    std::unique_ptr<UserStreamDataSource> data_source = producer->ProduceStreamData(snapshot);
    if (!data_source)
      continue;
    if (!writer->AddUserExtensionStream(std::move(data_source)))
      LOG(ERROR) << "AddUserExtensionStream failed";
  }
}

}  // namespace snagwell
