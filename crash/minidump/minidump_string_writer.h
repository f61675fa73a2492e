// The variable-length pieces that stream records point to: UTF-16 strings (MINIDUMP_STRING),
// UTF-8 strings, lists of RVAs (and lists of UTF-8 strings), simple string dictionaries,
// annotation lists and byte arrays. Each has a u32 length or count prefix; lists place their
// elements directly after themselves as children.

#ifndef CRASH_MINIDUMP_MINIDUMP_STRING_WRITER_H_
#define CRASH_MINIDUMP_MINIDUMP_STRING_WRITER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crash/minidump/minidump_writable.h"
#include "crash/snapshot/module_snapshot.h"

namespace snagwell {

// Length (bytes, without the terminator), the UTF-16 units, a 2-byte 0.
class MinidumpUTF16StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF16StringWriter() = default;
  void SetUTF8(const std::string& utf8);

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::u16string string_;
  uint32_t length_ = 0;
};

// Length (bytes, without the terminator), the bytes, one 0 byte.
class MinidumpUTF8StringWriter final : public MinidumpWritable {
 public:
  MinidumpUTF8StringWriter() = default;
  void SetUTF8(const std::string& utf8) { string_ = utf8; }
  const std::string& string() const { return string_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::string string_;
  uint32_t length_ = 0;
};

// Count, then one RVA per child; the children follow in order.
class MinidumpRVAListWriter : public MinidumpWritable {
 public:
  MinidumpRVAListWriter();
  ~MinidumpRVAListWriter() override;
  void AddChild(std::unique_ptr<MinidumpWritable> child);
  bool IsUseful() const { return !children_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpWritable>> children_;
  std::vector<RVA> rvas_;
  uint32_t count_ = 0;
};

class MinidumpUTF8StringListWriter final : public MinidumpRVAListWriter {
 public:
  void InitializeFromVector(const std::vector<std::string>& strings);
};

class MinidumpSimpleStringDictionaryEntryWriter final : public MinidumpWritable {
 public:
  void SetKeyValue(const std::string& key, const std::string& value);
  const std::string& Key() const { return key_.string(); }
  const MinidumpSimpleStringDictionaryEntry* Entry() const { return &entry_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override { return {&key_, &value_}; }
  bool WriteObject(FileWriterBase*) override { return true; }

 private:
  MinidumpSimpleStringDictionaryEntry entry_ = {};
  MinidumpUTF8StringWriter key_;
  MinidumpUTF8StringWriter value_;
};

// Count, then per entry the key RVA and the value RVA, in key order.
class MinidumpSimpleStringDictionaryWriter final : public MinidumpWritable {
 public:
  MinidumpSimpleStringDictionaryWriter();
  ~MinidumpSimpleStringDictionaryWriter() override;
  void InitializeFromMap(const std::map<std::string, std::string>& map);
  // Replaces an entry with the same key.
  void AddEntry(std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter> entry);
  bool IsUseful() const { return !entries_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::map<std::string, std::unique_ptr<MinidumpSimpleStringDictionaryEntryWriter>> entries_;
  uint32_t count_ = 0;
};

// Length, then the bytes.
class MinidumpByteArrayWriter final : public MinidumpWritable {
 public:
  void set_data(const std::vector<uint8_t>& data) { data_ = data; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return sizeof(uint32_t) + data_.size(); }
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::vector<uint8_t> data_;
  uint32_t length_ = 0;
};

class MinidumpAnnotationWriter final : public MinidumpWritable {
 public:
  void InitializeFromSnapshot(const AnnotationSnapshot& snapshot);
  const MinidumpAnnotation* Record() const { return &annotation_; }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override { return 0; }
  std::vector<MinidumpWritable*> Children() override { return {&name_, &value_}; }
  bool WriteObject(FileWriterBase*) override { return true; }

 private:
  MinidumpAnnotation annotation_ = {};
  MinidumpUTF8StringWriter name_;
  MinidumpByteArrayWriter value_;
};

// Count, then per annotation its name RVA, type, reserved 0 and value RVA.
class MinidumpAnnotationListWriter final : public MinidumpWritable {
 public:
  MinidumpAnnotationListWriter();
  ~MinidumpAnnotationListWriter() override;
  void InitializeFromList(const std::vector<AnnotationSnapshot>& list);
  bool IsUseful() const { return !annotations_.empty(); }

 protected:
  bool Freeze() override;
  size_t SizeOfObject() override;
  std::vector<MinidumpWritable*> Children() override;
  bool WriteObject(FileWriterBase* file_writer) override;

 private:
  std::vector<std::unique_ptr<MinidumpAnnotationWriter>> annotations_;
  uint32_t count_ = 0;
};

}  // namespace snagwell

#endif  // CRASH_MINIDUMP_MINIDUMP_STRING_WRITER_H_
