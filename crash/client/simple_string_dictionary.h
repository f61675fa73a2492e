// SimpleStringDictionary: 64 fixed-size key/value slots of NUL-terminated UTF-8 text (255
// bytes each at most), kept in the process's own memory where a crash handler reads it
// from outside through the library-info record. 32768 bytes, the same layout in 32-bit and
// 64-bit processes.
//
//   snagwell::SimpleStringDictionary dictionary;
//   dictionary.SetKeyValue("ptype", "snagwell-handler");
//
// Not synchronised: one writing thread; a reader may see a value half written.

#ifndef CRASH_CLIENT_SIMPLE_STRING_DICTIONARY_H_
#define CRASH_CLIENT_SIMPLE_STRING_DICTIONARY_H_

#include <stddef.h>

#include <optional>
#include <string_view>

namespace snagwell {

class SimpleStringDictionary {
 public:
  static constexpr size_t kNumEntries = 64;
  static constexpr size_t kKeySize = 256;
  static constexpr size_t kValueSize = 256;

  struct Entry {
    char key[kKeySize];
    char value[kValueSize];
  };

  SimpleStringDictionary();

  // Stores `value` under `key` (both cut to 255 bytes), overwriting an entry with that key
  // or taking the first free one; with all 64 in use nothing is stored. No value removes
  // the key. An empty key (or one beginning with NUL) does nothing. A key of 256 bytes or
  // more never matches a stored entry, so setting it again takes another entry.
  void SetKeyValue(std::string_view key, std::optional<std::string_view> value);
  void RemoveKey(std::string_view key) { SetKeyValue(key, std::nullopt); }

  // The value stored under `key`, or null.
  const char* GetValueForKey(std::string_view key) const;
  // Entries in use.
  size_t GetCount() const;
  const Entry* entries() const { return entries_; }

 private:
  Entry* FindEntry(std::string_view key);
  const Entry* FindEntry(std::string_view key) const;

  Entry entries_[kNumEntries];
};

static_assert(sizeof(SimpleStringDictionary) == 32768);

}  // namespace snagwell

#endif  // CRASH_CLIENT_SIMPLE_STRING_DICTIONARY_H_
