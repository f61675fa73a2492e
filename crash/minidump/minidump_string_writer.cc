/*
 * Lays out the variable-length pieces that minidump records point to: length-prefixed UTF-16 and
 * UTF-8 strings, RVA lists, string dictionaries, byte arrays and annotation lists. Each Freeze
 * runs the base Freeze first, then rejects sizes or counts that do not fit in 32 bits and stores
 * the prefix that WriteObject emits. Container writers expose their elements through Children and,
 * at Freeze, register RVA fields so each record points at a child. Dictionary entries and
 * annotations write zero bytes themselves; the owning list emits their records, and their strings
 * and byte arrays follow as children.
 */
#include "crash/minidump/minidump_string_writer.h"

#include <limits>

#include "base/logging.h"
#include "crash/minidump/minidump_writer_util.h"

namespace snagwell {

namespace {

// Upper bound for every length and count check in this file, since each prefix is a uint32_t.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

}  // namespace

void MinidumpUTF16StringWriter::SetUTF8(const std::string& utf8) {
  string_ = SafeUtf8ToUtf16(utf8);
}

bool MinidumpUTF16StringWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  // The length counts the bytes of the UTF-16 units without the terminator. For "abc" that is 3
  // units and length_ 6, while SizeOfObject gives 4 + 4 * 2 = 12 to include the 2-byte terminator.
  const uint64_t bytes = string_.size() * sizeof(char16_t);
  if (bytes > kMaxU32) {
    LOG(ERROR) << "string_bytes " << bytes << " out of range";
    return false;
  }
  length_ = static_cast<uint32_t>(bytes);
  return true;
}

size_t MinidumpUTF16StringWriter::SizeOfObject() {
  return sizeof(uint32_t) + (string_.size() + 1) * sizeof(char16_t);
}

// c_str() supplies the terminating 0 unit, so writing size() + 1 units emits it without a separate
// buffer.
bool MinidumpUTF16StringWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&length_, sizeof(length_)},
                                       {string_.c_str(), (string_.size() + 1) * sizeof(char16_t)}};
  return file_writer->WriteIoVec(&iovecs);
}

bool MinidumpUTF8StringWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  if (string_.size() > kMaxU32) {
    LOG(ERROR) << "string_bytes " << string_.size() << " out of range";
    return false;
  }
  // For "abc" length_ is 3 and SizeOfObject is 4 + 3 + 1 = 8; the extra byte is the terminator
  // written from c_str().
  length_ = static_cast<uint32_t>(string_.size());
  return true;
}

size_t MinidumpUTF8StringWriter::SizeOfObject() {
  return sizeof(uint32_t) + string_.size() + 1;
}

bool MinidumpUTF8StringWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&length_, sizeof(length_)},
                                       {string_.c_str(), string_.size() + 1}};
  return file_writer->WriteIoVec(&iovecs);
}

MinidumpRVAListWriter::MinidumpRVAListWriter() = default;
MinidumpRVAListWriter::~MinidumpRVAListWriter() = default;

void MinidumpRVAListWriter::AddChild(std::unique_ptr<MinidumpWritable> child) {
  children_.push_back(std::move(child));
}

bool MinidumpRVAListWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  if (children_.size() > kMaxU32) {
    LOG(ERROR) << "child_count " << children_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(children_.size());
  // rvas_ is sized once here and not resized afterwards, so the pointers passed to RegisterRva
  // stay valid. rvas_[i] belongs to children_[i], the same order Children returns.
  rvas_.assign(children_.size(), 0);
  for (size_t i = 0; i < children_.size(); ++i)
    children_[i]->RegisterRva(&rvas_[i]);
  return true;
}

size_t MinidumpRVAListWriter::SizeOfObject() {
  return sizeof(uint32_t) + children_.size() * sizeof(RVA);
}

std::vector<MinidumpWritable*> MinidumpRVAListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& child : children_)
    children.push_back(child.get());
  return children;
}

bool MinidumpRVAListWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  // An empty list writes only count_ 0, matching SizeOfObject's 4 bytes.
  if (!rvas_.empty())
    iovecs.push_back({rvas_.data(), rvas_.size() * sizeof(RVA)});
  return file_writer->WriteIoVec(&iovecs);
}

void MinidumpUTF8StringListWriter::InitializeFromVector(const std::vector<std::string>& strings) {
  // Strings become children in vector order; duplicates and empty strings each get their own
  // writer.
  for (const std::string& string : strings) {
    auto writer = std::make_unique<MinidumpUTF8StringWriter>();
    writer->SetUTF8(string);
    AddChild(std::move(writer));
  }
}

void MinidumpSimpleStringDictionaryEntryWriter::SetKeyValue(const std::string& key,
                                                            const std::string& value) {
  key_.SetUTF8(key);
  value_.SetUTF8(value);
}

bool MinidumpSimpleStringDictionaryEntryWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  // The record's key and value fields are tied to this writer's own two string children.
  // MinidumpSimpleStringDictionaryWriter::WriteObject emits the record through Entry(), since this
  // writer's size is 0 and its WriteObject writes nothing.
  key_.RegisterRva(&entry_.key);
  value_.RegisterRva(&entry_.value);
  return true;
}

MinidumpSimpleStringDictionaryWriter::MinidumpSimpleStringDictionaryWriter() = default;
MinidumpSimpleStringDictionaryWriter::~MinidumpSimpleStringDictionaryWriter() = default;

void MinidumpSimpleStringDictionaryWriter::InitializeFromMap(
    const std::map<std::string, std::string>& map) {
  for (const auto& [key, value] : map) {
    auto entry = std::make_unique<MinidumpSimpleStringDictionaryEntryWriter>();
    entry->SetKeyValue(key, value);
    AddEntry(std::move(entry));
  }
}

void MinidumpSimpleStringDictionaryWriter::AddEntry(
    std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter> entry) {
  // Because entries_ is keyed by this string, a later entry with the same key replaces the earlier
  // one, and the dictionary stays sorted by key.
  const std::string key = entry->Key();
  entries_[key] = std::move(entry);
}

bool MinidumpSimpleStringDictionaryWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  if (entries_.size() > kMaxU32) {
    LOG(ERROR) << "entry_count " << entries_.size() << " out of range";
    return false;
  }
  count_ = static_cast<uint32_t>(entries_.size());
  return true;
}

size_t MinidumpSimpleStringDictionaryWriter::SizeOfObject() {
  return sizeof(uint32_t) + entries_.size() * sizeof(MinidumpSimpleStringDictionaryEntry);
}

std::vector<MinidumpWritable*> MinidumpSimpleStringDictionaryWriter::Children() {
  std::vector<MinidumpWritable*> children;
  // Children and WriteObject walk the same map, so record i and child i share a key; keys added as
  // b then a are both written as a then b.
  for (const auto& [key, entry] : entries_)
    children.push_back(entry.get());
  return children;
}

bool MinidumpSimpleStringDictionaryWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& [key, entry] : entries_)
    iovecs.push_back({entry->Entry(), sizeof(MinidumpSimpleStringDictionaryEntry)});
  return file_writer->WriteIoVec(&iovecs);
}

bool MinidumpByteArrayWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  // An empty array is valid and writes only the 4-byte length 0.
  if (data_.size() > kMaxU32) {
    LOG(ERROR) << "data size " << data_.size() << " is out of range";
    return false;
  }
  length_ = static_cast<uint32_t>(data_.size());
  return true;
}

bool MinidumpByteArrayWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&length_, sizeof(length_)}};
  if (!data_.empty())
    iovecs.push_back({data_.data(), data_.size()});
  return file_writer->WriteIoVec(&iovecs);
}

void MinidumpAnnotationWriter::InitializeFromSnapshot(const AnnotationSnapshot& snapshot) {
  name_.SetUTF8(snapshot.name);
  // Name and value live in child writers whose RVAs Freeze links into annotation_; only type and
  // reserved are set directly.
  annotation_.type = snapshot.type;
  annotation_.reserved = 0;
  value_.set_data(snapshot.value);
}

bool MinidumpAnnotationWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  name_.RegisterRva(&annotation_.name);
  value_.RegisterRva(&annotation_.value);
  return true;
}

MinidumpAnnotationListWriter::MinidumpAnnotationListWriter() = default;
MinidumpAnnotationListWriter::~MinidumpAnnotationListWriter() = default;

void MinidumpAnnotationListWriter::InitializeFromList(const std::vector<AnnotationSnapshot>& list) {
  for (const AnnotationSnapshot& annotation : list) {
    auto writer = std::make_unique<MinidumpAnnotationWriter>();
    writer->InitializeFromSnapshot(annotation);
    annotations_.push_back(std::move(writer));
  }
}

bool MinidumpAnnotationListWriter::Freeze() {
  if (!MinidumpWritable::Freeze())
    return false;
  if (annotations_.size() > kMaxU32) {
    LOG(ERROR) << "annotation list size " << annotations_.size() << " is out of range";
    return false;
  }
  // Records are written in the order of the list given to InitializeFromList, the same order
  // Children returns the annotation writers.
  count_ = static_cast<uint32_t>(annotations_.size());
  return true;
}

size_t MinidumpAnnotationListWriter::SizeOfObject() {
  return sizeof(uint32_t) + annotations_.size() * sizeof(MinidumpAnnotation);
}

std::vector<MinidumpWritable*> MinidumpAnnotationListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& annotation : annotations_)
    children.push_back(annotation.get());
  return children;
}

bool MinidumpAnnotationListWriter::WriteObject(FileWriterBase* file_writer) {
  std::vector<WritableIoVec> iovecs = {{&count_, sizeof(count_)}};
  for (const auto& annotation : annotations_)
    iovecs.push_back({annotation->Record(), sizeof(MinidumpAnnotation)});
  return file_writer->WriteIoVec(&iovecs);
}

}  // namespace snagwell
