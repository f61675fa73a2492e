/*
 * Reads the annotations that a module of another process publishes: a fixed-size simple string
 * dictionary and a linked list of typed annotations, both located through the module's
 * library-info record. Each public call fetches that record through the image reader and picks the
 * 32- or 64-bit layouts by the process's width. It then reads the target structures through the
 * process reader's memory. Parts that cannot be read are logged and left out, and each call
 * returns whatever it gathered.
 */
#include "crash/snapshot/win/pe_image_annotations_reader.h"

#include <string.h>

#include <memory>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/client/simple_string_dictionary.h"

namespace snagwell {

namespace {

// The cross-process annotation record and list object in a client of width `Pointer`.
#pragma pack(push, 4)
template <class Pointer>
struct AnnotationRecord {
  Pointer link;
  Pointer name;
  Pointer value;
  uint32_t size;
  uint16_t type;
  uint16_t reserved;
};
template <class Pointer>
struct AnnotationListRecord {
  Pointer tail_pointer;
  AnnotationRecord<Pointer> head;
  AnnotationRecord<Pointer> tail;
};
#pragma pack(pop)
// With 4-byte packing, three 8-byte pointers plus 8 bytes of size, type and reserved give 32; with
// 4-byte pointers the record is 20. The list adds one pointer to two records, giving 72 and 44.
static_assert(sizeof(AnnotationRecord<uint64_t>) == 32);
static_assert(sizeof(AnnotationRecord<uint32_t>) == 20);
static_assert(sizeof(AnnotationListRecord<uint64_t>) == 72);
static_assert(sizeof(AnnotationListRecord<uint32_t>) == 44);

// The text before the first NUL within `size` bytes.
std::string BoundedText(const char* bytes, size_t size) {
  // strnlen stops at `size`, so a field with no NUL gives all `size` bytes.
  return std::string(bytes, strnlen(bytes, size));
}

}  // namespace

PEImageAnnotationsReader::PEImageAnnotationsReader(ProcessReaderWin* process_reader,
                                                   const PEImageReader* image_reader,
                                                   const std::wstring& name)
    : name_(base::WideToUTF8(name)), process_reader_(process_reader), image_reader_(image_reader) {}

bool PEImageAnnotationsReader::SimpleAnnotationsAddress(uint64_t* address) const {
  if (process_reader_->Is64Bit()) {
    SnagwellInfo64 info;
    if (!image_reader_->GetSnagwellInfo64(&info))
      return false;
    *address = info.simple_annotations;
  } else {
    SnagwellInfo32 info;
    if (!image_reader_->GetSnagwellInfo32(&info))
      return false;
    *address = info.simple_annotations;
  }
  // A zero address means the module publishes nothing here: the caller then returns empty and logs
  // nothing.
  return *address != 0;
}

bool PEImageAnnotationsReader::AnnotationsListAddress(uint64_t* address) const {
  if (process_reader_->Is64Bit()) {
    SnagwellInfo64 info;
    if (!image_reader_->GetSnagwellInfo64(&info))
      return false;
    *address = info.annotations_list;
  } else {
    SnagwellInfo32 info;
    if (!image_reader_->GetSnagwellInfo32(&info))
      return false;
    *address = info.annotations_list;
  }
  return *address != 0;
}

std::map<std::string, std::string> PEImageAnnotationsReader::SimpleMap() const {
  std::map<std::string, std::string> map;
  uint64_t address;
  if (!SimpleAnnotationsAddress(&address))
    return map;
  if (process_reader_->Is64Bit())
    ReadSimpleMap<uint64_t>(address, &map);
  else
    ReadSimpleMap<uint32_t>(address, &map);
  return map;
}

template <class Pointer>
void PEImageAnnotationsReader::ReadSimpleMap(uint64_t address,
                                             std::map<std::string, std::string>* map) const {
  using Entry = SimpleStringDictionary::Entry;
  constexpr size_t kEntries = SimpleStringDictionary::kNumEntries;
  auto entries = std::make_unique<Entry[]>(kEntries);
  memset(entries.get(), 0, sizeof(Entry) * kEntries);
  // The whole table comes in one read: if any part of it cannot be read, no entry is returned.
  if (!process_reader_->Memory().Read(address, sizeof(Entry) * kEntries, entries.get())) {
    LOG(WARNING) << "could not read simple annotations from " << name_;
    return;
  }
  for (size_t index = 0; index < kEntries; ++index) {
    const Entry& entry = entries[index];
    std::string key = BoundedText(entry.key, sizeof(entry.key));
    // An empty key marks an unused slot, whatever its value holds.
    if (key.empty())
      continue;
    std::string value = BoundedText(entry.value, sizeof(entry.value));
    // emplace keeps an existing key, so the lowest slot holding a key wins and later ones are only
    // logged.
    if (!map->emplace(key, std::move(value)).second)
      LOG(INFO) << "duplicate simple annotation " << key << " in " << name_;
  }
}

std::vector<AnnotationSnapshot> PEImageAnnotationsReader::AnnotationsList() const {
  std::vector<AnnotationSnapshot> list;
  uint64_t address;
  if (!AnnotationsListAddress(&address))
    return list;
  if (process_reader_->Is64Bit())
    ReadAnnotationList<uint64_t>(address, &list);
  else
    ReadAnnotationList<uint32_t>(address, &list);
  return list;
}

template <class Pointer>
void PEImageAnnotationsReader::ReadAnnotationList(uint64_t address,
                                                  std::vector<AnnotationSnapshot>* list) const {
  const ProcessMemory& memory = process_reader_->Memory();
  AnnotationListRecord<Pointer> list_record;
  if (!memory.Read(address, sizeof(list_record), &list_record)) {
    LOG(WARNING) << "could not read annotations list object in " << name_;
    return;
  }
  // The tail sentinel's address in the client; an empty list has head.link equal to it.
  const uint64_t tail = list_record.tail_pointer;
  uint64_t node = list_record.head.link;
  size_t index = 0;
  // index counts every visited node, empty and skipped ones included, so a cycle ends after
  // kMaxAnnotationNodes steps.
  for (; node != tail && index < kMaxAnnotationNodes; ++index) {
    AnnotationRecord<Pointer> record;
    if (!memory.Read(node, sizeof(record), &record)) {
      LOG(WARNING) << "could not read annotation at index " << index << " in " << name_;
      // Without the node its link is unknown, so the walk ends here; the annotations gathered so
      // far are kept, and no cut warning follows.
      return;
    }
    // The link is taken before any check, so a node skipped below does not end the walk.
    node = record.link;
    if (record.size == 0)
      continue;
    char name[kNameReadSize];
    // A read of a fixed kNameReadSize bytes; the name is the text up to its first NUL.
    if (!memory.Read(record.name, sizeof(name), name)) {
      LOG(WARNING) << "could not read annotation name at index " << index << " in " << name_;
      continue;
    }
    // A value larger than the cap is cut: 30000 bytes give 20480.
    const size_t value_size = record.size < kMaxValueSize ? record.size : kMaxValueSize;
    std::vector<uint8_t> value(value_size);
    if (!memory.Read(record.value, value_size, value.data())) {
      LOG(WARNING) << "could not read annotation value at index " << index << " in " << name_;
      continue;
    }
    AnnotationSnapshot snapshot;
    snapshot.name = BoundedText(name, sizeof(name));
    snapshot.type = record.type;
    snapshot.value = std::move(value);
    list->push_back(std::move(snapshot));
  }
  // Stopping short of the tail means the cap ended the walk; index then equals
  // kMaxAnnotationNodes.
  if (node != tail)
    LOG(WARNING) << "annotation list of " << name_ << " cut after " << index << " nodes";
}

}  // namespace snagwell
