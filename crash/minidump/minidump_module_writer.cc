/*
 * Builds the module list, the unloaded module list and each module's CodeView record from module
 * snapshots. Each list writer owns one writer per module, in the order given. A module writer
 * writes no bytes itself: it keeps the fixed-size record that its list copies into an array, and
 * its children, the UTF-16 name and the CodeView record, are laid out elsewhere. At Freeze the
 * children's RVA and location are registered into that record, and each list writes a count or
 * header followed by the records.
 */
#include "crash/minidump/minidump_module_writer.h"

#include <string.h>

#include <limits>

#include "base/logging.h"
#include "crash/minidump/minidump_writer_util.h"

namespace snagwell {

// A non-empty build ID wins and the pdb70_ fields stay zero. Otherwise the UUID bytes, the age and
// the debug file name are stored in the pdb70_ form.
void MinidumpModuleCodeViewRecordWriter::InitializeFromSnapshot(const ModuleSnapshot* module) {
  build_id_ = module->BuildID();
  if (!build_id_.empty())
    return;
  UUID uuid;
  uint32_t age = 0;
  module->UUIDAndAge(&uuid, &age);
  pdb70_.signature = kCodeViewPdb70Signature;
  memcpy(pdb70_.uuid, &uuid, sizeof(pdb70_.uuid));
  pdb70_.age = age;
  pdb_name_ = module->DebugFileName();
}

// Picks the same form as WriteObject, since both test build_id_. The extra byte is the name's NUL
// terminator, which c_str supplies.
size_t MinidumpModuleCodeViewRecordWriter::SizeOfObject() {
  if (!build_id_.empty())
    return sizeof(build_id_signature_) + build_id_.size();
  return sizeof(pdb70_) + pdb_name_.size() + 1;
}

bool MinidumpModuleCodeViewRecordWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs;
  if (!build_id_.empty()) {
    // The signature is a member, so the iovec points at storage that lasts through the write.
    iovecs.push_back({&build_id_signature_, sizeof(build_id_signature_)});
    iovecs.push_back({build_id_.data(), build_id_.size()});
  } else {
    iovecs.push_back({&pdb70_, sizeof(pdb70_)});
    iovecs.push_back({pdb_name_.c_str(), pdb_name_.size() + 1});
  }
  return file_writer->WriteIoVec(&iovecs);
}

void MinidumpModuleWriter::InitializeFromSnapshot(const ModuleSnapshot* module) {
  name_.SetUTF8(module->Name());
  module_.BaseOfImage = module->Address();
  // SizeOfImage is 32 bits while the snapshot's size may be wider, so the value goes through
  // InRangeCastU32.
  module_.SizeOfImage = InRangeCastU32(module->Size(), 0xFFFFFFFF);
  TimeToMinidumpTime(module->Timestamp(), &module_.TimeDateStamp);
  MinidumpVSFixedFileInfo& version = module_.VersionInfo;
  version.dwSignature = 0xFEEF04BD;
  version.dwStrucVersion = 0x00010000;
  uint16_t v[4];
  module->FileVersion(&v[0], &v[1], &v[2], &v[3]);
  version.dwFileVersionMS = (uint32_t{v[0]} << 16) | v[1];
  version.dwFileVersionLS = (uint32_t{v[2]} << 16) | v[3];
  module->SourceVersion(&v[0], &v[1], &v[2], &v[3]);
  version.dwProductVersionMS = (uint32_t{v[0]} << 16) | v[1];
  version.dwProductVersionLS = (uint32_t{v[2]} << 16) | v[3];
  switch (module->GetModuleType()) {
    case ModuleSnapshot::kModuleTypeExecutable:
      version.dwFileType = 1;  // VFT_APP
      break;
    case ModuleSnapshot::kModuleTypeSharedLibrary:
    case ModuleSnapshot::kModuleTypeLoadableModule:
      version.dwFileType = 2;  // VFT_DLL
      break;
    // Other module types, including unknown ones, get file type 0.
    default:
      version.dwFileType = 0;
      break;
  }
  codeview_.InitializeFromSnapshot(module);
}

// Registration waits for Freeze so that the name's RVA and the CodeView location land in module_,
// which the list copies when it writes.
bool MinidumpModuleWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  name_.RegisterRva(&module_.ModuleNameRva);
  codeview_.RegisterLocationDescriptor(&module_.CvRecord);
  return true;
}

MinidumpModuleListWriter::MinidumpModuleListWriter() = default;
MinidumpModuleListWriter::~MinidumpModuleListWriter() = default;

void MinidumpModuleListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& modules) {
  for (const ModuleSnapshot* module : modules) {
    auto writer = std::make_unique<MinidumpModuleWriter>();
    writer->InitializeFromSnapshot(module);
    modules_.push_back(std::move(writer));
  }
}

bool MinidumpModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // The count is 32 bits in the file, so a larger list fails Freeze rather than being truncated.
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "module_count " << modules_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(modules_.size());
  return true;
}

size_t MinidumpModuleListWriter::SizeOfObject() {
  return sizeof(uint32_t) + modules_.size() * sizeof(MinidumpModule);
}

std::vector<MinidumpWritable*> MinidumpModuleListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& module : modules_)
    children.push_back(module.get());
  return children;
}

bool MinidumpModuleListWriter::WriteObject(FileWriterBase* file_writer) {
  // The count, then each module's record, copied from the module writers in order.
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& module : modules_)
    iovecs.push_back({module->Record(), sizeof(MinidumpModule)});
  return file_writer->WriteIoVec(&iovecs);
}

// Checksum and timestamp are copied straight through, whereas a loaded module's time goes through
// TimeToMinidumpTime.
void MinidumpUnloadedModuleWriter::InitializeFromSnapshot(const UnloadedModuleSnapshot& module) {
  name_.SetUTF8(module.name);
  module_.BaseOfImage = module.address;
  module_.SizeOfImage = InRangeCastU32(module.size, 0xFFFFFFFF);
  module_.CheckSum = module.checksum;
  module_.TimeDateStamp = module.timestamp;
}

bool MinidumpUnloadedModuleWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  name_.RegisterRva(&module_.ModuleNameRva);
  return true;
}

MinidumpUnloadedModuleListWriter::MinidumpUnloadedModuleListWriter() = default;
MinidumpUnloadedModuleListWriter::~MinidumpUnloadedModuleListWriter() = default;

void MinidumpUnloadedModuleListWriter::InitializeFromSnapshot(
    const std::vector<UnloadedModuleSnapshot>& modules) {
  for (const UnloadedModuleSnapshot& module : modules) {
    auto writer = std::make_unique<MinidumpUnloadedModuleWriter>();
    writer->InitializeFromSnapshot(module);
    modules_.push_back(std::move(writer));
  }
}

bool MinidumpUnloadedModuleListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // The header records its own size and the entry size, so readers can step through the entries.
  header_.SizeOfHeader = sizeof(MinidumpUnloadedModuleList);
  header_.SizeOfEntry = sizeof(MinidumpUnloadedModule);
  // A count beyond 32 bits fails Freeze after the sizes are set.
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "unloaded_module_count " << modules_.size() << " out of range";
    return false;
  }
  header_.NumberOfEntries = static_cast<uint32_t>(modules_.size());
  return true;
}

size_t MinidumpUnloadedModuleListWriter::SizeOfObject() {
  return sizeof(header_) + modules_.size() * sizeof(MinidumpUnloadedModule);
}

std::vector<MinidumpWritable*> MinidumpUnloadedModuleListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& module : modules_)
    children.push_back(module.get());
  return children;
}

bool MinidumpUnloadedModuleListWriter::WriteObject(FileWriterBase* file_writer) {
  // The header, then each unloaded module's record, in the order they were added.
  std::vector<WritableIoVec> iovecs = {{&header_, sizeof(header_)}};
  for (const auto& module : modules_)
    iovecs.push_back({module->Record(), sizeof(MinidumpUnloadedModule)});
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace snagwell
