// WriteVersionedFile: writes a small PE file whose version resource carries a chosen
// "FileVersion" text, for tests of code that reads the versions of installed executables.
// The PE is a copy of the stand-in library placed beside every test executable, which has
// no version resource of its own. Test-only.

#ifndef TESTING_VERSIONED_FILE_H_
#define TESTING_VERSIONED_FILE_H_

#include <windows.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace testing_support {

namespace versioned_file_internal {

inline void Pad(std::vector<uint8_t>& bytes) {
  while (bytes.size() % 4) bytes.push_back(0);
}

// One VS_VERSIONINFO block: length, value length, type, key, padding, value, children.
inline std::vector<uint8_t> Block(const std::wstring& key, const void* value, size_t value_bytes,
                                  WORD value_length, WORD type,
                                  const std::vector<std::vector<uint8_t>>& children) {
  std::vector<uint8_t> bytes(6, 0);
  const std::wstring key_z = key + L'\0';
  const auto* key_bytes = reinterpret_cast<const uint8_t*>(key_z.data());
  bytes.insert(bytes.end(), key_bytes, key_bytes + key_z.size() * sizeof(wchar_t));
  Pad(bytes);
  if (value_bytes) {
    const auto* v = static_cast<const uint8_t*>(value);
    bytes.insert(bytes.end(), v, v + value_bytes);
  }
  for (const std::vector<uint8_t>& child : children) {
    Pad(bytes);
    bytes.insert(bytes.end(), child.begin(), child.end());
  }
  const WORD length = static_cast<WORD>(bytes.size());
  memcpy(bytes.data(), &length, 2);
  memcpy(bytes.data() + 2, &value_length, 2);
  memcpy(bytes.data() + 4, &type, 2);
  return bytes;
}

// A version resource with one US-English Unicode string table holding "FileVersion".
inline std::vector<uint8_t> VersionResource(const std::wstring& file_version) {
  VS_FIXEDFILEINFO fixed = {};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  const std::wstring text = file_version + L'\0';
  std::vector<uint8_t> entry = Block(L"FileVersion", text.data(), text.size() * sizeof(wchar_t),
                                     static_cast<WORD>(text.size()), 1, {});
  std::vector<uint8_t> table = Block(L"040904b0", nullptr, 0, 0, 1, {entry});
  std::vector<uint8_t> string_info = Block(L"StringFileInfo", nullptr, 0, 0, 1, {table});
  const DWORD translation = MAKELONG(0x0409, 0x04b0);
  std::vector<uint8_t> var = Block(L"Translation", &translation, 4, 4, 0, {});
  std::vector<uint8_t> var_info = Block(L"VarFileInfo", nullptr, 0, 0, 1, {var});
  return Block(L"VS_VERSION_INFO", &fixed, sizeof(fixed), sizeof(fixed), 0,
               {string_info, var_info});
}

}  // namespace versioned_file_internal

// Writes a PE file at `path` whose "FileVersion" is `file_version`; an empty version writes
// the file without a version resource. True on success.
inline bool WriteVersionedFile(const base::FilePath& path, const std::wstring& file_version) {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const base::FilePath source = base::FilePath(exe).DirName().Append(L"bcryptprimitives.dll");
  if (!::CopyFileW(source.value().c_str(), path.value().c_str(), FALSE)) return false;
  if (file_version.empty()) return true;
  std::vector<uint8_t> resource = versioned_file_internal::VersionResource(file_version);
  HANDLE update = ::BeginUpdateResourceW(path.value().c_str(), FALSE);
  if (!update) return false;
  bool ok = ::UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                              MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), resource.data(),
                              static_cast<DWORD>(resource.size()));
  return ::EndUpdateResourceW(update, !ok) && ok;
}

}  // namespace testing_support

#endif  // TESTING_VERSIONED_FILE_H_
