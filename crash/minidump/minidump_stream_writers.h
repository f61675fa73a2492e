// The streams that copy process-wide lists into a minidump: the memory info list (16), the
// handle data (12) and user streams (a module's custom stream or a UserStreamDataSource of
// the crash handler).

#ifndef CRASH_MINIDUMP_MINIDUMP_STREAM_WRITERS_H_
#define CRASH_MINIDUMP_MINIDUMP_STREAM_WRITERS_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_writable.h"
#include "crash/minidump/user_stream_data_source.h"
#include "crash/snapshot/process_snapshot.h"

namespace snagwell {

class MinidumpMemoryInfoListWriter final : public MinidumpStreamWriter {
 public:
  void InitializeFromSnapshot(const std::vector<const MemoryMapRegionSnapshot*>& regions);
  uint32_t StreamType() const override { return kMinidumpStreamTypeMemoryInfoList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpMemoryInfoList header_ = {};
  std::vector<MinidumpMemoryInfo> entries_;
};

class MinidumpHandleDataWriter final : public MinidumpStreamWriter {
 public:
  MinidumpHandleDataWriter();
  ~MinidumpHandleDataWriter() override;
  void InitializeFromSnapshot(const std::vector<HandleSnapshot>& handles);
  uint32_t StreamType() const override { return kMinidumpStreamTypeHandleData; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpHandleDataStream header_ = {};
  std::vector<MinidumpHandleDescriptor> descriptors_;
  // Type names whose string each descriptor of that type points to; registered at freeze.
  std::vector<std::string> type_names_;
  std::map<std::string, std::unique_ptr<MinidumpUTF16StringWriter>> strings_;
};

class MinidumpUserStreamWriter final : public MinidumpStreamWriter {
 public:
  MinidumpUserStreamWriter();
  ~MinidumpUserStreamWriter() override;
  // A module's custom stream: its type and the bytes of its memory snapshot (borrowed).
  void InitializeFromSnapshot(const UserMinidumpStream* stream);
  // A data source's stream, owning the source.
  void InitializeFromUserStreamDataSource(std::unique_ptr<UserStreamDataSource> data_source);
  uint32_t StreamType() const override { return stream_type_; }

 protected:
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  const MemorySnapshot* memory_ = nullptr;
  std::unique_ptr<UserStreamDataSource> data_source_;
  uint32_t stream_type_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_STREAM_WRITERS_H_
