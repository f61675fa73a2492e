/*
 * Checks PEImageReader against three independent sources and against hand-built images. A child
 * process with the test library loaded is read from outside, and its results are compared with
 * PeFileParse, a parse of the same file on disk, and with the system's version API. Synthetic
 * images laid out in this process's memory cover damaged headers, oversized records, capped walks,
 * section-table limits and the number of reads that reach the process. Smaller tests cover the
 * 32-bit layouts, resource language candidates, ProcessSubrangeReader range checks and the setup
 * executable's record on disk.
 */
#include "crash/snapshot/win/pe_image_reader.h"

#include <windows.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/strings/utf_string_conversions.h"
#include "crash/snapshot/snagwell_info_reader.h"
#include "crash/snapshot/win/pe_image_resource_reader.h"
#include "crash/test/probe_child.h"
#include "crash/util/process/process_memory_range.h"
#include "crash/util/process/process_memory_win.h"
#include "crash/util/win/process_info.h"
#include "testing/scoped_log_capture.h"

namespace snagwell {
namespace {

// Resolves `name` in the directory of the running test executable; GetModuleFileNameW with a null
// module gives that executable's own path.
base::FilePath BesideTests(const wchar_t* name) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return base::FilePath(self).DirName().Append(name);
}

// An independent reading of a PE file on disk: headers, the CodeView record and the fixed
// version record, located through the section table (file offsets, not memory).
class PeFileParse {
 public:
  // Reads the whole file into memory; a missing file leaves bytes_ empty, so every later At()
  // yields a zero value.
  explicit PeFileParse(const base::FilePath& path) {
    std::ifstream file(base::WideToUTF8(path.value()), std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // Copies a T from `offset` when it fits inside the file and otherwise returns a
  // value-initialized T, so a short or malformed file reads as zeros instead of running past the
  // buffer.
  template <class T>
  T At(size_t offset) const {
    T value{};
    if (offset + sizeof(T) <= bytes_.size())
      memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }

  // Offset 60 of the DOS header holds e_lfanew, the file offset of the NT headers.
  size_t NtHeaders() const { return At<uint32_t>(60); }
  // Maps an RVA to a file offset by finding the section whose virtual range holds it and adding
  // the distance into that section to its PointerToRawData. An RVA in no section gives 0.
  size_t FileOffset(uint32_t rva) const {
    const size_t nt = NtHeaders();
    // NumberOfSections sits 6 bytes into the NT headers, after the 4-byte signature and the 2-byte
    // machine field.
    const uint16_t sections = At<uint16_t>(nt + 6);
    const uint16_t optional_size = At<uint16_t>(nt + 20);
    for (uint16_t i = 0; i < sections; ++i) {
      // The section table starts after the 4-byte signature, the 20-byte file header and the
      // optional header; each section header takes 40 bytes.
      const size_t header = nt + 24 + optional_size + 40 * i;
      const uint32_t virtual_size = At<uint32_t>(header + 8);
      const uint32_t virtual_address = At<uint32_t>(header + 12);
      // Offset 20 of a section header is PointerToRawData, where the section's bytes begin in the
      // file.
      const uint32_t raw = At<uint32_t>(header + 20);
      if (rva >= virtual_address && rva < virtual_address + virtual_size)
        return raw + (rva - virtual_address);
    }
    return 0;
  }
  // The offset of the section header named `name` in the file, or 0.
  size_t SectionHeader(const char* name) const {
    const size_t nt = NtHeaders();
    const uint16_t sections = At<uint16_t>(nt + 6);
    const uint16_t optional_size = At<uint16_t>(nt + 20);
    for (uint16_t i = 0; i < sections; ++i) {
      const size_t header = nt + 24 + optional_size + 40 * i;
      // The 8-byte name field need not be NUL-terminated, so strncmp over 8 matches the reader's
      // own comparison.
      if (header + 8 <= bytes_.size() &&
          strncmp(reinterpret_cast<const char*>(&bytes_[header]), name, 8) == 0) {
        return header;
      }
    }
    return 0;
  }
  uint32_t DataDirectory(int index, uint32_t* size) const {
    // In the PE32+ optional header the data directory begins at byte 112, and each entry is an
    // 8-byte RVA and size pair.
    const size_t entry = NtHeaders() + 24 + 112 + 8 * index;  // PE32+.
    *size = At<uint32_t>(entry + 4);
    return At<uint32_t>(entry);
  }

  // Walks debug directory entry 6 in 28-byte entries, takes the first CODEVIEW entry whose record
  // starts with the expected signature dword, and reads the GUID at +4, the age at +20 and the
  // NUL-terminated name at +24.
  bool CodeView(GUID* guid, uint32_t* age, std::string* name) const {
    uint32_t size = 0;
    const uint32_t directory = DataDirectory(6, &size);
    // A zero directory RVA means there is no debug directory, and the loop body never runs.
    for (uint32_t k = 0; directory && k < size / 28; ++k) {
      const size_t entry = FileOffset(directory) + 28 * k;
      if (At<uint32_t>(entry + 12) != 2)
        continue;
      // PointerToRawData is already a file offset, so unlike the directory's RVA it needs no
      // FileOffset mapping.
      const size_t data = At<uint32_t>(entry + 24);  // PointerToRawData.
      if (At<uint32_t>(data) != 0x53445352)
        continue;
      *guid = At<GUID>(data + 4);
      *age = At<uint32_t>(data + 20);
      *name = std::string(reinterpret_cast<const char*>(bytes_.data() + data + 24));
      return true;
    }
    return false;
  }

  // Walks the resource tree from entry 2 (resources) by ID: type 16, then name 1, then whatever
  // language entry comes first. It returns the VS_FIXEDFILEINFO that sits 40 bytes into the
  // version block.
  bool FixedFileInfo(VS_FIXEDFILEINFO* info) const {
    uint32_t size = 0;
    const uint32_t rva = DataDirectory(2, &size);
    if (!rva)
      return false;
    const size_t root = FileOffset(rva);
    // Type 16, then name 1, then the first language; all ID entries.
    size_t directory = root;
    const uint32_t wanted[] = {16, 1};
    for (uint32_t id : wanted) {
      // Named entries come before ID entries in each directory, so an ID entry's index is offset
      // by the named count.
      const uint16_t named = At<uint16_t>(directory + 12);
      const uint16_t ids = At<uint16_t>(directory + 14);
      bool found = false;
      for (uint16_t i = 0; i < ids; ++i) {
        const size_t entry = directory + 16 + 8 * (named + i);
        if (At<uint32_t>(entry) == id) {
          // The high bit of OffsetToData marks a subdirectory; the remaining bits are an offset
          // from the resource root, not an RVA.
          directory = root + (At<uint32_t>(entry + 4) & 0x7fffffff);
          found = true;
          break;
        }
      }
      if (!found)
        return false;
    }
    // The first entry at the language level points, relative to the root, at a data entry whose
    // first dword is the RVA of the version block.
    const size_t data_entry = root + At<uint32_t>(directory + 16 + 4);
    const size_t version = FileOffset(At<uint32_t>(data_entry));
    *info = At<VS_FIXEDFILEINFO>(version + 40);
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A child with the test module loaded, read from outside.
class PEImageReaderChildTest : public testing::Test {
 protected:
  // Starts the child with the test library's path as a quoted --load argument. It takes the first
  // module as the executable and finds the library by a case-insensitive path compare. A zero
  // dll_base afterwards means the library was not among the child's modules.
  void SetUp() override {
    module_path_ = BesideTests(L"crash_test_module.dll");
    ASSERT_TRUE(child_.Start({L"\"--load=" + module_path_.value() + L"\""}));
    ASSERT_TRUE(memory_.Initialize(child_.process()));
    std::vector<ProcessInfo::Module> modules;
    memory_.process_info().Modules(&modules);
    ASSERT_FALSE(modules.empty());
    executable_ = modules.front();
    for (const ProcessInfo::Module& module : modules) {
      if (_wcsicmp(module.name.c_str(), module_path_.value().c_str()) == 0)
        test_module_ = module;
    }
    ASSERT_NE(0u, test_module_.dll_base);
  }

  // Passes is_64_bit as true for every module, so these tests expect a 64-bit child.
  bool OpenImage(const ProcessInfo::Module& module, PEImageReader* image) {
    return image->Initialize(&memory_, true, module.dll_base, module.size,
                             base::WideToUTF8(module.name));
  }

  base::FilePath module_path_;
  testing_support::InspectedChild child_;
  ProcessMemoryWin memory_;
  ProcessInfo::Module executable_;
  ProcessInfo::Module test_module_;
};

// The PDB name, age and GUID read from the running child must match the file's own CodeView record
// byte for byte.
TEST_F(PEImageReaderChildTest, CodeViewRecordAgreesWithTheFile) {
  PEImageReader image;
  ASSERT_TRUE(OpenImage(test_module_, &image));
  GUID uuid;
  uint32_t age = 0;
  std::string pdb;
  ASSERT_TRUE(image.DebugDirectoryInformation(&uuid, &age, &pdb));

  GUID file_uuid;
  uint32_t file_age = 0;
  std::string file_pdb;
  ASSERT_TRUE(PeFileParse(module_path_).CodeView(&file_uuid, &file_age, &file_pdb));
  EXPECT_EQ(0, memcmp(&file_uuid, &uuid, sizeof(uuid)));
  EXPECT_EQ(file_age, age);
  EXPECT_EQ(file_pdb, pdb);
  EXPECT_EQ("crash_test_module.pdb", pdb);
}

// Compares three readings of the same version resource: the reader's, the on-disk parse's and the
// one the system API gives. Only the reader's file flags are reduced to the mask.
TEST_F(PEImageReaderChildTest, VersionResourceAgreesWithTheFileAndTheSystem) {
  PEImageReader image;
  ASSERT_TRUE(OpenImage(test_module_, &image));
  VS_FIXEDFILEINFO info;
  ASSERT_TRUE(image.VSFixedFileInfo(&info));
  EXPECT_EQ(MAKELONG(6, 5), info.dwFileVersionMS);
  EXPECT_EQ(MAKELONG(8, 7), info.dwFileVersionLS);
  EXPECT_EQ(MAKELONG(6, 7), info.dwProductVersionMS);
  EXPECT_EQ(0x21u, info.dwFileFlags);  // 0x61 reduced to the mask 0x3F.

  VS_FIXEDFILEINFO from_file;
  ASSERT_TRUE(PeFileParse(module_path_).FixedFileInfo(&from_file));
  EXPECT_EQ(from_file.dwFileVersionMS, info.dwFileVersionMS);
  EXPECT_EQ(from_file.dwFileVersionLS, info.dwFileVersionLS);
  EXPECT_EQ(from_file.dwProductVersionLS, info.dwProductVersionLS);
  EXPECT_EQ(0x61u, from_file.dwFileFlags);

  const std::wstring& path = module_path_.value();
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
  VS_FIXEDFILEINFO* system = nullptr;
  UINT length = 0;
  // The root path "\\" asks VerQueryValueW for the fixed-size VS_FIXEDFILEINFO block.
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&system), &length));
  EXPECT_EQ(system->dwFileVersionMS, info.dwFileVersionMS);
  EXPECT_EQ(system->dwFileVersionLS, info.dwFileVersionLS);
  EXPECT_EQ(system->dwProductVersionMS, info.dwProductVersionMS);
  EXPECT_EQ(system->dwFileType, info.dwFileType);
}

// The executable has no version resource but does carry the library-info section and record, and
// the test library carries neither.
TEST_F(PEImageReaderChildTest, ExecutableHasNoVersionButItsLibraryInfoRecord) {
  PEImageReader image;
  ASSERT_TRUE(OpenImage(executable_, &image));
  VS_FIXEDFILEINFO info;
  EXPECT_FALSE(image.VSFixedFileInfo(&info));

  IMAGE_SECTION_HEADER section;
  ASSERT_TRUE(image.GetSectionByName<IMAGE_NT_HEADERS64>("SNGWinfo", &section));
  EXPECT_EQ(0, memcmp(section.Name, "SNGWinfo", 8));
  EXPECT_TRUE(section.Characteristics & IMAGE_SCN_MEM_WRITE);
  uint64_t address = 0;
  uint64_t size = 0;
  ASSERT_TRUE(image.GetSnagwellInfoSection(&address, &size));
  // 56 is both the section's reported size and the 64-bit record's size, the smaller of the two
  // values the reader compares.
  EXPECT_EQ(56u, size);

  SnagwellInfo64 record;
  ASSERT_TRUE(image.GetSnagwellInfo64(&record));
  EXPECT_EQ(56u, record.size);
  EXPECT_NE(0u, record.annotations_list);
  EXPECT_NE(0u, record.simple_annotations);

  // The reader, bounded to the section, sees the same record.
  ProcessMemoryRange range;
  // A range limited to exactly the section shows that SnagwellInfoReader needs no bytes beyond the
  // record.
  ASSERT_TRUE(range.Initialize(&memory_, true));
  ASSERT_TRUE(range.RestrictRange(address, size));
  SnagwellInfoReader reader;
  ASSERT_TRUE(reader.Initialize(&range, address));
  EXPECT_EQ(record.annotations_list, reader.AnnotationsListAddress());
  EXPECT_EQ(record.simple_annotations, reader.SimpleAnnotationsAddress());
  EXPECT_EQ(TriState::kUnset, reader.CaptureOnCrash());

  // The test module links no crash library: it has no record.
  PEImageReader library;
  ASSERT_TRUE(OpenImage(test_module_, &library));
  testing_support::ScopedLogCapture log;
  EXPECT_FALSE(library.GetSnagwellInfo64(&record));
  // A missing record must fail without logging anything, unlike a malformed one.
  EXPECT_TRUE(log.captured().empty());
}

// Walks the child's annotation list as a handler does: bounded record reads, bounded names
// and values, and a cap on the walk.
std::map<std::string, std::string> ReadAnnotations(const ProcessMemoryRange& memory,
                                                   uint64_t list_address) {
  std::map<std::string, std::string> found;
  uint64_t list[9];  // tail_pointer, head (4 words), tail (4 words).
  // A list header that cannot be read yields an empty map and no walk.
  if (!memory.Read(list_address, sizeof(list), list))
    return found;
  const uint64_t tail = list[0];
  uint64_t node = list[1];  // head.link
  // The walk ends at a null link, at the tail sentinel, or after 1000 nodes, so a cyclic or
  // damaged list still ends.
  for (int walked = 0; node && node != tail && walked < 1000; ++walked) {
    struct {
      uint64_t link, name, value;
      uint32_t size;
      uint16_t type, reserved;
    } record;
    if (!memory.Read(node, sizeof(record), &record))
      break;
    std::string name;
    // Names are read up to 256 bytes and values are capped at 1024 bytes, whatever size the record
    // claims.
    memory.ReadCStringSizeLimited(record.name, 256, &name);
    std::string value(record.size < 1024 ? record.size : 1024, '\0');
    if (!value.empty())
      memory.Read(record.value, value.size(), value.data());
    // A zero-size value is recorded as "<empty>" so a cleared key can be told apart from a missing
    // one.
    found[name] = record.size ? value : "<empty>";
    node = record.link;
  }
  return found;
}

// Follows the record's annotation list and simple-annotation dictionary in the child, as a crash
// handler would, and checks keys the child is known to set.
TEST_F(PEImageReaderChildTest, CrashKeysAreReadableFromOutside) {
  PEImageReader image;
  ASSERT_TRUE(OpenImage(executable_, &image));
  SnagwellInfo64 record;
  ASSERT_TRUE(image.GetSnagwellInfo64(&record));
  ProcessMemoryRange memory;
  ASSERT_TRUE(memory.Initialize(&memory_, true));

  const std::map<std::string, std::string> annotations =
      ReadAnnotations(memory, record.annotations_list);
  // The key's value is compared as exactly 32 bytes of the child's constant.
  EXPECT_EQ(std::string(testing_support::kInspectedChildKeyValue, 32),
            annotations.at("inspected-key"));
  EXPECT_EQ("<empty>", annotations.at("inspected-cleared"));
  // The child's arguments: its switch, four protocol switches and the loaded library.
  EXPECT_EQ("6", annotations.at("num-switches"));
  EXPECT_EQ("--snagwell-test-child", annotations.at("switch-1"));
  // The last argument names the loaded library; a switch key keeps at most 64 bytes of it,
  // however long the checkout's path is.
  const std::string load_argument = "--load=" + base::WideToUTF8(module_path_.value());
  EXPECT_EQ(load_argument.substr(0, 64), annotations.at("switch-6"));

  std::vector<char> dictionary(32768);
  ASSERT_TRUE(memory.Read(record.simple_annotations, dictionary.size(), dictionary.data()));
  // The dictionary's first entry keeps its key at offset 0 and its value at offset 256.
  EXPECT_STREQ("ptype", dictionary.data());
  EXPECT_STREQ("inspected-child", dictionary.data() + 256);
}

// Images laid out in this process's memory (offsets are virtual addresses), for the damaged
// and unusual cases.
class SyntheticImageTest : public testing::Test {
 protected:
  // The image covers 0x4000 bytes, with the debug data at 0x1000 and the resources at 0x2000.
  static constexpr size_t kSize = 0x4000;
  static constexpr size_t kNt = 0x80;
  // SizeOfOptionalHeader is set to the full 64-bit optional header, so the section table follows
  // the NT headers directly, at 0x80 + 264 = 0x188.
  static constexpr size_t kSections = kNt + sizeof(IMAGE_NT_HEADERS64);
  static constexpr size_t kDebug = 0x1000;
  static constexpr size_t kResources = 0x2000;

  // Builds the smallest image the reader accepts: a DOS header pointing at 64-bit NT headers with
  // the right signature, optional-header magic and 16 data-directory entries. Everything else is
  // zero, and it is read through this process's own memory.
  void SetUp() override {
    image_.assign(kSize, 0);
    auto* dos = At<IMAGE_DOS_HEADER>(0);
    dos->e_magic = IMAGE_DOS_SIGNATURE;
    dos->e_lfanew = kNt;
    auto* nt = At<IMAGE_NT_HEADERS64>(kNt);
    nt->Signature = IMAGE_NT_SIGNATURE;
    nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    nt->OptionalHeader.NumberOfRvaAndSizes = 16;
    ASSERT_TRUE(memory_.Initialize(::GetCurrentProcess()));
  }

  template <class T>
  T* At(size_t offset) {
    return reinterpret_cast<T*>(image_.data() + offset);
  }
  IMAGE_NT_HEADERS64* Nt() { return At<IMAGE_NT_HEADERS64>(kNt); }
  // The buffer is laid out as if mapped, so its address is the module base and offsets into it are
  // RVAs.
  uint64_t Base() { return reinterpret_cast<uintptr_t>(image_.data()); }

  bool Open(PEImageReader* image) {
    return image->Initialize(&memory_, true, Base(), kSize, "synthetic.dll");
  }

  // A debug directory of `entries` entries, each pointing at its record at 0x1200 + 0x200 k.
  void AddDebugEntries(const std::vector<std::pair<uint32_t, std::string>>& entries) {
    // The debug directory's size is 28 bytes per entry; for two entries, 28 × 2 = 56, as the later
    // test checks.
    Nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG] = {
        kDebug, static_cast<DWORD>(28 * entries.size())};
    for (size_t k = 0; k < entries.size(); ++k) {
      auto* entry = At<IMAGE_DEBUG_DIRECTORY>(kDebug + 28 * k);
      entry->Type = entries[k].first;
      entry->AddressOfRawData = static_cast<DWORD>(0x1200 + 0x200 * k);
      entry->SizeOfData = static_cast<DWORD>(entries[k].second.size());
      memcpy(image_.data() + entry->AddressOfRawData, entries[k].second.data(),
             entries[k].second.size());
    }
  }

  // Builds a PDB 7.0 record: the "RSDS" tag, 16 GUID bytes all equal to `guid_byte`, a 4-byte age
  // in host order, then the name and, unless told otherwise, its NUL.
  static std::string Rsds(uint8_t guid_byte, uint32_t age, const std::string& name,
                          bool terminate = true) {
    std::string record = "RSDS" + std::string(16, static_cast<char>(guid_byte));
    record.append(reinterpret_cast<const char*>(&age), 4);
    record += name;
    if (terminate)
      record.push_back('\0');
    return record;
  }

  std::vector<uint8_t> image_;
  ProcessMemoryWin memory_;
};

// A MISC entry is skipped silently and an NB10 CodeView record is skipped with a warning, so only
// the third entry's record is returned. A GUID of 0xab bytes gives Data1 0xabababab.
TEST_F(SyntheticImageTest, CodeViewSkipsOtherEntriesAndOldRecords) {
  AddDebugEntries({{IMAGE_DEBUG_TYPE_MISC, "not codeview"},
                   {IMAGE_DEBUG_TYPE_CODEVIEW, "NB10" + std::string(24, '\1')},
                   {IMAGE_DEBUG_TYPE_CODEVIEW, Rsds(0xab, 3, "second.pdb")}});
  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  testing_support::ScopedLogCapture log;
  GUID uuid;
  uint32_t age = 0;
  std::string pdb;
  ASSERT_TRUE(image.DebugDirectoryInformation(&uuid, &age, &pdb));
  EXPECT_EQ(3u, age);
  EXPECT_EQ("second.pdb", pdb);
  EXPECT_EQ(0xababababu, uuid.Data1);
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "non-7.0 CodeView debug record in"));
}

// Checks that the directory's entry count comes from its byte size, 56 / 28 = 2, and that the walk
// goes on to the second entry.
TEST_F(SyntheticImageTest, DebugDirectoryOfTwoEntriesYieldsTheSecondsRecord) {
  AddDebugEntries({{IMAGE_DEBUG_TYPE_FPO, "x"}, {IMAGE_DEBUG_TYPE_CODEVIEW, Rsds(1, 9, "b.pdb")}});
  EXPECT_EQ(56u, Nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].Size);
  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  GUID uuid;
  uint32_t age = 0;
  std::string pdb;
  ASSERT_TRUE(image.DebugDirectoryInformation(&uuid, &age, &pdb));
  EXPECT_EQ("b.pdb", pdb);
  EXPECT_EQ(9u, age);
}

// The first record is 4 + 16 + 4 + 12 = 36 bytes long with no NUL, and SizeOfData is set to those
// 36 bytes. The reader's name stops there and it logs a warning.
TEST_F(SyntheticImageTest, PdbNamesAreBoundedByTheRecordAndACap) {
  // No NUL inside the record: the name stops at the record's end.
  AddDebugEntries({{IMAGE_DEBUG_TYPE_CODEVIEW, Rsds(2, 1, "unterminated", false)}});
  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  testing_support::ScopedLogCapture log;
  GUID uuid;
  uint32_t age = 0;
  std::string pdb;
  ASSERT_TRUE(image.DebugDirectoryInformation(&uuid, &age, &pdb));
  EXPECT_EQ("unterminated", pdb);
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "unterminated PDB name in synthetic.dll"));

  // A record claiming more than the image holds is read only up to the cap, and the read
  // stays inside the image.
  image_.assign(image_.size(), 0);
  // Clearing the image and rerunning SetUp gives fresh headers with no debug directory before the
  // oversized one is added.
  SetUp();
  auto* entry = At<IMAGE_DEBUG_DIRECTORY>(kDebug);
  Nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG] = {kDebug, 28};
  entry->Type = IMAGE_DEBUG_TYPE_CODEVIEW;
  // The 24-byte header ends at 0x3000, and from there to the image's end at 0x4000 every byte is
  // 'n'. The name has no terminator before the end, so the read would have to leave the image and
  // fails.
  entry->AddressOfRawData = 0x3000 - 24;
  entry->SizeOfData = 0x7fffffff;
  memcpy(image_.data() + entry->AddressOfRawData, Rsds(4, 1, "").data(), 24);
  memset(image_.data() + 0x3000, 'n', kSize - 0x3000);
  PEImageReader huge;
  ASSERT_TRUE(Open(&huge));
  EXPECT_FALSE(huge.DebugDirectoryInformation(&uuid, &age, &pdb));  // Would pass the end.
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "attempt to read outside of synthetic.dll"));

  // The same reader is reused, which works because the debug entry is read again on each call. The
  // record now starts at 0x101c with 'n' bytes running well past 4096, so the name is cut at
  // kMaxPdbNameLength and the call succeeds.
  entry->AddressOfRawData = 0x1000 + 28;
  entry->SizeOfData = 0x2fff;
  memcpy(image_.data() + entry->AddressOfRawData, Rsds(4, 1, "").data(), 24);
  memset(image_.data() + entry->AddressOfRawData + 24, 'n', 0x2000);
  ASSERT_TRUE(huge.DebugDirectoryInformation(&uuid, &age, &pdb));
  EXPECT_EQ(PEImageReader::kMaxPdbNameLength, pdb.size());
}

// The same reader is probed three times; each attempt fails, so no headers are kept and each
// change is read anew. The checks run from the outermost damage inward: out-of-range NT headers,
// then a bad NT signature, then a bad DOS magic.
TEST_F(SyntheticImageTest, DamagedHeadersFailWithAWarning) {
  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  IMAGE_NT_HEADERS64 headers;
  testing_support::ScopedLogCapture log;

  // At kSize - 8 the NT headers would need far more than the 8 bytes left before the image's end.
  At<IMAGE_DOS_HEADER>(0)->e_lfanew = kSize - 8;  // Headers would pass the image's end.
  EXPECT_FALSE(image.ReadNtHeaders(&headers, nullptr));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "could not read nt headers from synthetic.dll"));

  At<IMAGE_DOS_HEADER>(0)->e_lfanew = kNt;
  Nt()->Signature = 0x1234;
  EXPECT_FALSE(image.ReadNtHeaders(&headers, nullptr));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "invalid signature in nt headers of"));

  At<IMAGE_DOS_HEADER>(0)->e_magic = 0;
  EXPECT_FALSE(image.ReadNtHeaders(&headers, nullptr));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "invalid e_magic in dos header of"));
}

TEST_F(SyntheticImageTest, SectionNamesAndTheLibraryInfoSection) {
  // Two sections: ".text", all zero except its name, and "SNGWinfo" at 0x3000 with a virtual size
  // of 7.
  Nt()->FileHeader.NumberOfSections = 2;
  auto* text = At<IMAGE_SECTION_HEADER>(kSections);
  memcpy(text->Name, ".text", 5);
  auto* info = At<IMAGE_SECTION_HEADER>(kSections + 40);
  memcpy(info->Name, "SNGWinfo", 8);
  info->VirtualAddress = 0x3000;
  info->Misc.VirtualSize = 7;

  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  testing_support::ScopedLogCapture log;
  IMAGE_SECTION_HEADER found;
  // A nine-character name cannot match an 8-byte name field and is refused with a warning rather
  // than truncated.
  EXPECT_FALSE(image.GetSectionByName<IMAGE_NT_HEADERS64>("SNGWinfo9", &found));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "supplied section name too long SNGWinfo9"));
  ASSERT_TRUE(image.GetSectionByName<IMAGE_NT_HEADERS64>(".text", &found));
  EXPECT_EQ(text->VirtualAddress, found.VirtualAddress);
  EXPECT_FALSE(image.GetSectionByName<IMAGE_NT_HEADERS64>(".data", &found));

  uint64_t address, size;
  // A 7-byte section is too small to be taken as a library-info section and is refused with a
  // warning.
  EXPECT_FALSE(image.GetSnagwellInfoSection(&address, &size));
  EXPECT_TRUE(
      log.Contains(base::LOGGING_WARNING, "small snagwell info section size 7, synthetic.dll"));

  // A record of size 56 in a section of 8 bytes. The reader keeps the section table it read,
  // so a changed table needs a new reader.
  info->Misc.VirtualSize = 8;
  PEImageReader small_section;
  ASSERT_TRUE(Open(&small_section));
  auto* record = At<SnagwellInfo64>(0x3000);
  *record = {kSnagwellInfoSignature, 56, 1};
  SnagwellInfo64 read;
  // The section lookup gives min(8, 56) = 8 bytes, but the record claims 56 bytes, so reading it
  // fails while the section itself is still reported.
  EXPECT_FALSE(small_section.GetSnagwellInfo64(&read));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                           "snagwell info struct size 56 large for section size 8 in"));
  ASSERT_TRUE(small_section.GetSnagwellInfoSection(&address, &size));
  EXPECT_EQ(8u, size);
  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(&memory_, true));
  ASSERT_TRUE(range.RestrictRange(address, size));
  SnagwellInfoReader reader;
  // SnagwellInfoReader confined to those 8 bytes cannot read a 56-byte record either.
  EXPECT_FALSE(reader.Initialize(&range, address));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "read out of range"));

  // A shorter, older record reads with zeros; a wrong signature is named.
  info->Misc.VirtualSize = 56;
  PEImageReader large_section;
  ASSERT_TRUE(Open(&large_section));
  *record = {kSnagwellInfoSignature, 40, 1};
  record->user_data_minidump_stream_head = 0x1111;
  record->annotations_list = 0x2222;
  ASSERT_TRUE(large_section.GetSnagwellInfo64(&read));
  EXPECT_EQ(0u, read.user_data_minidump_stream_head);
  EXPECT_EQ(0u, read.annotations_list);
  // The record is read again on each call, so the changed signature is seen by the same reader.
  record->signature = 0x12345678;
  EXPECT_FALSE(large_section.GetSnagwellInfo64(&read));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                           "unexpected snagwell info signature 0x12345678, version 1 in"));
}

// Counts the reads that reach the process, as a handler pays for each under Wine.
class CountingMemory final : public ProcessMemory {
 public:
  // Forwards every read to `inner` and counts it, so a test can see how many reads reach the
  // process.
  explicit CountingMemory(const ProcessMemory* inner) : inner_(inner) {}
  int64_t ReadUpTo(uint64_t address, size_t size, void* buffer) const override {
    ++reads;
    return inner_->ReadUpTo(address, size, buffer);
  }
  mutable int reads = 0;

 private:
  const ProcessMemory* inner_;
};

// Ten rounds of section and record lookups must not read the headers again, and the section table
// is read in a single read.
TEST_F(SyntheticImageTest, HeadersAndSectionTableAreReadOnceInFewReads) {
  // Sixteen sections, the library-info one last, as a section lookup walks them all.
  constexpr int kCount = 16;
  Nt()->FileHeader.NumberOfSections = kCount;
  for (int i = 0; i < kCount; ++i) {
    auto* section = At<IMAGE_SECTION_HEADER>(kSections + 40 * i);
    // A buffer size of 8 lets snprintf write at most seven characters and a NUL into the 8-byte
    // name.
    snprintf(reinterpret_cast<char*>(section->Name), 8, ".s%d", i);
  }
  auto* info = At<IMAGE_SECTION_HEADER>(kSections + 40 * (kCount - 1));
  memcpy(info->Name, "SNGWinfo", 8);
  info->VirtualAddress = 0x3000;
  info->Misc.VirtualSize = 56;
  *At<SnagwellInfo64>(0x3000) = {kSnagwellInfoSignature, 56, 1};

  CountingMemory counting(&memory_);
  PEImageReader image;
  ASSERT_TRUE(image.Initialize(&counting, true, Base(), kSize, "synthetic.dll"));
  uint64_t address = 0, size = 0;
  SnagwellInfo64 record;
  IMAGE_SECTION_HEADER found;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(image.GetSnagwellInfoSection(&address, &size));
    ASSERT_TRUE(image.GetSnagwellInfo64(&record));
    ASSERT_TRUE(image.GetSectionByName<IMAGE_NT_HEADERS64>(".s3", &found));
    // Each lookup of a name that is not there walks all 16 kept headers, with no further reads.
    EXPECT_FALSE(image.GetSectionByName<IMAGE_NT_HEADERS64>(".none", &found));
  }
  EXPECT_EQ(Base() + 0x3000, address);
  EXPECT_EQ(56u, size);
  EXPECT_EQ(56u, record.size);
  EXPECT_EQ(0, memcmp(".s3", found.Name, 4));
  // The DOS header, the NT headers and the whole section table once each; then one read of
  // the record per GetSnagwellInfo64.
  EXPECT_EQ(3 + 10, counting.reads);
}

// The table starts at 0x188, so 399 whole 40-byte headers fit before 0x4000, far short of the
// 0xffff claimed. The second header is still found, and a walk for a missing name stops with a
// warning where the headers leave the image.
TEST_F(SyntheticImageTest, SectionTableLeavingTheImageIsWalkedUpToItsEnd) {
  // A table that claims more sections than fit before the image's end: the sections inside
  // it are still found, and the walk stops with a warning at the first one outside.
  Nt()->FileHeader.NumberOfSections = 0xffff;
  auto* info = At<IMAGE_SECTION_HEADER>(kSections + 40);
  memcpy(info->Name, "SNGWinfo", 8);
  info->VirtualAddress = 0x3000;
  info->Misc.VirtualSize = 56;
  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  testing_support::ScopedLogCapture log;
  uint64_t address = 0, size = 0;
  ASSERT_TRUE(image.GetSnagwellInfoSection(&address, &size));
  EXPECT_EQ(Base() + 0x3000, address);
  IMAGE_SECTION_HEADER found;
  EXPECT_FALSE(image.GetSectionByName<IMAGE_NT_HEADERS64>(".none", &found));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "could not read section"));
}

TEST_F(SyntheticImageTest, VersionInfoMustBeWellFormed) {
  // Resources: type 16 → name 1 → language 0x409 → data entry → VS_VERSIONINFO at 0x2400.
  Nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {kResources, 0x1000};
  // Writes one resource directory at `offset` with a single ID entry; a target with the high bit
  // set is a subdirectory, and one without it is a data entry.
  auto directory = [&](size_t offset, uint32_t id, uint32_t target) {
    auto* dir = At<IMAGE_RESOURCE_DIRECTORY>(kResources + offset);
    dir->NumberOfIdEntries = 1;
    auto* entry = At<IMAGE_RESOURCE_DIRECTORY_ENTRY>(kResources + offset + 16);
    entry->Name = id;
    entry->OffsetToData = target;
  };
  // The chain runs root, then 0x40, then 0x80, then data entry 0xc0, whose RVA 0x2400 points at
  // the version block.
  directory(0, 16, 0x80000000 | 0x40);
  directory(0x40, 1, 0x80000000 | 0x80);
  directory(0x80, 0x409, 0xc0);
  auto* data = At<IMAGE_RESOURCE_DATA_ENTRY>(kResources + 0xc0);
  data->OffsetToData = 0x2400;
  data->Size = 92;
  uint8_t* version = image_.data() + 0x2400;
  // wLength 92 covers the 40-byte header and padding plus a 52-byte VS_FIXEDFILEINFO, and
  // wValueLength is 52.
  const uint16_t head[3] = {92, 52, 0};
  memcpy(version, head, 6);
  memcpy(version + 6, L"VS_VERSION_INFO", 32);
  auto* fixed = reinterpret_cast<VS_FIXEDFILEINFO*>(version + 40);
  fixed->dwSignature = VS_FFI_SIGNATURE;
  fixed->dwStrucVersion = 0x10000;
  fixed->dwFileVersionMS = 0x00010002;
  fixed->dwFileFlagsMask = 0x3;
  // Flags 0xff reduced by the mask 0x3 give the 0x3 checked below.
  fixed->dwFileFlags = 0xff;

  PEImageReader image;
  ASSERT_TRUE(Open(&image));
  VS_FIXEDFILEINFO info;
  ASSERT_TRUE(image.VSFixedFileInfo(&info));
  EXPECT_EQ(0x00010002u, info.dwFileVersionMS);
  EXPECT_EQ(0x3u, info.dwFileFlags);

  testing_support::ScopedLogCapture log;
  // A value length of 0 means no fixed record, which is reported as an unexpected VS_VERSIONINFO.
  reinterpret_cast<uint16_t*>(version)[1] = 0;  // Value length 0.
  EXPECT_FALSE(image.VSFixedFileInfo(&info));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "unexpected VS_VERSIONINFO in synthetic.dll"));

  // The data entry now claims 91 bytes, one fewer than the block's own wLength of 92.
  data->Size = 91;
  EXPECT_FALSE(image.VSFixedFileInfo(&info));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING,
                           "version info size 91 too small for structure of size 92 in"));

  // A resource section reaching past the image is refused as a sub-range (a new reader: the
  // headers are read once per reader).
  Nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE] = {kResources, 0x3000};
  PEImageReader reaching_past;
  ASSERT_TRUE(Open(&reaching_past));
  EXPECT_FALSE(reaching_past.VSFixedFileInfo(&info));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "outside of  range"));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "for synthetic.dll resources"));
}

// With argument 0 the candidates are: the thread language and its primary language, the user and
// system defaults each followed by its primary when it has a sublanguage, then 0 and 0x409. With a
// nonzero argument only that language, its primary, 0 and 0x409 are listed.
TEST(PEImageResourceReaderTest, LanguageCandidates) {
  const LCID previous = ::GetThreadLocale();
  ASSERT_TRUE(::SetThreadLocale(0x0407));
  const uint16_t user = LANGIDFROMLCID(::GetUserDefaultLCID());
  const uint16_t system = LANGIDFROMLCID(::GetSystemDefaultLCID());
  std::vector<uint16_t> expected = {0x0407, 0x0007, user};
  // A LANGID of 0x400 or more has a nonzero sublanguage, so its primary language (the low 10 bits)
  // is added as well.
  if (user >= 0x400)
    expected.push_back(user & 0x3ff);
  expected.push_back(system);
  if (system >= 0x400)
    expected.push_back(system & 0x3ff);
  expected.push_back(0);
  expected.push_back(0x409);
  EXPECT_EQ(expected, PEImageResourceReader::LanguageCandidates(0));
  ::SetThreadLocale(previous);

  // 0x0c0a & 0x3ff gives the primary 0x000a, and 0x0009 is already a primary language, so nothing
  // is added for it.
  EXPECT_EQ((std::vector<uint16_t>{0x0c0a, 0x000a, 0, 0x409}),
            PEImageResourceReader::LanguageCandidates(0x0c0a));
  EXPECT_EQ((std::vector<uint16_t>{0x0009, 0, 0x409}),
            PEImageResourceReader::LanguageCandidates(0x0009));
}

TEST(ProcessSubrangeReaderTest, RangesAreCheckedInTheProcessWidth) {
  ProcessMemoryWin memory;
  ASSERT_TRUE(memory.Initialize(::GetCurrentProcess()));
  testing_support::ScopedLogCapture log;
  ProcessSubrangeReader reader;
  // In 32 bits the range 0xfffffff0 + 0x10 reaches 2^32 and is refused. The same arguments pass
  // the 64-bit check below.
  EXPECT_FALSE(reader.Initialize(&memory, false, 0xFFFFFFFF0, 0x10, "wide"));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "invalid range 0xfffffff0 + 0x10 (32) for wide"));
  EXPECT_TRUE(reader.Initialize(&memory, true, 0xFFFFFFFF0, 0x10, "wide"));

  ProcessSubrangeReader parent;
  ASSERT_TRUE(parent.Initialize(&memory, true, 0x1000, 0x1000, "module"));
  ProcessSubrangeReader child;
  // The parent covers [0x1000, 0x2000); [0x1800, 0x2000) fits exactly, and a length one byte
  // longer does not.
  EXPECT_TRUE(child.InitializeSubrange(parent, 0x1800, 0x800, "tail"));
  EXPECT_EQ("module tail", child.name());
  EXPECT_FALSE(child.InitializeSubrange(parent, 0x1800, 0x801, "over"));
  char byte;
  // A two-byte read at 0x1fff runs one byte past the parent's end and is refused.
  EXPECT_FALSE(parent.ReadMemory(0x1fff, 2, &byte));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, "attempt to read outside of module range"));
}

// Reads the setup executable from disk: its SNGWinfo section must be initialized, writable and at
// least 56 bytes. Its record, read at the section's file offset, must have the expected signature,
// size 56, version 1 and zero addresses.
TEST(SetupExecutableTest, CarriesItsLibraryInfoRecord) {
  const PeFileParse setup(base::FilePath::FromUTF8Unsafe(BRELTO_SETUP_EXE));
  const size_t section = setup.SectionHeader("SNGWinfo");
  ASSERT_NE(0u, section);
  // Offset 36 of a section header holds Characteristics, offset 8 the virtual size and offset 20
  // the file offset of the raw data.
  const auto characteristics = setup.At<uint32_t>(section + 36);
  EXPECT_TRUE(characteristics & IMAGE_SCN_CNT_INITIALIZED_DATA);
  EXPECT_TRUE(characteristics & IMAGE_SCN_MEM_WRITE);
  EXPECT_GE(setup.At<uint32_t>(section + 8), 56u);  // Virtual size.
  const size_t raw = setup.At<uint32_t>(section + 20);
  const auto record = setup.At<SnagwellInfo64>(raw);
  EXPECT_EQ(kSnagwellInfoSignature, record.signature);
  EXPECT_EQ(56u, record.size);
  EXPECT_EQ(1u, record.version);
  EXPECT_EQ(0u, record.annotations_list);
  EXPECT_EQ(0u, record.simple_annotations);
}

// A 32-bit image and its 40-byte record, placed below 4 GiB so that 32-bit ranges reach it.
TEST(SyntheticImage32Test, ReadsThe32BitLayouts) {
  constexpr size_t kSize = 0x3000;
  uint8_t* image = nullptr;
  // Tries addresses from 0x10000000 upward in steps of 0x1000000 until a reservation succeeds, so
  // that the image lies below 4 GiB where 32-bit range checks accept it.
  for (uintptr_t at = 0x10000000; !image && at < 0xf0000000; at += 0x1000000) {
    image = static_cast<uint8_t*>(::VirtualAlloc(reinterpret_cast<void*>(at), kSize,
                                                 MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  ASSERT_NE(nullptr, image);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(image);
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = 0x80;
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(image + 0x80);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.NumberOfSections = 1;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
  nt->OptionalHeader.NumberOfRvaAndSizes = 16;
  auto* section = reinterpret_cast<IMAGE_SECTION_HEADER*>(image + 0x80 + sizeof(*nt));
  memcpy(section->Name, "SNGWinfo", 8);
  section->VirtualAddress = 0x2000;
  section->Misc.VirtualSize = 0x1000;
  auto* record = reinterpret_cast<SnagwellInfo32*>(image + 0x2000);
  *record = {kSnagwellInfoSignature, 40, 1, 0x800, 0, 2, 0, 1, 0, 0x100, 0x200, 0x300, 0x400};

  ProcessMemoryWin memory;
  ASSERT_TRUE(memory.Initialize(::GetCurrentProcess()));
  const uint64_t base = reinterpret_cast<uintptr_t>(image);
  PEImageReader reader;
  ASSERT_TRUE(reader.Initialize(&memory, false, base, kSize, "image32.dll"));
  uint64_t address = 0;
  uint64_t size = 0;
  // The section's 0x1000 bytes and the record's claimed 40 give min(0x1000, 40) = 40.
  ASSERT_TRUE(reader.GetSnagwellInfoSection(&address, &size));
  EXPECT_EQ(base + 0x2000, address);
  EXPECT_EQ(40u, size);
  SnagwellInfo32 read;
  ASSERT_TRUE(reader.GetSnagwellInfo32(&read));
  EXPECT_EQ(0x400u, read.annotations_list);

  ProcessMemoryRange range;
  ASSERT_TRUE(range.Initialize(&memory, false));
  ASSERT_TRUE(range.RestrictRange(address, size));
  SnagwellInfoReader info;
  // The values set in the 32-bit record come back through SnagwellInfoReader, which is confined to
  // those 40 bytes.
  ASSERT_TRUE(info.Initialize(&range, address));
  EXPECT_EQ(TriState::kDisabled, info.CaptureOnCrash());
  EXPECT_EQ(TriState::kEnabled, info.GatherIndirectMemory());
  EXPECT_EQ(0x800u, info.IndirectMemoryCap());
  EXPECT_EQ(0x100u, info.ExtraMemoryRangesAddress());
  EXPECT_EQ(0x200u, info.SimpleAnnotationsAddress());
  EXPECT_EQ(0x300u, info.UserDataMinidumpStreamHeadAddress());
  EXPECT_EQ(0x400u, info.AnnotationsListAddress());
  ::VirtualFree(image, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace snagwell
