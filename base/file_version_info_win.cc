#include "base/file_version_info.h"

#include <cstdint>
#include <cwchar>

#include "base/check.h"
#include "base/files/file_kind.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

namespace {

struct LanguageAndCodePage {
  WORD language;
  WORD code_page;
};

constexpr WORD kCodePageWindows1252 = 1252;

// The number of bytes of `data` from `at` to its end; 0 when `at` lies outside it. The
// lookups below return pointers and lengths taken from the resource, which the file's
// writer chose.
size_t BytesFrom(const std::vector<uint8_t>& data, const void* at) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data.data());
  const uintptr_t position = reinterpret_cast<uintptr_t>(at);
  if (position < begin || position - begin >= data.size())
    return 0;
  return data.size() - (position - begin);
}

// What GetFileVersionInfoSizeW adds to twice the resource's bytes.
constexpr int64_t kVersionInfoSizeSlack = 64;

}  // namespace

bool IsVersionInfoSizeWithinFile(const FilePath& file_path, DWORD size) {
  if (size == 0 || size > kMaxVersionInfoSize)
    return false;
  const std::optional<int64_t> file_size = GetFileSizeOf(file_path);
  return file_size && static_cast<int64_t>(size) <= 2 * *file_size + kVersionInfoSizeSlack;
}

// static
std::unique_ptr<FileVersionInfo> FileVersionInfo::CreateFileVersionInfoForFile(
    const FilePath& file_path) {
  return CreateFileVersionInfoWin(file_path);
}

std::unique_ptr<FileVersionInfo> CreateFileVersionInfoWin(const FilePath& file_path) {
  ScopedBlockingCall scoped_blocking_call(Location("CreateFileVersionInfoWin", __FILE__, __LINE__),
                                          BlockingType::kMayBlock);
  // The system loads the file to find its resources: only a regular file is handed to it.
  // The judged handle stays open while the system reads, and without delete sharing the file
  // can be neither renamed nor deleted meanwhile, so the path still names what was judged.
  const File judged = OpenRegularFile(file_path, File::FLAG_OPEN_EXISTING);
  if (!judged.IsValid())
    return nullptr;
  const wchar_t* path = file_path.value().c_str();
  DWORD dummy = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path, &dummy);
  if (!IsVersionInfoSizeWithinFile(file_path, size))
    return nullptr;
  std::vector<uint8_t> data(size, 0);
  if (!::GetFileVersionInfoW(path, dummy, size, data.data()))
    return nullptr;

  LanguageAndCodePage* translation = nullptr;
  UINT translation_length = 0;
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &translation_length) ||
      !translation || translation_length < sizeof(LanguageAndCodePage) ||
      BytesFrom(data, translation) < sizeof(LanguageAndCodePage)) {
    return nullptr;
  }
  void* fixed = nullptr;
  UINT fixed_length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", &fixed, &fixed_length) || !fixed ||
      fixed_length < sizeof(VS_FIXEDFILEINFO) ||
      BytesFrom(data, fixed) < sizeof(VS_FIXEDFILEINFO)) {
    return nullptr;
  }
  const WORD language = translation->language;
  const WORD code_page = translation->code_page;
  return std::unique_ptr<FileVersionInfo>(
      new FileVersionInfo(std::move(data), language, code_page));
}

FileVersionInfo::FileVersionInfo(std::vector<uint8_t> data, uint16_t language, uint16_t code_page)
    : data_(std::move(data)), language_(language), code_page_(code_page) {
  void* fixed = nullptr;
  UINT fixed_length = 0;
  CHECK(::VerQueryValueW(data_.data(), L"\\", &fixed, &fixed_length));
  fixed_file_info_ = static_cast<const VS_FIXEDFILEINFO*>(fixed);
}

FileVersionInfo::~FileVersionInfo() = default;

std::wstring FileVersionInfo::CompanyName() {
  return GetStringOrEmpty(L"CompanyName");
}
std::wstring FileVersionInfo::CompanyShortName() {
  return GetStringOrEmpty(L"CompanyShortName");
}
std::wstring FileVersionInfo::ProductName() {
  return GetStringOrEmpty(L"ProductName");
}
std::wstring FileVersionInfo::ProductShortName() {
  return GetStringOrEmpty(L"ProductShortName");
}
std::wstring FileVersionInfo::InternalName() {
  return GetStringOrEmpty(L"InternalName");
}
std::wstring FileVersionInfo::ProductVersion() {
  return GetStringOrEmpty(L"ProductVersion");
}
std::wstring FileVersionInfo::SpecialBuild() {
  return GetStringOrEmpty(L"SpecialBuild");
}
std::wstring FileVersionInfo::OriginalFilename() {
  return GetStringOrEmpty(L"OriginalFilename");
}
std::wstring FileVersionInfo::FileDescription() {
  return GetStringOrEmpty(L"FileDescription");
}
std::wstring FileVersionInfo::FileVersion() {
  return GetStringOrEmpty(L"FileVersion");
}

bool FileVersionInfo::GetStringValue(const wchar_t* name, std::wstring* value) const {
  const WORD user_language = ::GetUserDefaultLangID();
  const LanguageAndCodePage attempts[] = {
      {language_, code_page_},
      {user_language, code_page_},
      {language_, kCodePageWindows1252},
      {user_language, kCodePageWindows1252},
  };
  for (const LanguageAndCodePage& attempt : attempts) {
    wchar_t sub_block[MAX_PATH] = {};
    swprintf(sub_block, MAX_PATH, L"\\StringFileInfo\\%04x%04x\\%ls", attempt.language,
             attempt.code_page, name);
    wchar_t* text = nullptr;
    UINT length = 0;
    // VerQueryValueW takes a non-const block but does not write to it.
    if (::VerQueryValueW(const_cast<uint8_t*>(data_.data()), sub_block,
                         reinterpret_cast<void**>(&text), &length) &&
        text && length != 0) {
      // The length counts the terminator; one that runs past the resource is cut at its end.
      const size_t available = BytesFrom(data_, text) / sizeof(wchar_t);
      if (length <= available)
        value->assign(text, length - 1);
      else
        value->assign(text, ::wcsnlen(text, available));
      return true;
    }
  }
  return false;
}

std::wstring FileVersionInfo::GetStringOrEmpty(const wchar_t* name) const {
  std::wstring value;
  GetStringValue(name, &value);
  return value;
}

}  // namespace base
