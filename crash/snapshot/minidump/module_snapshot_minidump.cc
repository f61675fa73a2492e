/*
 * Reads one module of a minidump back into the ModuleSnapshot interface. Initialize reads the
 * fixed module record at an RVA, then the optional library information record and its three
 * annotation lists, then the module name, then the CodeView record when its RVA is non-zero; any
 * failing step fails the whole module. The CodeView record yields either a build ID or a PDB70
 * UUID, age and debug file name. The accessors report these stored values and split the
 * version-info fields into 16-bit parts.
 */
#include "crash/snapshot/minidump/module_snapshot_minidump.h"

#include <string.h>

#include "base/logging.h"
#include "crash/snapshot/minidump/minidump_annotation_reader.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

ModuleSnapshotMinidump::ModuleSnapshotMinidump() = default;
ModuleSnapshotMinidump::~ModuleSnapshotMinidump() = default;

bool ModuleSnapshotMinidump::Initialize(FileReaderBase* file_reader, RVA rva,
                                        const MinidumpLocationDescriptor* info_location) {
  // The module record must be read first: the name and CodeView steps below take their RVAs and
  // sizes from module_.
  if (!file_reader->SeekSet(rva) || !file_reader->ReadExactly(&module_, sizeof(module_)))
    return false;
  if (!InitializeModuleSnagwellInfo(file_reader, info_location))
    return false;
  // A name the file cannot hold fails the module, as every other record it locates does: read
  // as empty it would pass a cut dump off as whole. A name RVA of 0 is an empty name.
  if (!ReadUtf16StringAsUtf8(file_reader, module_.ModuleNameRva, &name_)) {
    LOG(ERROR) << "module name unreadable";
    return false;
  }
  // With no CodeView record, uuid_, age_, build_id_ and debug_file_name_ keep their zero or empty
  // defaults.
  if (module_.CvRecord.Rva == 0)
    return true;
  return InitializeCodeView(file_reader);
}

bool ModuleSnapshotMinidump::InitializeModuleSnagwellInfo(
    FileReaderBase* file_reader, const MinidumpLocationDescriptor* info_location) {
  // A missing or zero-RVA location means the module has no annotations, which is not an error.
  if (!info_location || info_location->Rva == 0)
    return true;
  MinidumpModuleSnagwellInfo info;
  // Only a record smaller than the struct fails; bytes past sizeof(info) are ignored.
  if (info_location->DataSize < sizeof(info)) {
    LOG(ERROR) << "minidump_module_snagwell_info size mismatch";
    return false;
  }
  if (!file_reader->SeekSet(info_location->Rva) || !file_reader->ReadExactly(&info, sizeof(info)))
    return false;
  if (info.version != 1) {
    LOG(ERROR) << "minidump_module_snagwell_info version mismatch";
    return false;
  }
  // The && stops at the first list that fails, so later lists are not read and Initialize returns
  // false.
  return ReadMinidumpStringList(file_reader, info.list_annotations, &annotations_vector_) &&
         ReadMinidumpSimpleStringDictionary(file_reader, info.simple_annotations,
                                            &annotations_simple_map_) &&
         ReadMinidumpAnnotationList(file_reader, info.annotation_objects, &annotation_objects_);
}

bool ModuleSnapshotMinidump::InitializeCodeView(FileReaderBase* file_reader) {
  const uint32_t size = module_.CvRecord.DataSize;
  // At least four bytes are needed so the memcpy of the signature below stays inside the record.
  if (size < sizeof(uint32_t)) {
    LOG(ERROR) << "CodeView record in module too small to contain signature";
    return false;
  }
  std::vector<uint8_t> record;
  if (!file_reader->SeekSet(module_.CvRecord.Rva) || !ReadBytes(file_reader, size, &record))
    return false;
  uint32_t signature;
  memcpy(&signature, record.data(), sizeof(signature));
  // The build ID is every byte after the 4-byte signature: a 24-byte record gives a 20-byte ID,
  // and a 4-byte record gives an empty one.
  if (signature == kCodeViewBuildIdSignature) {
    build_id_.assign(record.begin() + sizeof(signature), record.end());
    return true;
  }
  if (signature != kCodeViewPdb70Signature) {
    LOG(ERROR) << "Bad CodeView signature in module";
    return false;
  }
  // The size must exceed the fixed PDB70 part so at least one name byte follows it; a record one
  // byte longer, holding only the NUL, gives an empty debug file name.
  if (size <= sizeof(MinidumpCodeViewPdb70)) {
    LOG(ERROR) << "CodeView record in module marked as PDB70 but too small";
    return false;
  }
  if (record.back() != 0) {
    LOG(ERROR) << "CodeView record marked as PDB70 missing NUL-terminator in pdb_name";
    return false;
  }
  // Fields are copied out with memcpy at their struct offsets because the byte vector gives no
  // alignment for the struct.
  memcpy(&uuid_, record.data() + offsetof(MinidumpCodeViewPdb70, uuid), sizeof(uuid_));
  memcpy(&age_, record.data() + offsetof(MinidumpCodeViewPdb70, age), sizeof(age_));
  // The name excludes the trailing NUL that the check above required.
  debug_file_name_.assign(record.begin() + sizeof(MinidumpCodeViewPdb70), record.end() - 1);
  return true;
}

// The high and low halves of each 32-bit field become two parts: dwFileVersionMS 0x00020003 and
// dwFileVersionLS 0x00040005 give 2, 3, 4, 5.
void ModuleSnapshotMinidump::FileVersion(uint16_t* version_0, uint16_t* version_1,
                                         uint16_t* version_2, uint16_t* version_3) const {
  *version_0 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionMS >> 16);
  *version_1 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionMS);
  *version_2 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionLS >> 16);
  *version_3 = static_cast<uint16_t>(module_.VersionInfo.dwFileVersionLS);
}

void ModuleSnapshotMinidump::SourceVersion(uint16_t* version_0, uint16_t* version_1,
                                           uint16_t* version_2, uint16_t* version_3) const {
  *version_0 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionMS >> 16);
  *version_1 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionMS);
  *version_2 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionLS >> 16);
  *version_3 = static_cast<uint16_t>(module_.VersionInfo.dwProductVersionLS);
}

ModuleSnapshot::ModuleType ModuleSnapshotMinidump::GetModuleType() const {
  // Only the file types 1 and 2 are mapped; every other value reads as unknown.
  switch (module_.VersionInfo.dwFileType) {
    case 1:
      return kModuleTypeExecutable;
    case 2:
      return kModuleTypeSharedLibrary;
    default:
      return kModuleTypeUnknown;
  }
}

void ModuleSnapshotMinidump::UUIDAndAge(UUID* uuid, uint32_t* age) const {
  *uuid = uuid_;
  *age = age_;
}

std::set<ExtraMemoryRange> ModuleSnapshotMinidump::ExtraMemoryRanges() const {
  // Logs on every call and returns an empty set.
  LOG(ERROR) << "ModuleSnapshotMinidump::ExtraMemoryRanges: not in a minidump read back";
  return {};
}

std::vector<const UserMinidumpStream*> ModuleSnapshotMinidump::CustomMinidumpStreams() const {
  LOG(ERROR) << "ModuleSnapshotMinidump::CustomMinidumpStreams: not in a minidump read back";
  return {};
}

}  // namespace snagwell
