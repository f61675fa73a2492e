#include "base/files/file_kind.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>

#include "base/strings/string_util.h"
#include "base/win/owned_handle.h"

namespace base {

namespace {

// The most read by one call while a file is read whole.
constexpr size_t kReadChunk = 1 << 20;

// What the object behind an open handle is. Wine answers FILE_TYPE_CHAR for its host devices
// (Z:\dev\zero, a link to one, "COM1:") and FILE_TYPE_PIPE for a host FIFO, and fails the
// attribute query of both; a regular file is a disk object with attributes.
FileKind KindOfHandle(HANDLE file, bool opened_link_itself) {
  if (::GetFileType(file) != FILE_TYPE_DISK)
    return FileKind::kDevice;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!::GetFileInformationByHandle(file, &info))
    return FileKind::kDevice;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
    return FileKind::kDevice;
  if (opened_link_itself && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return FileKind::kLink;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return FileKind::kDirectory;
  return FileKind::kRegular;
}

}  // namespace

bool IsDeviceNameComponent(std::wstring_view component) {
  // "COM1:" and "COM1:.7z" open the port as "COM1" does: the name ends at a colon too.
  std::wstring_view stem = component.substr(0, component.find_first_of(L".:"));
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
  // No access asked: opening only looks the object up, so no device is readied for reading.
  OwnedHandle file(::CreateFileW(path.value().c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.IsValid())
    return FileKind::kMissing;
  return KindOfHandle(file.Get(), /*opened_link_itself=*/false);
}

File OpenRegularFile(const FilePath& path, uint32_t flags, FileKind* kind) {
  FileKind unused = FileKind::kMissing;
  FileKind& seen = kind ? *kind : unused;
  seen = FileKind::kMissing;
  if (path.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return File(File::FILE_ERROR_NOT_FOUND);
  }
  if (NamesDevice(path)) {
    seen = FileKind::kDevice;
    ::SetLastError(ERROR_BAD_FILE_TYPE);
    return File(File::FILE_ERROR_NOT_A_FILE);
  }
  File file(path, flags | File::FLAG_READ);
  if (!file.IsValid()) {
    const DWORD error = ::GetLastError();
    // A directory opened as a file is refused with access denied: say what it is.
    if (error == ERROR_ACCESS_DENIED && GetFileKind(path) == FileKind::kDirectory) {
      seen = FileKind::kDirectory;
      file = File(File::FILE_ERROR_NOT_A_FILE);
    }
    ::SetLastError(error);
    return file;
  }
  seen = KindOfHandle(file.GetPlatformFile(), (flags & File::FLAG_OPEN_REPARSE_POINT) != 0);
  if (seen != FileKind::kRegular) {
    file.Close();
    ::SetLastError(ERROR_BAD_FILE_TYPE);
    return File(File::FILE_ERROR_NOT_A_FILE);
  }
  return file;
}

bool ReadRegularFileToString(const FilePath& path, std::string* contents, size_t max_size,
                             FileKind* kind) {
  contents->clear();
  File file = OpenRegularFile(path, File::FLAG_OPEN_EXISTING | File::FLAG_SHARE_DELETE, kind);
  if (!file.IsValid())
    return false;
  const int64_t length = file.GetLength();
  if (length < 0 || static_cast<uint64_t>(length) > max_size)
    return false;
  // One byte past the bound tells a file that grew beyond it from one that ends there.
  const size_t limit = max_size == std::numeric_limits<size_t>::max() ? max_size : max_size + 1;
  std::string local;
  while (local.size() < limit) {
    const size_t want = std::min(limit - local.size(), kReadChunk);
    const size_t old_size = local.size();
    local.resize(old_size + want);
    const int read = file.ReadAtCurrentPos(local.data() + old_size, static_cast<int>(want));
    if (read < 0)
      return false;
    local.resize(old_size + static_cast<size_t>(read));
    if (read == 0)
      break;
  }
  if (local.size() > max_size)
    return false;
  *contents = std::move(local);
  return true;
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
    case FileKind::kLink:
      return "a link";
  }
  return "missing";
}

}  // namespace base
