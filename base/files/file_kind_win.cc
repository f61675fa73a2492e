#include "base/files/file_kind.h"

#include <windows.h>

#include <string>

#include "base/strings/string_util.h"
#include "base/win/owned_handle.h"

namespace base {

bool IsDeviceNameComponent(std::wstring_view component) {
  std::wstring_view stem = component.substr(0, component.find(L'.'));
  while (!stem.empty() && stem.back() == L' ')
    stem.remove_suffix(1);
  const std::wstring name = ToUpperAsciiWide(stem);
  if (name == L"CON" || name == L"PRN" || name == L"AUX" || name == L"NUL" || name == L"CONIN$" ||
      name == L"CONOUT$") {
    return true;
  }
  if (name.size() != 4 || !(name.starts_with(L"COM") || name.starts_with(L"LPT")))
    return false;
  const wchar_t digit = name[3];
  return (digit >= L'0' && digit <= L'9') || digit == L'\u00b9' || digit == L'\u00b2' ||
         digit == L'\u00b3';
}

bool NamesDevice(const FilePath& path) {
  const std::wstring& value = path.value();
  auto is_sep = [&value](size_t i) { return i < value.size() && FilePath::IsSeparator(value[i]); };
  if (is_sep(0) && is_sep(1) && value.size() >= 4 && is_sep(3)) {
    if (value[2] == L'.')
      return true;  // "\\.\": the device namespace.
    if (value[2] == L'?') {
      const std::wstring_view rest = std::wstring_view(value).substr(4);
      const wchar_t letter = rest.empty() ? 0 : (rest[0] | 0x20);
      const bool drive = rest.size() >= 3 && letter >= L'a' && letter <= L'z' && rest[1] == L':' &&
                         FilePath::IsSeparator(rest[2]);
      const bool unc = rest.size() >= 4 &&
                       StartsWithWide(rest, L"UNC", CompareCase::kInsensitiveAscii) &&
                       FilePath::IsSeparator(rest[3]);
      if (!drive && !unc)
        return true;
    }
  }
  const FilePath base_name = path.BaseName();
  return !base_name.empty() && IsDeviceNameComponent(base_name.value());
}

FileKind GetFileKind(const FilePath& path) {
  if (path.empty())
    return FileKind::kMissing;
  if (NamesDevice(path))
    return FileKind::kDevice;
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!::GetFileAttributesExW(path.value().c_str(), GetFileExInfoStandard, &data))
    return FileKind::kMissing;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return FileKind::kDirectory;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
    return FileKind::kDevice;
  // No access asked: opening only looks the object up, so no device is readied for reading.
  OwnedHandle file(::CreateFileW(path.value().c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.IsValid())
    return FileKind::kMissing;
  if (::GetFileType(file.Get()) != FILE_TYPE_DISK)
    return FileKind::kDevice;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(file.Get(), &info))
    return FileKind::kDevice;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return FileKind::kDirectory;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
    return FileKind::kDevice;
  return FileKind::kRegular;
}

const char* DescribeFileKind(FileKind kind) {
  switch (kind) {
    case FileKind::kMissing:
      return "missing";
    case FileKind::kRegular:
      return "a regular file";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kDevice:
      return "a device";
  }
  return "missing";
}

}  // namespace base
