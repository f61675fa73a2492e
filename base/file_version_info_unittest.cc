#include "base/file_version_info.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "testing/host_fifos_and_links.h"
#include "testing/scoped_temp_dir.h"
#include "testing/versioned_file.h"

namespace base {
namespace {

using testing_support::VersionResourceBuilder;

// A temporary copy of the unversioned PE into which a test writes the resource it needs.
class VersionedFile {
 public:
  VersionedFile() {
    wchar_t temp_dir[MAX_PATH] = {}, temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp_dir);
    ::GetTempFileNameW(temp_dir, L"fvi", 0, temp);
    path_ = FilePath(temp);
    EXPECT_TRUE(testing_support::CopyUnversionedPe(path_));
  }
  ~VersionedFile() { ::DeleteFileW(path_.value().c_str()); }

  bool WriteResource(const std::vector<uint8_t>& resource) {
    return testing_support::WriteVersionResource(path_, resource);
  }

  const FilePath& path() const { return path_; }

 private:
  FilePath path_;
};

// The fixed block's binary versions the tests check: file 1.2.3.4, product 120.0.6099.71.
VersionResourceBuilder MakeBuilder() {
  VersionResourceBuilder builder;
  builder.SetFixedVersions(MAKELONG(2, 1), MAKELONG(4, 3), MAKELONG(0, 120), MAKELONG(71, 6099));
  return builder;
}

TEST(FileVersionInfoTest, ReadsEntriesOfTheTranslation) {
  VersionResourceBuilder builder = MakeBuilder();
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
  VersionResourceBuilder builder = MakeBuilder();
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
  VersionResourceBuilder builder = MakeBuilder();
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
  VersionResourceBuilder builder = MakeBuilder();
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

  VersionResourceBuilder builder = MakeBuilder();
  builder.AddStringTable(0x0409, 0x04B0, {{L"ProductName", L"Brelto"}});
  VersionedFile without_translation;
  ASSERT_TRUE(without_translation.WriteResource(builder.Build()));
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(without_translation.path()));

  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(FilePath(L"C:\\no\\such\\file.dll")));
}

// The offset of the block whose key is `key` in a version resource.
size_t BlockOffset(const std::vector<uint8_t>& resource, const std::wstring& key) {
  const std::wstring key_z = key + L'\0';
  const auto* key_bytes = reinterpret_cast<const uint8_t*>(key_z.data());
  const auto found = std::search(resource.begin(), resource.end(), key_bytes,
                                 key_bytes + key_z.size() * sizeof(wchar_t));
  EXPECT_NE(resource.end(), found);
  return static_cast<size_t>(found - resource.begin()) - 6;
}

void SetValueLength(std::vector<uint8_t>& resource, size_t block, uint16_t length) {
  std::memcpy(resource.data() + block + 2, &length, 2);
}

VersionResourceBuilder MakeFileVersionBuilder() {
  VersionResourceBuilder builder = MakeBuilder();
  builder.SetTranslation(0x0409, 0x04B0);
  builder.AddStringTable(0x0409, 0x04B0, {{L"FileVersion", L"1.0.0.0"}});
  return builder;
}

// A version resource comes from a file anybody may have written: a string whose declared
// length runs far past the resource is read only as far as the resource goes.
TEST(FileVersionInfoTest, StringLongerThanTheResourceIsCut) {
  std::vector<uint8_t> resource = MakeFileVersionBuilder().Build();
  SetValueLength(resource, BlockOffset(resource, L"FileVersion"), 0x7FFF);
  VersionedFile file;
  ASSERT_TRUE(file.WriteResource(resource));
  std::unique_ptr<FileVersionInfo> info =
      FileVersionInfo::CreateFileVersionInfoForFile(file.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(L"1.0.0.0", info->FileVersion());
}

// A root without its fixed block, or a translation shorter than one entry, gives no info
// instead of reading what is not there.
TEST(FileVersionInfoTest, MissingFixedBlockOrTranslationGivesNoInfo) {
  std::vector<uint8_t> no_fixed = MakeFileVersionBuilder().Build();
  SetValueLength(no_fixed, 0, 0);
  VersionedFile no_fixed_file;
  ASSERT_TRUE(no_fixed_file.WriteResource(no_fixed));
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(no_fixed_file.path()));

  std::vector<uint8_t> short_translation = MakeFileVersionBuilder().Build();
  SetValueLength(short_translation, BlockOffset(short_translation, L"Translation"), 2);
  VersionedFile short_translation_file;
  ASSERT_TRUE(short_translation_file.WriteResource(short_translation));
  EXPECT_FALSE(FileVersionInfo::CreateFileVersionInfoForFile(short_translation_file.path()));
}

// The size a file's resource table declares for its version resource is the file writer's
// choice: one beyond the file, or beyond what any version resource takes, gives no info and
// allocates nothing for it (0x7FFFFFF0 ended the process with the allocator's out-of-memory
// code). The declared size of a sound resource still reads.
TEST(FileVersionInfoTest, DeclaredSizeBeyondTheFileGivesNoInfo) {
  const std::vector<uint8_t> resource = MakeFileVersionBuilder().Build();
  struct Case {
    DWORD declared_size;
    bool info;
  } cases[] = {
      {static_cast<DWORD>(resource.size()), true},
      {0x7FFFFFF0, false},
      {0xFFFFFFF0, false},
      {0x01000000, false},  // beyond this small file
      {kMaxVersionInfoSize, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared_size);
    VersionedFile file;
    ASSERT_TRUE(file.WriteResource(resource));
    ASSERT_TRUE(testing_support::SetDeclaredVersionResourceSize(file.path(), c.declared_size));
    std::unique_ptr<FileVersionInfo> info =
        FileVersionInfo::CreateFileVersionInfoForFile(file.path());
    EXPECT_EQ(c.info, info != nullptr);
    if (info) {
      EXPECT_EQ(L"1.0.0.0", info->FileVersion());
    }
  }
}

TEST(FileVersionInfoTest, SizeWithinFileTable) {
  VersionedFile file;
  EXPECT_TRUE(IsVersionInfoSizeWithinFile(file.path(), 1024));
  EXPECT_FALSE(IsVersionInfoSizeWithinFile(file.path(), 0));
  EXPECT_FALSE(IsVersionInfoSizeWithinFile(file.path(), kMaxVersionInfoSize + 1));
  EXPECT_FALSE(IsVersionInfoSizeWithinFile(file.path(), 0xFFFFFFE4));
  EXPECT_FALSE(IsVersionInfoSizeWithinFile(FilePath(L"C:\\no\\such\\file.dll"), 1024));
}

// A device, a FIFO or a directory is never handed to the resource loader, which would read
// it (for ever, from a serial port or a FIFO).
TEST(FileVersionInfoTest, DevicesAndDirectoriesGiveNoInfo) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  testing_support::ScopedHostSpecialFiles special(temp.path());
  ASSERT_TRUE(special.MakeFifo(L"fifo.dll"));
  ASSERT_TRUE(special.MakeLink(L"zero.dll", L"/dev/zero"));
  for (const FilePath& path :
       {FilePath(L"COM1"), FilePath(L"COM1:"), FilePath(L"AUX:.dll"), FilePath(L"NUL"),
        FilePath(L"C:\\Windows"), FilePath(L"\\\\.\\COM1"), FilePath(L"Z:\\dev\\zero"),
        temp.path().Append(L"fifo.dll"), temp.path().Append(L"zero.dll")}) {
    bool info = true;
    testing_support::RunWithDeadline("reading the version of " + path.AsUTF8Unsafe(), [&] {
      info = FileVersionInfo::CreateFileVersionInfoForFile(path) != nullptr;
    });
    EXPECT_FALSE(info) << path.value();
  }
}

}  // namespace
}  // namespace base
