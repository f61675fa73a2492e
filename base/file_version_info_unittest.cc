#include "base/file_version_info.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Builds the bytes of a version resource (VS_VERSIONINFO): a fixed file info block, string
// tables keyed by "llllcccc" and an optional translation list.
class VersionResourceBuilder {
 public:
  using Strings = std::vector<std::pair<std::wstring, std::wstring>>;

  void AddStringTable(WORD language, WORD code_page, Strings strings) {
    tables_.push_back({language, code_page, std::move(strings)});
  }
  void SetTranslation(WORD language, WORD code_page) {
    has_translation_ = true;
    translation_ = MAKELONG(language, code_page);
  }

  std::vector<uint8_t> Build() const {
    VS_FIXEDFILEINFO fixed = {};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = MAKELONG(2, 1);  // 1.2
    fixed.dwFileVersionLS = MAKELONG(4, 3);  // .3.4
    fixed.dwProductVersionMS = MAKELONG(0, 120);
    fixed.dwProductVersionLS = MAKELONG(71, 6099);

    std::vector<std::vector<uint8_t>> children;
    if (!tables_.empty()) {
      std::vector<std::vector<uint8_t>> tables;
      for (const Table& table : tables_) {
        wchar_t key[9];
        swprintf(key, 9, L"%04x%04x", table.language, table.code_page);
        std::vector<std::vector<uint8_t>> strings;
        for (const auto& [name, value] : table.strings) {
          std::wstring text = value + L'\0';
          strings.push_back(Block(name, text.data(), text.size() * sizeof(wchar_t),
                                  static_cast<WORD>(text.size()), 1, {}));
        }
        tables.push_back(Block(key, nullptr, 0, 0, 1, strings));
      }
      children.push_back(Block(L"StringFileInfo", nullptr, 0, 0, 1, tables));
    }
    if (has_translation_) {
      std::vector<uint8_t> var = Block(L"Translation", &translation_, 4, 4, 0, {});
      children.push_back(Block(L"VarFileInfo", nullptr, 0, 0, 1, {var}));
    }
    return Block(L"VS_VERSION_INFO", &fixed, sizeof(fixed), sizeof(fixed), 0, children);
  }

 private:
  struct Table {
    WORD language;
    WORD code_page;
    Strings strings;
  };

  static void Pad(std::vector<uint8_t>& bytes) {
    while (bytes.size() % 4)
      bytes.push_back(0);
  }

  // One block: length, value length, type, key, padding, value, padding, children.
  static std::vector<uint8_t> Block(const std::wstring& key, const void* value,
                                    size_t value_bytes, WORD value_length, WORD type,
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
    std::memcpy(bytes.data(), &length, 2);
    std::memcpy(bytes.data() + 2, &value_length, 2);
    std::memcpy(bytes.data() + 4, &type, 2);
    return bytes;
  }

  std::vector<Table> tables_;
  bool has_translation_ = false;
  DWORD translation_ = 0;
};

// A copy of a small library of the test directory that has no version resource, into which
// a test writes the resource it needs.
class VersionedFile {
 public:
  VersionedFile() {
    wchar_t exe[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    source_ = FilePath(exe).DirName().Append(L"bcryptprimitives.dll");
    wchar_t temp_dir[MAX_PATH] = {}, temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp_dir);
    ::GetTempFileNameW(temp_dir, L"fvi", 0, temp);
    path_ = FilePath(temp);
    EXPECT_TRUE(::CopyFileW(source_.value().c_str(), temp, FALSE));
  }
  ~VersionedFile() { ::DeleteFileW(path_.value().c_str()); }

  bool WriteResource(const std::vector<uint8_t>& resource) {
    HANDLE update = ::BeginUpdateResourceW(path_.value().c_str(), FALSE);
    if (!update)
      return false;
    bool ok = ::UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                                MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                const_cast<uint8_t*>(resource.data()),
                                static_cast<DWORD>(resource.size()));
    return ::EndUpdateResourceW(update, !ok) && ok;
  }

  const FilePath& path() const { return path_; }
  const FilePath& source() const { return source_; }

 private:
  FilePath source_;
  FilePath path_;
};

TEST(FileVersionInfoTest, ReadsEntriesOfTheTranslation) {
  VersionResourceBuilder builder;
  builder.SetTranslation(0x0409, 0x04B0);
  builder.AddStringTable(0x0409, 0x04B0,
                         {{L"CompanyName", L"Vorelund"},
                          {L"CompanyShortName", L"Vorelund"},
                          {L"ProductName", L"Brelto"},
                          {L"ProductShortName", L"Brelto"},
                          {L"InternalName", L"setup"},
                          {L"ProductVersion", L"120.0.6099.71"},
                          {L"SpecialBuild", L"canary"},
                          {L"OriginalFilename", L"setup.exe"},
                          {L"FileDescription", L"Brelto Installer"},
                          {L"FileVersion", L"120.0.6099.71"}});
  VersionedFile file;
  ASSERT_TRUE(file.WriteResource(builder.Build()));

  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfoForFile(file.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(0x0409, info->language());
  EXPECT_EQ(0x04B0, info->code_page());
  EXPECT_EQ(L"Vorelund", info->CompanyName());
  EXPECT_EQ(L"Vorelund", info->CompanyShortName());
  EXPECT_EQ(L"Brelto", info->ProductName());
  EXPECT_EQ(L"Brelto", info->ProductShortName());
  EXPECT_EQ(L"setup", info->InternalName());
  EXPECT_EQ(L"120.0.6099.71", info->ProductVersion());
  EXPECT_EQ(L"canary", info->SpecialBuild());
  EXPECT_EQ(L"setup.exe", info->OriginalFilename());
  EXPECT_EQ(L"Brelto Installer", info->FileDescription());
  EXPECT_EQ(L"120.0.6099.71", info->FileVersion());

  const VS_FIXEDFILEINFO* fixed = info->fixed_file_info();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(static_cast<DWORD>(VS_FFI_SIGNATURE), fixed->dwSignature);
  EXPECT_EQ(static_cast<DWORD>(MAKELONG(2, 1)), fixed->dwFileVersionMS);
  EXPECT_EQ(static_cast<DWORD>(MAKELONG(71, 6099)), fixed->dwProductVersionLS);
}

TEST(FileVersionInfoTest, MissingEntriesAreEmptyAndLeaveTheOutputAlone) {
  VersionResourceBuilder builder;
  builder.SetTranslation(0x0409, 0x04B0);
  builder.AddStringTable(0x0409, 0x04B0, {{L"ProductName", L"Brelto"}, {L"SpecialBuild", L""}});
  VersionedFile file;
  ASSERT_TRUE(file.WriteResource(builder.Build()));
  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfoForFile(file.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(L"", info->CompanyName());
  EXPECT_EQ(L"", info->SpecialBuild());
  std::wstring value = L"untouched";
  EXPECT_FALSE(info->GetStringValue(L"CompanyName", &value));
  EXPECT_EQ(L"untouched", value);
  EXPECT_TRUE(info->GetStringValue(L"ProductName", &value));
  EXPECT_EQ(L"Brelto", value);
}

// Strings stored only under code page 1252 while the translation names Unicode (1200) are
// still found by the fallback attempts.
TEST(FileVersionInfoTest, FallsBackToCodePage1252) {
  VersionResourceBuilder builder;
  builder.SetTranslation(0x0409, 1200);
  builder.AddStringTable(0x0409, 1252, {{L"ProductVersion", L"1.2.3.4"}});
  VersionedFile file;
  ASSERT_TRUE(file.WriteResource(builder.Build()));
  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfoForFile(file.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(L"1.2.3.4", info->ProductVersion());
}

TEST(FileVersionInfoTest, FallsBackToTheUserLanguage) {
  const WORD user_language = ::GetUserDefaultLangID();
  const WORD other_language = user_language == 0x0407 ? 0x040C : 0x0407;
  VersionResourceBuilder builder;
  builder.SetTranslation(other_language, 0x04B0);
  builder.AddStringTable(user_language, 0x04B0, {{L"FileDescription", L"user language"}});
  VersionedFile file;
  ASSERT_TRUE(file.WriteResource(builder.Build()));
  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfoForFile(file.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(L"user language", info->FileDescription());
}

TEST(FileVersionInfoTest, NoInfoWithoutResourceOrTranslation) {
  VersionedFile without_resource;
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(without_resource.path()));

  VersionResourceBuilder builder;
  builder.AddStringTable(0x0409, 0x04B0, {{L"ProductName", L"Brelto"}});
  VersionedFile without_translation;
  ASSERT_TRUE(without_translation.WriteResource(builder.Build()));
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(without_translation.path()));

  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(
      FilePath(L"C:\\no\\such\\file.dll")));
}

}  // namespace
}  // namespace base
