/*
 * Tests PeImage against the running executable and against FakeImage, a zeroed 4 KB buffer laid
 * out as a loaded image. The NT headers sit at 0x80, the debug directory at 0x400 and records from
 * 0x600. Each case bends one field or record, so every check in GetDebugId fails on its own.
 * TrappingImage counts address translations to show that GetDebugId gives up before it reads the
 * debug directory.
 */
#include "base/win/pe_image.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Builds the smallest loaded-layout image that has NT headers, a debug directory and
// optional CodeView records, so each field the reader checks can be bent on its own.
class FakeImage {
 public:
  static constexpr uint32_t kNtOffset = 0x80;
  static constexpr uint32_t kDebugDirRva = 0x400;
  static constexpr uint32_t kRecordsRva = 0x600;

  // All fields not set below stay zero, including every data directory until AddEntry fills the
  // debug one.
  FakeImage() : bytes_(0x1000, 0) {
    int32_t lfanew = kNtOffset;
    std::memcpy(bytes_.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), &lfanew, sizeof(lfanew));
    nt()->Signature = IMAGE_NT_SIGNATURE;
    // The full 64-bit optional header size, 240, lies above the 168-byte minimum the reader needs.
    nt()->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
    nt()->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    // All 16 directories are declared, so index 6 is present unless a case lowers this count.
    nt()->OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    nt()->OptionalHeader.SizeOfImage = 0x1000;
  }

  IMAGE_NT_HEADERS64* nt() {
    return reinterpret_cast<IMAGE_NT_HEADERS64*>(bytes_.data() + kNtOffset);
  }

  // Adds a debug directory entry of `type` whose data is `record` (placed after the
  // previous records) and grows the debug data directory to cover it.
  void AddEntry(DWORD type, const std::vector<uint8_t>& record) {
    IMAGE_DEBUG_DIRECTORY entry = {};
    entry.Type = type;
    entry.SizeOfData = static_cast<DWORD>(record.size());
    // An empty record gets rva 0, which the reader translates to null and skips.
    entry.AddressOfRawData = record.empty() ? 0 : kRecordsRva + next_record_;
    // Records are packed back to back from 0x600, so each record's address is 0x600 plus the sizes
    // of the ones before it.
    std::memcpy(bytes_.data() + kRecordsRva + next_record_, record.data(), record.size());
    next_record_ += static_cast<uint32_t>(record.size());
    // Entry i is written at 0x400 + 28 * i.
    std::memcpy(bytes_.data() + kDebugDirRva + entries_ * sizeof(entry), &entry, sizeof(entry));
    ++entries_;
    IMAGE_DATA_DIRECTORY& dir = nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    dir.VirtualAddress = kDebugDirRva;
    // The directory size always covers exactly the entries added so far.
    dir.Size = static_cast<DWORD>(entries_ * sizeof(IMAGE_DEBUG_DIRECTORY));
  }

  const void* base() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t entries_ = 0;
  uint32_t next_record_ = 0;
};

// The record is laid out as a 4-byte signature, 16 bytes of guid_fill, the age's 4 bytes in memory
// order, then the name and an optional NUL. For example, "setup.exe.pdb" with its terminator gives
// 24 + 13 + 1 = 38 bytes.
std::vector<uint8_t> CodeViewRecord(uint8_t guid_fill, uint32_t age, const std::string& name,
                                    bool terminate = true, const char* signature = "RSDS") {
  std::string text(signature, 4);
  text.append(16, static_cast<char>(guid_fill));
  text.append(reinterpret_cast<const char*>(&age), 4);
  text += name;
  if (terminate)
    text.push_back('\0');
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(PeImageTest, HeadersAndAddressesOfRealModule) {
  HMODULE self = GetModuleHandleW(nullptr);
  PeImage image(self);
  const IMAGE_NT_HEADERS64* nt = image.GetNTHeaders();
  EXPECT_EQ(static_cast<DWORD>(IMAGE_NT_SIGNATURE), nt->Signature);
  EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR64_MAGIC, nt->OptionalHeader.Magic);
  EXPECT_GT(nt->OptionalHeader.SizeOfImage, 0u);
  EXPECT_EQ(nullptr, image.RVAToAddr(0));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(self) + 0x1234, image.RVAToAddr(0x1234));
}

TEST(PeImageTest, ReadsFirstCodeViewRecord) {
  FakeImage fake;
  // A non-CodeView entry comes first to show it is skipped, and a second CodeView entry follows to
  // show it is never used.
  fake.AddEntry(13 /* POGO */, std::vector<uint8_t>(32, 0xEE));
  fake.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(0xAB, 7, "setup.exe.pdb"));
  fake.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(0xCD, 9, "other.pdb"));
  PeImage image(fake.base());

  GUID guid;
  uint32_t age = 0;
  const char* name = nullptr;
  size_t length = 0;
  ASSERT_TRUE(image.GetDebugId(&guid, &age, &name, &length));
  GUID expected;
  // The expected GUID is 16 bytes of 0xAB, matching the fill given to CodeViewRecord.
  std::memset(&expected, 0xAB, sizeof(expected));
  EXPECT_EQ(0, std::memcmp(&guid, &expected, sizeof(GUID)));
  EXPECT_EQ(7u, age);
  EXPECT_EQ("setup.exe.pdb", std::string(name, length));

  // Every output is optional.
  EXPECT_TRUE(image.GetDebugId(nullptr, nullptr, nullptr, nullptr));
}

// Every record is padded to 28 bytes. "" plus its NUL is 25 bytes, padded with zeros, so the
// length is 0. "ab" plus its NUL, padded to 28, gives 2. The unterminated "abcdefgh" makes a
// 32-byte record, whose bound of 8 gives 8.
TEST(PeImageTest, NameLengthIsBoundedByTheRecord) {
  struct Case {
    std::string name;
    bool terminate;
    size_t expected_length;
  } cases[] = {
      {"", true, 0},           // empty name, record padded to the minimum
      {"abcd", false, 4},      // exactly 28 bytes, no terminator: the whole remainder
      {"ab", true, 2},         // terminator inside the remainder
      {"abcdefgh", false, 8},  // unterminated name runs to the end of the record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImage fake;
    std::vector<uint8_t> record = CodeViewRecord(1, 1, c.name, c.terminate);
    while (record.size() < 28)
      record.push_back(0);
    fake.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, record);
    // 99 is not a valid answer in any case, so a length left unwritten would show.
    size_t length = 99;
    const char* name = nullptr;
    ASSERT_TRUE(PeImage(fake.base()).GetDebugId(nullptr, nullptr, &name, &length));
    EXPECT_EQ(c.expected_length, length);
    // The name is a pointer into the image: the record's start at 0x600 plus the 24-byte header.
    EXPECT_EQ(static_cast<const uint8_t*>(fake.base()) + FakeImage::kRecordsRva + 24,
              reinterpret_cast<const uint8_t*>(name));
  }
}

// Each case must fail without touching its outputs, so age keeps its preset 12345.
TEST(PeImageTest, RejectsImagesWithoutUsableCodeView) {
  struct Case {
    const char* what;
    void (*bend)(FakeImage&);
  } cases[] = {
      {"only a non-CodeView entry",
       [](FakeImage& f) { f.AddEntry(13, std::vector<uint8_t>(40, 0)); }},
      {"CodeView record shorter than 28 bytes",
       [](FakeImage& f) {
         std::vector<uint8_t> r = CodeViewRecord(1, 1, "", false);
         // 27 bytes, one short of the minimum, so the entry is skipped even though its signature
         // is right.
         r.resize(27);
         f.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, r);
       }},
      {"wrong signature",
       [](FakeImage& f) {
         // Correct type and size, but a different four-byte signature.
         f.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(1, 1, "x.pdb", true, "NB10"));
       }},
      {"record at rva 0", [](FakeImage& f) { f.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, {}); }},
      {"no debug directory", [](FakeImage&) {}},
      {"fewer than seven data directories",
       [](FakeImage& f) {
         f.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(1, 1, "x.pdb"));
         // With 6 directories, index 6 is not covered.
         f.nt()->OptionalHeader.NumberOfRvaAndSizes = 6;
       }},
      {"optional header too short for the debug entry",
       [](FakeImage& f) {
         f.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(1, 1, "x.pdb"));
         // One byte below the 168 needed to reach the end of the debug entry.
         f.nt()->FileHeader.SizeOfOptionalHeader = 167;
       }},
      {"debug directory smaller than one entry",
       [](FakeImage& f) {
         f.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(1, 1, "x.pdb"));
         // 27 bytes hold no complete 28-byte entry, so the count is 0.
         f.nt()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].Size = 27;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImage fake;
    c.bend(fake);
    uint32_t age = 12345;
    EXPECT_FALSE(PeImage(fake.base()).GetDebugId(nullptr, &age, nullptr, nullptr));
    EXPECT_EQ(12345u, age);
  }
}

// A directory count below seven must stop the reader before it looks at the debug
// directory: an address that would fault if followed proves it was never read.
class TrappingImage : public PeImage {
 public:
  using PeImage::PeImage;
  // Counts each translation before delegating; the counter is mutable because this override is
  // const.
  const void* RVAToAddr(uint64_t rva) const override {
    ++calls;
    return PeImage::RVAToAddr(rva);
  }
  mutable int calls = 0;
};

TEST(PeImageTest, FewDirectoriesNeverTranslatesAddresses) {
  FakeImage fake;
  fake.AddEntry(IMAGE_DEBUG_TYPE_CODEVIEW, CodeViewRecord(1, 1, "x.pdb"));
  fake.nt()->OptionalHeader.NumberOfRvaAndSizes = 6;
  TrappingImage image(fake.base());
  EXPECT_FALSE(image.GetDebugId(nullptr, nullptr, nullptr, nullptr));
  // Zero calls shows that the directory-count check ran before any address was translated.
  EXPECT_EQ(0, image.calls);
}

}  // namespace
}  // namespace base
