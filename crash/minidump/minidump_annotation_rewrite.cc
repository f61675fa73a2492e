#include "crash/minidump/minidump_annotation_rewrite.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "crash/minidump/minidump_format.h"
#include "crash/minidump/minidump_string_writer.h"
#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/minidump/minidump_annotation_reader.h"
#include "crash/snapshot/minidump/minidump_string_reader.h"

namespace snagwell {

namespace {

// The dump is copied a piece at a time: large pieces, because under Wine every read and
// write is a system call of its own, but never the whole dump in memory.
constexpr size_t kRewriteCopyPiece = size_t{1} << 20;
// Directory entries read at a time while looking for the information stream.
constexpr uint32_t kRewriteDirectoryPiece = 1024;
// The information record's fields up to and including the location of the process's simple
// annotations and the module list: what every version-1 record holds.
constexpr uint32_t kInfoLocationsEnd = offsetof(MinidumpSnagwellInfo, reserved);
constexpr uint32_t kInfoVersion = 1;

// Where a region of the file meets a piece of it: the region's first byte inside the piece,
// at `in_piece` of the piece and `in_region` of the region, and the bytes they share (0: none).
struct Overlap {
  size_t in_piece = 0;
  size_t in_region = 0;
  size_t size = 0;
};

Overlap OverlapOf(uint64_t piece_offset, size_t piece_size, uint64_t region_offset,
                  size_t region_size) {
  const uint64_t start = std::max(piece_offset, region_offset);
  const uint64_t end = std::min(piece_offset + piece_size, region_offset + region_size);
  if (start >= end)
    return {};
  return {static_cast<size_t>(start - piece_offset), static_cast<size_t>(start - region_offset),
          static_cast<size_t>(end - start)};
}

// The location of the information stream in `header`'s directory; false (logged) when the
// directory lies outside the file or lists no such stream, or two.
bool FindSnagwellInfo(FileReaderBase* reader, const MinidumpHeader& header, uint64_t file_size,
                      MinidumpLocationDescriptor* location) {
  const uint32_t count = header.NumberOfStreams;
  const uint64_t directory_end =
      uint64_t{header.StreamDirectoryRva} + uint64_t{count} * sizeof(MinidumpDirectory);
  if (directory_end > file_size) {
    LOG(ERROR) << "stream directory of " << count << " entries at " << header.StreamDirectoryRva
               << " outside the minidump of " << file_size << " bytes";
    return false;
  }
  if (count != 0 && !reader->SeekSet(header.StreamDirectoryRva))
    return false;
  std::vector<MinidumpDirectory> piece(std::min(count, kRewriteDirectoryPiece));
  bool found = false;
  for (uint32_t done = 0; done < count;) {
    const uint32_t entries = std::min(count - done, kRewriteDirectoryPiece);
    if (!reader->ReadExactly(piece.data(), entries * sizeof(MinidumpDirectory)))
      return false;
    for (uint32_t i = 0; i < entries; ++i) {
      if (piece[i].StreamType != kMinidumpStreamTypeSnagwellInfo)
        continue;
      if (found) {
        LOG(ERROR) << "duplicate streams for type " << piece[i].StreamType;
        return false;
      }
      found = true;
      *location = piece[i].Location;
    }
    done += entries;
  }
  if (!found) {
    LOG(ERROR) << "no library information stream (type " << kMinidumpStreamTypeSnagwellInfo
               << ") in the minidump";
    return false;
  }
  return true;
}

}  // namespace

namespace internal {

// The root of the new version: the dump's bytes as one object, copied from the dump while
// written, with the information record's location of the process's simple annotations
// replaced by the new dictionary's; the dictionary, its only child, follows it as the writer
// places its records.
class CopiedMinidumpWriter final : public MinidumpWritable {
 public:
  CopiedMinidumpWriter(uint64_t size, const MinidumpHeader& header, uint64_t location_offset,
                       const MinidumpLocationDescriptor& old_location,
                       std::unique_ptr<MinidumpSimpleStringDictionaryWriter> dictionary)
      : size_(size),
        header_(header),
        location_offset_(location_offset),
        old_location_(old_location),
        dictionary_(std::move(dictionary)) {}

  bool Measure(uint64_t* bytes) { return LayOut(bytes); }

  bool WriteFrom(FileReaderBase* dump, FileWriterBase* out) {
    dump_ = dump;
    const bool written = WriteEverything(out);
    dump_ = nullptr;
    return written;
  }

 protected:
  bool Freeze() override {
    if (!MinidumpWritable::Freeze())
      return false;
    dictionary_->RegisterLocationDescriptor(&new_location_);
    return true;
  }
  size_t SizeOfObject() override { return static_cast<size_t>(size_); }
  std::vector<MinidumpWritable*> Children() override { return {dictionary_.get()}; }

  bool WriteObject(FileWriterBase* file_writer) override {
    if (!dump_->SeekSet(0))
      return false;
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size_, kRewriteCopyPiece)));
    for (uint64_t done = 0; done < size_;) {
      const size_t bytes = static_cast<size_t>(std::min<uint64_t>(size_ - done, piece.size()));
      if (!dump_->ReadExactly(piece.data(), bytes))
        return false;
      // The bytes Initialize read and the layout rests on must be the same still.
      const Overlap header = OverlapOf(done, bytes, 0, sizeof(header_));
      const Overlap location = OverlapOf(done, bytes, location_offset_, sizeof(old_location_));
      if (memcmp(&piece[header.in_piece],
                 reinterpret_cast<const uint8_t*>(&header_) + header.in_region, header.size) != 0 ||
          memcmp(&piece[location.in_piece],
                 reinterpret_cast<const uint8_t*>(&old_location_) + location.in_region,
                 location.size) != 0) {
        LOG(ERROR) << "the minidump changed since it was read for the rewrite";
        return false;
      }
      memcpy(&piece[location.in_piece],
             reinterpret_cast<const uint8_t*>(&new_location_) + location.in_region, location.size);
      if (!file_writer->Write(piece.data(), bytes))
        return false;
      done += bytes;
    }
    return true;
  }

 private:
  const uint64_t size_;
  const MinidumpHeader header_;
  // Where the information record's location of the process's simple annotations lies.
  const uint64_t location_offset_;
  const MinidumpLocationDescriptor old_location_;
  MinidumpLocationDescriptor new_location_ = {};  // Filled when the layout is fixed.
  std::unique_ptr<MinidumpSimpleStringDictionaryWriter> dictionary_;
  FileReaderBase* dump_ = nullptr;  // While WriteFrom runs.
};

}  // namespace internal

MinidumpProcessAnnotationRewrite::MinidumpProcessAnnotationRewrite() = default;
MinidumpProcessAnnotationRewrite::~MinidumpProcessAnnotationRewrite() = default;

bool MinidumpProcessAnnotationRewrite::Initialize(FileReaderBase* dump, const std::string& key,
                                                  const std::string& value) {
  root_.reset();
  size_ = 0;
  const FileOffset end = dump->Seek(0, SEEK_END);
  if (end < 0)
    return false;
  const uint64_t file_size = static_cast<uint64_t>(end);
  // A dump this library wrote holds every record read here once, so no more than the file's
  // bytes are read: records repeated (dictionary entries that all name one long string) are
  // refused before they make the reads, and what they hold, outgrow the file.
  BoundedFileReader reader(dump, file_size);

  MinidumpHeader header = {};
  if (file_size < sizeof(header)) {
    LOG(ERROR) << "minidump of " << file_size << " bytes shorter than its header";
    return false;
  }
  if (!reader.SeekSet(0) || !reader.ReadExactly(&header, sizeof(header)))
    return false;
  if (header.Signature != kMinidumpSignature) {
    LOG(ERROR) << "minidump signature mismatch";
    return false;
  }
  if (header.Version != kMinidumpVersion) {
    LOG(ERROR) << "minidump version mismatch";
    return false;
  }

  MinidumpLocationDescriptor stream = {};
  if (!FindSnagwellInfo(&reader, header, file_size, &stream))
    return false;
  if (stream.DataSize < kInfoLocationsEnd) {
    LOG(ERROR) << "snagwell_info size mismatch";
    return false;
  }
  if (uint64_t{stream.Rva} + stream.DataSize > file_size) {
    LOG(ERROR) << "snagwell_info of " << stream.DataSize << " bytes at " << stream.Rva
               << " outside the minidump of " << file_size << " bytes";
    return false;
  }
  MinidumpSnagwellInfo info = {};
  if (!reader.SeekSet(stream.Rva) || !reader.ReadExactly(&info, kInfoLocationsEnd))
    return false;
  if (info.version != kInfoVersion) {
    LOG(ERROR) << "snagwell_info version mismatch";
    return false;
  }

  const MinidumpLocationDescriptor old_location = info.simple_annotations;
  if (old_location.Rva != 0 && uint64_t{old_location.Rva} + old_location.DataSize > file_size) {
    LOG(ERROR) << "simple annotations of " << old_location.DataSize << " bytes at "
               << old_location.Rva << " outside the minidump of " << file_size << " bytes";
    return false;
  }
  std::map<std::string, std::string> annotations;
  if (!ReadMinidumpSimpleStringDictionary(&reader, old_location, &annotations))
    return false;
  annotations[key] = value;
  auto dictionary = std::make_unique<MinidumpSimpleStringDictionaryWriter>();
  dictionary->InitializeFromMap(annotations);

  auto root = std::make_unique<internal::CopiedMinidumpWriter>(
      file_size, header, uint64_t{stream.Rva} + offsetof(MinidumpSnagwellInfo, simple_annotations),
      old_location, std::move(dictionary));
  uint64_t size = 0;
  if (!root->Measure(&size))
    return false;
  root_ = std::move(root);
  size_ = size;
  return true;
}

uint64_t MinidumpProcessAnnotationRewrite::Size() const {
  return size_;
}

bool MinidumpProcessAnnotationRewrite::Write(FileReaderBase* dump, FileWriterBase* out) const {
  if (!root_) {
    LOG(ERROR) << "no minidump was read for the rewrite";
    return false;
  }
  return root_->WriteFrom(dump, out);
}

}  // namespace snagwell
