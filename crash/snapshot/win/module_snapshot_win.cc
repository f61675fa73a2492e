/*
 * Describes one loaded PE module of a process read through ProcessReaderWin. Initialize parses the
 * image, records its debug GUID, age and PDB name, and optionally attaches a reader for the
 * module's crash-client info section. The version resource is read lazily and cached. Annotations
 * are re-read on each call. The extra memory ranges and the user-data stream list are read from
 * target addresses the info section gives. CustomMinidumpStreams rebuilds a member vector, so the
 * pointers it returns are valid only until its next call.
 */
#include "crash/snapshot/win/module_snapshot_win.h"

#include <string.h>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/snapshot/memory_snapshot_generic.h"
#include "crash/snapshot/win/pe_image_annotations_reader.h"

namespace snagwell {

namespace {

// A node of the client's user-data stream list; the same in both widths.
struct UserDataStreamNode {
  // Each field is 64 bits even in a 32-bit process, so a single layout reads both widths.
  uint64_t next;
  uint64_t base_address;
  uint64_t size;
  uint32_t stream_type;
  uint32_t reserved;
};
// 3 × 8 + 2 × 4 = 32 bytes, with no padding.
static_assert(sizeof(UserDataStreamNode) == 32);

// Splits the two 32-bit halves into four 16-bit parts. For example, ms 0x00010002 and ls
// 0x00030004 give 1.2.3.4.
void SplitVersion(uint32_t ms, uint32_t ls, uint16_t* v0, uint16_t* v1, uint16_t* v2,
                  uint16_t* v3) {
  *v0 = static_cast<uint16_t>(ms >> 16);
  *v1 = static_cast<uint16_t>(ms);
  *v2 = static_cast<uint16_t>(ls >> 16);
  *v3 = static_cast<uint16_t>(ls);
}

}  // namespace

ModuleSnapshotWin::ModuleSnapshotWin() = default;
ModuleSnapshotWin::~ModuleSnapshotWin() = default;

bool ModuleSnapshotWin::Initialize(ProcessReaderWin* process_reader,
                                   const ProcessInfo::Module& module) {
  process_reader_ = process_reader;
  name_ = module.name;
  timestamp_ = module.timestamp;
  const std::string name = base::WideToUTF8(name_);
  if (!pe_image_reader_.Initialize(&process_reader->Memory(), process_reader->Is64Bit(),
                                   module.dll_base, module.size, name)) {
    return false;
  }
  GUID guid;
  // Without a debug directory, the PDB name falls back to the module's own name and the age to 0,
  // while uuid_ keeps its default value.
  if (pe_image_reader_.DebugDirectoryInformation(&guid, &age_, &pdb_name_)) {
    static_assert(sizeof(guid) == sizeof(uuid_));
    memcpy(static_cast<void*>(&uuid_), &guid, sizeof(uuid_));
  } else {
    pdb_name_ = name;
    age_ = 0;
  }
  if (!memory_range_.Initialize(&process_reader->Memory(), process_reader->Is64Bit()))
    return false;
  uint64_t section_address, section_size;
  // A module without the info section is still valid; it just reports no client options, ranges or
  // streams.
  if (!pe_image_reader_.GetSnagwellInfoSection(&section_address, &section_size))
    return true;
  ProcessMemoryRange info_range;
  info_range.Initialize(memory_range_);
  // The info reader sees only the section's bytes, so reads past its end fail instead of reaching
  // other memory.
  info_range.RestrictRange(section_address, section_size);
  auto info_reader = std::make_unique<SnagwellInfoReader>();
  if (info_reader->Initialize(&info_range, section_address))
    snagwell_info_reader_ = std::move(info_reader);
  return true;
}

void ModuleSnapshotWin::GetCrashClientOptions(CrashClientOptions* options) const {
  *options = CrashClientOptions();
  if (!snagwell_info_reader_)
    return;
  options->capture_on_crash = snagwell_info_reader_->CaptureOnCrash();
  options->reserved_option = snagwell_info_reader_->ReservedOption();
  options->gather_indirect_memory = snagwell_info_reader_->GatherIndirectMemory();
  options->indirect_memory_cap = snagwell_info_reader_->IndirectMemoryCap();
}

std::string ModuleSnapshotWin::Name() const {
  return base::WideToUTF8(name_);
}

const VS_FIXEDFILEINFO* ModuleSnapshotWin::VSFixedFileInfo() const {
  // Success or failure is cached in the mutable state, so the resource is parsed at most once per
  // snapshot, even from const callers.
  if (version_state_ == VersionState::kNotRead) {
    version_state_ = pe_image_reader_.VSFixedFileInfo(&vs_fixed_file_info_) ? VersionState::kRead
                                                                            : VersionState::kFailed;
  }
  return version_state_ == VersionState::kRead ? &vs_fixed_file_info_ : nullptr;
}

void ModuleSnapshotWin::FileVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                                    uint16_t* version_3) const {
  const VS_FIXEDFILEINFO* info = VSFixedFileInfo();
  // A missing version resource reports 0.0.0.0.
  SplitVersion(info ? info->dwFileVersionMS : 0, info ? info->dwFileVersionLS : 0, version_0,
               version_1, version_2, version_3);
}

void ModuleSnapshotWin::SourceVersion(uint16_t* version_0, uint16_t* version_1, uint16_t* version_2,
                                      uint16_t* version_3) const {
  const VS_FIXEDFILEINFO* info = VSFixedFileInfo();
  SplitVersion(info ? info->dwProductVersionMS : 0, info ? info->dwProductVersionLS : 0, version_0,
               version_1, version_2, version_3);
}

ModuleSnapshot::ModuleType ModuleSnapshotWin::GetModuleType() const {
  const VS_FIXEDFILEINFO* info = VSFixedFileInfo();
  if (!info)
    return kModuleTypeUnknown;
  // VFT_DRV and VFT_FONT both map to a loadable module. Any other type, including VFT_STATIC_LIB,
  // maps to unknown.
  switch (info->dwFileType) {
    case 1:  // VFT_APP
      return kModuleTypeExecutable;
    case 2:  // VFT_DLL
      return kModuleTypeSharedLibrary;
    case 3:  // VFT_DRV
    case 5:  // VFT_FONT
      return kModuleTypeLoadableModule;
    default:
      return kModuleTypeUnknown;
  }
}

void ModuleSnapshotWin::UUIDAndAge(UUID* uuid, uint32_t* age) const {
  *uuid = uuid_;
  *age = age_;
}

std::map<std::string, std::string> ModuleSnapshotWin::AnnotationsSimpleMap() const {
  // A new reader is built on every call, so annotations reflect the target's memory at the time of
  // the call.
  PEImageAnnotationsReader reader(process_reader_, &pe_image_reader_, name_);
  return reader.SimpleMap();
}

std::vector<AnnotationSnapshot> ModuleSnapshotWin::AnnotationObjects() const {
  PEImageAnnotationsReader reader(process_reader_, &pe_image_reader_, name_);
  return reader.AnnotationsList();
}

std::set<ExtraMemoryRange> ModuleSnapshotWin::ExtraMemoryRanges() const {
  std::set<ExtraMemoryRange> ranges;
  if (!snagwell_info_reader_ || snagwell_info_reader_->ExtraMemoryRangesAddress() == 0)
    return ranges;
  // The bag is read as one fixed 1024-byte block, and a failed read gives an empty set.
  ExtraMemoryRange bag[kRangeBagEntries];
  static_assert(sizeof(bag) == 1024);
  if (!process_reader_->Memory().Read(snagwell_info_reader_->ExtraMemoryRangesAddress(),
                                      sizeof(bag), bag)) {
    LOG(WARNING) << "could not read simple address_ranges from " << Name();
    return ranges;
  }
  for (const ExtraMemoryRange& range : bag) {
    // All-zero entries are unused slots and are skipped. Duplicate entries collapse in the set.
    if (range.base != 0 || range.size != 0)
      ranges.insert(range);
  }
  return ranges;
}

std::vector<const UserMinidumpStream*> ModuleSnapshotWin::CustomMinidumpStreams() const {
  // Cleared on every call, which frees the streams behind pointers returned by the previous call.
  streams_.clear();
  std::vector<const UserMinidumpStream*> result;
  if (!snagwell_info_reader_)
    return result;
  uint64_t address = snagwell_info_reader_->UserDataMinidumpStreamHeadAddress();
  size_t visited = 0;
  // At most kMaxUserDataStreams nodes are visited, so a cyclic or very long list still ends.
  for (; address != 0 && visited < kMaxUserDataStreams; ++visited) {
    UserDataStreamNode node;
    if (!process_reader_->Memory().Read(address, sizeof(node), &node)) {
      LOG(WARNING) << "could not read user data stream entry from " << Name();
      // A node that cannot be read ends the walk, but the streams gathered so far are still
      // returned.
      break;
    }
    // The minidump holds a stream's bytes or fails whole, so a node whose data the process
    // does not hold readable (a freed buffer, a garbage size) is left out here.
    const CheckedAddressRange data(process_reader_->Is64Bit(), node.base_address, node.size);
    if (node.size != 0 &&
        (!data.IsValid() || !process_reader_->GetProcessInfo().CheckRangeFullyReadable(data))) {
      LOG(WARNING) << "user data stream of type " << node.stream_type << " at " << data.AsString()
                   << " not readable in " << Name() << ", left out";
    } else if (node.size != 0) {
      auto memory = std::make_unique<MemorySnapshotGeneric>();
      memory->Initialize(&process_reader_->Memory(), node.base_address,
                         static_cast<size_t>(node.size));
      streams_.push_back(std::make_unique<UserMinidumpStream>(node.stream_type, std::move(memory)));
    }
    address = node.next;
  }
  // Warns only when the cap stopped a list that still had a next node. A walk ended by a failed
  // read stops below the cap and gives no warning.
  if (address != 0 && visited == kMaxUserDataStreams) {
    LOG(WARNING) << "user data stream list of " << Name() << " cut after " << visited << " nodes";
  }
  for (const auto& stream : streams_)
    result.push_back(stream.get());
  return result;
}

}  // namespace snagwell
