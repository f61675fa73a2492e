// The library's own information stream (0x53570001): the report and client IDs, the
// process's simple annotations, the address mask, and per module (by its index in the module
// list) its list annotations, simple annotations and annotation objects.

#ifndef CRASH_MINIDUMP_MINIDUMP_SNAGWELL_INFO_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_SNAGWELL_INFO_WRITER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/process_snapshot.h"

namespace snagwell {

class MinidumpModuleSnagwellInfoWriter final : public MinidumpWritable {
 public:
  MinidumpModuleSnagwellInfoWriter();
  ~MinidumpModuleSnagwellInfoWriter() override;
  void InitializeFromSnapshot(const ModuleSnapshot* module);
  // Whether any of the three parts exists.
  bool IsUseful() const;

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(info_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpModuleSnagwellInfo info_ = {};
  std::unique_ptr<MinidumpUTF8StringListWriter> list_annotations_;
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpAnnotationListWriter> annotation_objects_;
};

class MinidumpModuleSnagwellInfoListWriter final : public MinidumpWritable {
 public:
  MinidumpModuleSnagwellInfoListWriter();
  ~MinidumpModuleSnagwellInfoListWriter() override;
  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules);
  void AddModule(std::unique_ptr<MinidumpModuleSnagwellInfoWriter> module, size_t index);
  bool IsUseful() const { return !modules_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpModuleSnagwellInfoWriter>> modules_;
  std::vector<MinidumpModuleSnagwellInfoLink> links_;
  uint32_t count_ = 0;
};

class MinidumpSnagwellInfoWriter final : public MinidumpStreamWriter {
 public:
  MinidumpSnagwellInfoWriter();
  ~MinidumpSnagwellInfoWriter() override;
  void InitializeFromSnapshot(const ProcessSnapshot* process);
  // A report or client ID, process annotations or a module with information.
  bool IsUseful() const;
  uint32_t StreamType() const override { return kMinidumpStreamTypeSnagwellInfo; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(info_); }
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpSnagwellInfo info_ = {};
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> simple_annotations_;
  std::unique_ptr<MinidumpModuleSnagwellInfoListWriter> module_list_;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_SNAGWELL_INFO_WRITER_H_
