/*
 * Writes this program's own info stream: report and client IDs, the address mask, process
 * annotations and per-module annotations. The process writer builds each part from the snapshot
 * and keeps it only when it holds something, so empty parts are neither laid out nor linked. The
 * module info list keeps only modules that have annotations, and pairs each with a link that
 * records the module's index in the snapshot's module vector. At Freeze every kept child's
 * location is registered into the record or link that points to it, and each writer then writes
 * its fixed record.
 */
#include "crash/minidump/minidump_snagwell_info_writer.h"

#include <string.h>

#include <limits>

#include "base/logging.h"

namespace snagwell {

// Only the version is set here. Locations are filled in at Freeze.
MinidumpModuleSnagwellInfoWriter::MinidumpModuleSnagwellInfoWriter() {
  info_.version = 1;
}
MinidumpModuleSnagwellInfoWriter::~MinidumpModuleSnagwellInfoWriter() = default;

// Each of the three annotation kinds gets a child writer only when it is non-empty, so IsUseful is
// true exactly when at least one exists.
void MinidumpModuleSnagwellInfoWriter::InitializeFromSnapshot(const ModuleSnapshot* module) {
  const std::vector<std::string> list = module->AnnotationsVector();
  if (!list.empty()) {
    list_annotations_ = std::make_unique<MinidumpUTF8StringListWriter>();
    list_annotations_->InitializeFromVector(list);
  }
  const std::map<std::string, std::string> simple = module->AnnotationsSimpleMap();
  if (!simple.empty()) {
    simple_annotations_ = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
    simple_annotations_->InitializeFromMap(simple);
  }
  const std::vector<AnnotationSnapshot> objects = module->AnnotationObjects();
  if (!objects.empty()) {
    annotation_objects_ = std::make_unique<MinidumpAnnotationListWriter>();
    annotation_objects_->InitializeFromList(objects);
  }
}

bool MinidumpModuleSnagwellInfoWriter::IsUseful() const {
  return list_annotations_ || simple_annotations_ || annotation_objects_;
}

bool MinidumpModuleSnagwellInfoWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  // Locations go only to children that exist, so an absent kind leaves its descriptor untouched.
  if (list_annotations_)
    list_annotations_->RegisterLocationDescriptor(&info_.list_annotations);
  if (simple_annotations_)
    simple_annotations_->RegisterLocationDescriptor(&info_.simple_annotations);
  if (annotation_objects_)
    annotation_objects_->RegisterLocationDescriptor(&info_.annotation_objects);
  return true;
}

std::vector<MinidumpWritable*> MinidumpModuleSnagwellInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (list_annotations_)
    children.push_back(list_annotations_.get());
  if (simple_annotations_)
    children.push_back(simple_annotations_.get());
  if (annotation_objects_)
    children.push_back(annotation_objects_.get());
  return children;
}

bool MinidumpModuleSnagwellInfoWriter::WriteObject(FileWriterBase* file_writer) {
  return file_writer->Write(&info_, sizeof(info_));
}

MinidumpModuleSnagwellInfoListWriter::MinidumpModuleSnagwellInfoListWriter() = default;
MinidumpModuleSnagwellInfoListWriter::~MinidumpModuleSnagwellInfoListWriter() = default;

void MinidumpModuleSnagwellInfoListWriter::InitializeFromSnapshot(
    const std::vector<const ModuleSnapshot*>& modules) {
  // index is the module's position in the given vector, kept even when earlier modules are
  // skipped. For example, with three modules where only the last has annotations, a single link
  // with index 2 is written.
  for (size_t index = 0; index < modules.size(); ++index) {
    auto module = std::make_unique<MinidumpModuleSnagwellInfoWriter>();
    module->InitializeFromSnapshot(modules[index]);
    if (module->IsUseful())
      AddModule(std::move(module), index);
  }
}

void MinidumpModuleSnagwellInfoListWriter::AddModule(
    std::unique_ptr<MinidumpModuleSnagwellInfoWriter> module, size_t index) {
  // An index beyond 32 bits is logged and the module is dropped, which keeps links_ and modules_
  // the same length.
  if (index > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "minidump_module_list_index " << index << " out of range";
    return;
  }
  MinidumpModuleSnagwellInfoLink link = {};
  link.minidump_module_list_index = static_cast<uint32_t>(index);
  links_.push_back(link);
  modules_.push_back(std::move(module));
}

bool MinidumpModuleSnagwellInfoListWriter::Freeze() {
  // The list is a child of the process info writer, not a stream, so it uses the plain writable
  // Freeze.
  if (!MinidumpWritable::Freeze())
    return false;
  if (modules_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "module_count " << modules_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(modules_.size());
  // links_[i] belongs to modules_[i] because AddModule pushes the two together.
  for (size_t i = 0; i < modules_.size(); ++i)
    modules_[i]->RegisterLocationDescriptor(&links_[i].location);
  return true;
}

size_t MinidumpModuleSnagwellInfoListWriter::SizeOfObject() {
  return sizeof(uint32_t) + links_.size() * sizeof(MinidumpModuleSnagwellInfoLink);
}

std::vector<MinidumpWritable*> MinidumpModuleSnagwellInfoListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& module : modules_)
    children.push_back(module.get());
  return children;
}

bool MinidumpModuleSnagwellInfoListWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  // With no links only the count is written, and links_.data() is not used.
  if (!links_.empty())
    iovecs.push_back({links_.data(), links_.size() * sizeof(MinidumpModuleSnagwellInfoLink)});
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpSnagwellInfoWriter::MinidumpSnagwellInfoWriter() {
  info_.version = 1;
}
MinidumpSnagwellInfoWriter::~MinidumpSnagwellInfoWriter() = default;

// The IDs are copied as raw UUID bytes, and the address mask is set only when a system snapshot
// exists. Each child is built fully and kept only if its IsUseful reports content.
void MinidumpSnagwellInfoWriter::InitializeFromSnapshot(const ProcessSnapshot* process) {
  UUID id;
  process->ReportID(&id);
  memcpy(info_.report_id, &id, sizeof(info_.report_id));
  process->ClientID(&id);
  memcpy(info_.client_id, &id, sizeof(info_.client_id));
  auto simple = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  simple->InitializeFromMap(process->AnnotationsSimpleMap());
  if (simple->IsUseful())
    simple_annotations_ = std::move(simple);
  if (process->System())
    info_.address_mask = process->System()->AddressMask();
  auto modules = std::make_unique<MinidumpModuleSnagwellInfoListWriter>();
  modules->InitializeFromSnapshot(process->Modules());
  if (modules->IsUseful())
    module_list_ = std::move(modules);
}

bool MinidumpSnagwellInfoWriter::IsUseful() const {
  // The stream is worth writing when either ID has a nonzero byte or any child was kept.
  static constexpr uint8_t kZero[16] = {};
  return memcmp(info_.report_id, kZero, 16) != 0 || memcmp(info_.client_id, kZero, 16) != 0 ||
         simple_annotations_ || module_list_;
}

bool MinidumpSnagwellInfoWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze())
    return false;
  // Locations are registered into info_ at Freeze so they are written with the record. Only kept
  // children are registered.
  if (simple_annotations_)
    simple_annotations_->RegisterLocationDescriptor(&info_.simple_annotations);
  if (module_list_)
    module_list_->RegisterLocationDescriptor(&info_.module_list);
  return true;
}

std::vector<MinidumpWritable*> MinidumpSnagwellInfoWriter::Children() {
  std::vector<MinidumpWritable*> children;
  if (simple_annotations_)
    children.push_back(simple_annotations_.get());
  if (module_list_)
    children.push_back(module_list_.get());
  return children;
}

// Writes only the fixed record. The annotations and module list are children laid out separately.
bool MinidumpSnagwellInfoWriter::WriteObject(FileWriterBase* file_writer) {
  return file_writer->Write(&info_, sizeof(info_));
}

}  // namespace snagwell
