/*
 * Reads a module's library-info record from another process's memory, in the layout that matches
 * that memory's width, and then serves its fields. ReadRecord checks the signature and clips the
 * read to both the declared size and the layout's size. It zero-fills the rest, checks the version
 * and resets out-of-range tri-state bytes. Initialize keeps the result only if all of this
 * succeeds, and each accessor takes the member of the remembered width and widens it to 64 bits.
 */
#include "crash/snapshot/snagwell_info_reader.h"

#include <string.h>

#include "base/logging.h"

namespace snagwell {

// The record in either width; only the member of the reader's width is used.
struct SnagwellInfoReader::Container {
  SnagwellInfo32 info32 = {};
  SnagwellInfo64 info64 = {};
};

namespace {

// Byte offsets of the three one-byte tri-state fields, applied to the raw bytes of either layout.
constexpr size_t kTriStateOffsets[] = {20, 21, 22};

template <class Info>
bool ReadRecord(const ProcessMemoryRange* memory, uint64_t address, Info* info) {
  // The 8-byte head of signature and declared size is read first, because the size decides how
  // much of the rest to read.
  struct {
    uint32_t signature;
    uint32_t size;
  } head;
  if (!memory->Read(address, sizeof(head), &head))
    return false;
  if (head.signature != kSnagwellInfoSignature) {
    LOG(ERROR) << "invalid signature 0x" << std::hex << head.signature;
    return false;
  }
  constexpr uint32_t kCap = sizeof(Info);
  // With the 56-byte 64-bit layout, a declared size of 40 reads 40 bytes and zeroes the last 16. A
  // declared size of 64 reads only 56 and logs the size.
  const uint32_t read_size = head.size < kCap ? head.size : kCap;
  memset(info, 0, sizeof(*info));
  // A size field below 8 reads nothing beyond the head already read.
  if (!memory->Read(address, read_size > sizeof(head) ? read_size : sizeof(head), info))
    return false;
  if (head.size > kCap)
    LOG(INFO) << "large snagwell info size " << head.size;
  if (read_size < kCap)
    memset(reinterpret_cast<char*>(info) + read_size, 0, kCap - read_size);
  // The version lies beyond a record shorter than 12 bytes and reads as 0 then.
  if (info->version != kSnagwellInfoVersion) {
    LOG(ERROR) << "unexpected version " << info->version;
    return false;
  }
  auto* bytes = reinterpret_cast<uint8_t*>(info);
  // Any byte above kDisabled, such as 3 or 255, becomes kUnset with a warning, and the record
  // still counts as read.
  for (size_t offset : kTriStateOffsets) {
    if (bytes[offset] > static_cast<uint8_t>(TriState::kDisabled)) {
      LOG(WARNING) << "Unsetting invalid TriState " << static_cast<char>(bytes[offset]);
      bytes[offset] = static_cast<uint8_t>(TriState::kUnset);
    }
  }
  return true;
}

}  // namespace

SnagwellInfoReader::SnagwellInfoReader() = default;
SnagwellInfoReader::~SnagwellInfoReader() = default;

bool SnagwellInfoReader::Initialize(const ProcessMemoryRange* memory, uint64_t address) {
  auto container = std::make_unique<Container>();
  const bool is_64_bit = memory->Is64Bit();
  const bool ok = is_64_bit ? ReadRecord(memory, address, &container->info64)
                            : ReadRecord(memory, address, &container->info32);
  if (!ok)
    return false;
  // The width and the record are stored together only after success, so a failed read keeps both
  // from the previous record.
  is_64_bit_ = is_64_bit;
  container_ = std::move(container);
  return true;
}

// Widens the field of either width to uint64_t, so each accessor casts from one type.
#define SNAGWELL_INFO_FIELD(field) \
  (is_64_bit_ ? uint64_t{container_->info64.field} : uint64_t{container_->info32.field})

TriState SnagwellInfoReader::CaptureOnCrash() const {
  return static_cast<TriState>(SNAGWELL_INFO_FIELD(capture_on_crash));
}

TriState SnagwellInfoReader::ReservedOption() const {
  return static_cast<TriState>(SNAGWELL_INFO_FIELD(reserved_option));
}

TriState SnagwellInfoReader::GatherIndirectMemory() const {
  return static_cast<TriState>(SNAGWELL_INFO_FIELD(gather_indirect_memory));
}

uint32_t SnagwellInfoReader::IndirectMemoryCap() const {
  return static_cast<uint32_t>(SNAGWELL_INFO_FIELD(indirect_memory_cap));
}

uint64_t SnagwellInfoReader::ExtraMemoryRangesAddress() const {
  return SNAGWELL_INFO_FIELD(extra_memory_ranges);
}

uint64_t SnagwellInfoReader::SimpleAnnotationsAddress() const {
  return SNAGWELL_INFO_FIELD(simple_annotations);
}

uint64_t SnagwellInfoReader::UserDataMinidumpStreamHeadAddress() const {
  return SNAGWELL_INFO_FIELD(user_data_minidump_stream_head);
}

uint64_t SnagwellInfoReader::AnnotationsListAddress() const {
  return SNAGWELL_INFO_FIELD(annotations_list);
}

#undef SNAGWELL_INFO_FIELD

}  // namespace snagwell
