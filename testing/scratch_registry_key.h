// Test helpers for registry code: a scratch key under HKEY_CURRENT_USER in a chosen
// registry view, removed with everything under it, and a byte-exact snapshot of a key tree.

#ifndef TESTING_SCRATCH_REGISTRY_KEY_H_
#define TESTING_SCRATCH_REGISTRY_KEY_H_

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"

#include "base/win/registry.h"

namespace testing_support {

// Every key of a tree (path relative to its top, "" for the top) with its values as
// (name, type, bytes), sorted by name.
using RegistrySnapshot =
    std::map<std::wstring, std::map<std::wstring, std::pair<DWORD, std::vector<uint8_t>>>>;

inline void SnapshotInto(HKEY root, const std::wstring& path, REGSAM view,
                         const std::wstring& relative, RegistrySnapshot* out) {
  auto& values = (*out)[relative];
  for (base::RegistryValueIterator it(root, path.c_str(), view); it.Valid(); it.Next()) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(it.Value());
    values[it.Name()] = {it.Type(), std::vector<uint8_t>(bytes, bytes + it.ValueSize())};
  }
  for (base::RegistryKeyIterator it(root, path.c_str(), view); it.Valid(); it.Next()) {
    const std::wstring name = it.Name();
    // An empty `path` is the root itself, whose subkeys are named without a separator.
    SnapshotInto(root, path.empty() ? name : path + L"\\" + name, view,
                 relative.empty() ? name : relative + L"\\" + name, out);
  }
}

// The snapshot of `path`; empty when the key does not exist.
inline RegistrySnapshot Snapshot(HKEY root, const std::wstring& path, REGSAM view) {
  RegistrySnapshot snapshot;
  base::RegistryKey key;
  if (key.Open(root, path.c_str(), KEY_READ | view) != ERROR_SUCCESS)
    return snapshot;
  SnapshotInto(root, path, view, L"", &snapshot);
  return snapshot;
}

inline bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
  base::RegistryKey key;
  return key.Open(root, path.c_str(), KEY_READ | view) == ERROR_SUCCESS;
}

inline void WriteRaw(HKEY root, const std::wstring& path, REGSAM view, const wchar_t* name,
                     DWORD type, const std::vector<uint8_t>& bytes) {
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(root, path.c_str(), KEY_ALL_ACCESS | view));
  // The registry completes a string whose next unit in memory is 0 with a terminator: the
  // copy carries a non-zero guard unit so the bytes are stored exactly.
  std::vector<uint8_t> guarded(bytes);
  guarded.resize(bytes.size() + 4, 0xFF);
  ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(name, bytes.empty() ? nullptr : guarded.data(),
                                             static_cast<DWORD>(bytes.size()), type));
}

inline std::vector<uint8_t> Utf16Bytes(const std::wstring& text, bool terminate = true) {
  const size_t units = text.size() + (terminate ? 1 : 0);
  std::vector<uint8_t> bytes(units * sizeof(wchar_t), 0);
  memcpy(bytes.data(), text.c_str(), units * sizeof(wchar_t));
  return bytes;
}

// A scratch key, unique to the test, in the view given by the test parameter. Both views are
// cleaned at the end, so a test that strays into the other view leaves nothing either.
class ScratchKeyTest : public testing::TestWithParam<REGSAM> {
 protected:
  void SetUp() override {
    view_ = GetParam();
    path_ = std::wstring(kParent) + L"\\" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(++counter_);
    base::RegistryKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS | view_));
  }
  void TearDown() override {
    // The shared parent stays: deleting it when it looks empty races with another process
    // creating its own scratch key below it (which then fails with ERROR_KEY_DELETED).
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY})
      base::DeleteRegistryKeyTree(HKEY_CURRENT_USER, path_.c_str(), view);
  }
  // `relative` below the scratch key.
  std::wstring Sub(const std::wstring& relative) const { return path_ + L"\\" + relative; }
  // The other registry view than the test's.
  REGSAM other_view() const { return view_ == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

  static constexpr const wchar_t* kParent = L"Software\\BreltoWorkItemTest";
  static inline int counter_ = 0;
  REGSAM view_ = 0;
  std::wstring path_;
};

}  // namespace testing_support

#endif  // TESTING_SCRATCH_REGISTRY_KEY_H_
