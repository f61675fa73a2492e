// The module list (4) with each module's name and CodeView record, and the unloaded module
// list (14).

#ifndef CRASH_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_MODULE_WRITER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/module_snapshot.h"
#include "crash/snapshot/process_snapshot.h"

namespace snagwell {

// The CodeView record: "RSDS", GUID, age and NUL-terminated PDB name, or, for a module with
// a build ID, "LEtK" and the ID's bytes.
class MinidumpModuleCodeViewRecordWriter final : public MinidumpWritable {
 public:
  // Chooses between the build ID and PDB forms. It must run before layout, because SizeOfObject
  // depends on the form chosen.
  void InitializeFromSnapshot(const ModuleSnapshot* module);

 protected:
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  MinidumpCodeViewPdb70 pdb70_ = {};
  std::string pdb_name_;
  std::vector<uint8_t> build_id_;
  // Held as a member so WriteObject can point an iovec at it.
  uint32_t build_id_signature_ = kCodeViewBuildIdSignature;
};

// Holds one module's fixed record, which the list copies into its array. The writer has no bytes
// of its own, only the name and CodeView children that the record points to.
class MinidumpModuleWriter final : public MinidumpWritable {
 public:
  void InitializeFromSnapshot(const ModuleSnapshot* module);
  const MinidumpModule* Record() const { return &module_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override { return {&name_, &codeview_}; }
  bool WriteObject(FileWriterBase*) override { return true; }

 private:
  MinidumpModule module_ = {};
  MinidumpUTF16StringWriter name_;
  // The children are members, so they live exactly as long as the module writer.
  MinidumpModuleCodeViewRecordWriter codeview_;
};

class MinidumpModuleListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpModuleListWriter();
  ~MinidumpModuleListWriter() override;
  void InitializeFromSnapshot(const std::vector<const ModuleSnapshot*>& modules);
  uint32_t StreamType() const override { return kMinidumpStreamTypeModuleList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  // One writer per module in the order given. count_ is set from this vector's size at Freeze.
  std::vector<std::unique_ptr<MinidumpModuleWriter>> modules_;
  uint32_t count_ = 0;
};

// Follows the MinidumpModuleWriter pattern: an empty object whose record the unloaded list copies,
// with the name as its only child.
class MinidumpUnloadedModuleWriter final : public MinidumpWritable {
 public:
  void InitializeFromSnapshot(const UnloadedModuleSnapshot& module);
  const MinidumpUnloadedModule* Record() const { return &module_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override { return {&name_}; }
  bool WriteObject(FileWriterBase*) override { return true; }

 private:
  MinidumpUnloadedModule module_ = {};
  MinidumpUTF16StringWriter name_;
};

class MinidumpUnloadedModuleListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpUnloadedModuleListWriter();
  ~MinidumpUnloadedModuleListWriter() override;
  void InitializeFromSnapshot(const std::vector<UnloadedModuleSnapshot>& modules);
  uint32_t StreamType() const override { return kMinidumpStreamTypeUnloadedModuleList; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  // Filled at Freeze with the header size, entry size and entry count, then written ahead of the
  // entries.
  MinidumpUnloadedModuleList header_ = {};
  std::vector<std::unique_ptr<MinidumpUnloadedModuleWriter>> modules_;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_MODULE_WRITER_H_
