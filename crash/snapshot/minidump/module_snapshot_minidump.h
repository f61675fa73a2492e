// File: crash/snapshot/minidump/module_snapshot_minidump.h
//
// ModuleSnapshotMinidump: one module of a minidump read back: its 108-byte module record,
// name, CodeView identity and the annotations of its library information record. The
// minidump keeps no extra memory ranges or user streams per module: those operations log
// "not in a minidump read back" and give empty values. One thread.

#ifndef CRASH_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_
#define CRASH_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "crash/minidump/minidump_format.h"
#include "crash/snapshot/module_snapshot.h"
#include "crash/util/file/file_reader.h"

namespace snagwell {

class ModuleSnapshotMinidump final : public ModuleSnapshot {
 public:
  ModuleSnapshotMinidump();
  ~ModuleSnapshotMinidump() override;

  // Reads the module record at `rva` and, when `info_location` is given with a non-zero RVA,
  // the module's library information record there.
  bool Initialize(FileReaderBase* file_reader, RVA rva,
                  const MinidumpLocationDescriptor* info_location);

  std::string Name() const override { return name_; }
  uint64_t Address() const override { return module_.BaseOfImage; }
  uint64_t Size() const override { return module_.SizeOfImage; }
  time_t Timestamp() const override { return module_.TimeDateStamp; }
  void FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                   uint16_t* version_3) const override;
  void SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                     uint16_t* version_3) const override;
  ModuleType GetModuleType() const override;
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override;
  std::string DebugFileName() const override { return debug_file_name_; }
  std::vector<uint8_t> BuildID() const override { return build_id_; }
  std::vector<std::string> AnnotationsVector() const override { return annotations_vector_; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override {
    return annotations_simple_map_;
  }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotation_objects_; }
  std::set<ExtraMemoryRange> ExtraMemoryRanges() const override;
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override;

 private:
  bool InitializeModuleSnagwellInfo(FileReaderBase* file_reader,
                                    const MinidumpLocationDescriptor* info_location);
  bool InitializeCodeView(FileReaderBase* file_reader);

  MinidumpModule module_ = {};
  std::string name_;
  UUID uuid_ = {};
  uint32_t age_ = 0;
  std::string debug_file_name_;
  std::vector<uint8_t> build_id_;
  std::vector<std::string> annotations_vector_;
  std::map<std::string, std::string> annotations_simple_map_;
  std::vector<AnnotationSnapshot> annotation_objects_;
};

}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_MODULE_SNAPSHOT_MINIDUMP_H_
