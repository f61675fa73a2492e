// DumpBuilder: lays out small minidumps in memory for the reader tests: records appended
// 4-byte aligned, strings, dictionaries, modules with annotations and the library information
// record, and a directory written last. Test-only.

#ifndef CRASH_SNAPSHOT_MINIDUMP_TEST_MINIDUMP_BUILDER_H_
#define CRASH_SNAPSHOT_MINIDUMP_TEST_MINIDUMP_BUILDER_H_

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "crash/minidump/minidump_format.h"

namespace snagwell {
namespace test {

// Lays out a minidump in memory: records appended 4-byte aligned, streams named in a
// directory written at the end.
class DumpBuilder {
 public:
  DumpBuilder() : data_(sizeof(MinidumpHeader), '\0') {}

  template <class T>
  RVA Add(const T& value) {
    return AddBytes(&value, sizeof(value));
  }
  RVA AddBytes(const void* bytes, size_t size) {
    while (data_.size() % 4)
      data_.push_back('\0');
    const RVA rva = static_cast<RVA>(data_.size());
    data_.append(static_cast<const char*>(bytes), size);
    return rva;
  }
  RVA AddU32s(const std::vector<uint32_t>& words) {
    return AddBytes(words.data(), words.size() * 4);
  }
  RVA AddUtf8(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    const RVA rva = Add(length);
    data_.append(text);
    data_.push_back('\0');
    return rva;
  }
  RVA AddUtf16(const std::u16string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size() * 2);
    const RVA rva = Add(length);
    AddBytes(text.data(), text.size() * 2);
    return rva;
  }
  void AddStream(uint32_t type, RVA rva, uint32_t size) {
    directory_.push_back({type, {size, rva}});
  }
  template <class T>
  void AddStreamOf(uint32_t type, const T& value) {
    AddStream(type, Add(value), sizeof(value));
  }
  // A simple string dictionary of `entries`; its location.
  MinidumpLocationDescriptor AddDictionary(const std::map<std::string, std::string>& entries) {
    std::vector<uint32_t> words = {static_cast<uint32_t>(entries.size())};
    for (const auto& [key, value] : entries) {
      words.push_back(AddUtf8(key));
      words.push_back(AddUtf8(value));
    }
    const RVA rva = AddU32s(words);
    return {static_cast<uint32_t>(words.size() * 4), rva};
  }
  // One module named `name` at `base` with simple annotations and string annotation objects,
  // linked from the library information record (AddSnagwellInfo must come first).
  void AddModule(const std::u16string& name, uint64_t base,
                 const std::map<std::string, std::string>& simple,
                 const std::map<std::string, std::string>& objects) {
    MinidumpModuleSnagwellInfo info = {};
    info.version = 1;
    info.simple_annotations = AddDictionary(simple);
    std::vector<MinidumpAnnotation> records;
    for (const auto& [key, value] : objects) {
      const RVA value_rva = Add(static_cast<uint32_t>(value.size()));
      AddBytes(value.data(), value.size());
      records.push_back({AddUtf8(key), 1, 0, value_rva});
    }
    const uint32_t count = static_cast<uint32_t>(records.size());
    const RVA list = Add(count);
    if (!records.empty())
      AddBytes(records.data(), records.size() * sizeof(MinidumpAnnotation));
    info.annotation_objects = {static_cast<uint32_t>(4 + records.size() * 12), list};
    MinidumpModule module = {};
    module.BaseOfImage = base;
    module.ModuleNameRva = AddUtf16(name);
    modules_.push_back(module);
    links_.push_back({static_cast<uint32_t>(links_.size()), {sizeof(info), Add(info)}});
  }
  // The stream named `type` holding the library information record (version 1 unless told).
  MinidumpSnagwellInfo* AddSnagwellInfo() {
    info_.version = 1;
    has_info_ = true;
    return &info_;
  }
  std::string Finish(uint32_t version = kMinidumpVersion) {
    if (!modules_.empty()) {
      const RVA list = Add(static_cast<uint32_t>(modules_.size()));
      AddBytes(modules_.data(), modules_.size() * sizeof(MinidumpModule));
      AddStream(kMinidumpStreamTypeModuleList, list,
                static_cast<uint32_t>(4 + modules_.size() * sizeof(MinidumpModule)));
      const RVA links = Add(static_cast<uint32_t>(links_.size()));
      AddBytes(links_.data(), links_.size() * sizeof(MinidumpModuleSnagwellInfoLink));
      info_.module_list = {static_cast<uint32_t>(4 + links_.size() * 12), links};
    }
    if (has_info_)
      AddStreamOf(kMinidumpStreamTypeSnagwellInfo, info_);
    MinidumpHeader header = {};
    header.Signature = kMinidumpSignature;
    header.Version = version;
    header.NumberOfStreams = static_cast<uint32_t>(directory_.size());
    header.StreamDirectoryRva =
        directory_.empty()
            ? 0
            : AddBytes(directory_.data(), directory_.size() * sizeof(MinidumpDirectory));
    header.TimeDateStamp = 1700000000;
    memcpy(&data_[0], &header, sizeof(header));
    return data_;
  }

 private:
  std::string data_;
  std::vector<MinidumpDirectory> directory_;
  std::vector<MinidumpModule> modules_;
  std::vector<MinidumpModuleSnagwellInfoLink> links_;
  MinidumpSnagwellInfo info_ = {};
  bool has_info_ = false;
};

}  // namespace test
}  // namespace snagwell

#endif  // CRASH_SNAPSHOT_MINIDUMP_TEST_MINIDUMP_BUILDER_H_
