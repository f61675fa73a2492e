#include "installer/util/lzma_util/seven_zip_reader.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "installer/util/lzma_util/testdata/test_archives.h"

namespace installer {
namespace {

using test::ScopedTestDir;
using test::TestArchive;

// Records what the reader tells it, hands out a buffer per file entry and, when asked, a
// scratch file in its directory.
class RecordingDelegate : public SevenZipReader::Delegate {
 public:
  struct Done {
    std::wstring path;
    SevenZipResult result;
  };

  explicit RecordingDelegate(const base::FilePath& scratch_dir) : scratch_dir_(scratch_dir) {}

  void OnOpenFailed(SevenZipResult result) override { open_failures.push_back(result); }

  base::File RequestScratchFile() override {
    ++scratch_requests;
    if (!give_scratch_file)
      return base::File();
    base::FilePath path;
    return base::CreateAndOpenTemporaryFileInDir(scratch_dir_, &path,
                                                 base::File::FLAG_TEMPORARY |
                                                     base::File::FLAG_DELETE_ON_CLOSE |
                                                     base::File::FLAG_SHARE_DELETE);
  }

  bool OnFileEntry(const EntryInfo& entry, std::span<uint8_t>* output) override {
    file_entries.push_back(entry);
    std::vector<uint8_t>& buffer = contents[entry.file_path.value()];
    buffer.assign(static_cast<size_t>(entry.file_size), 0xCC);
    *output = std::span<uint8_t>(buffer);
    if (piece_size != 0 && entry.output_in_pieces) {
      piece_file_ = entry.file_path.value();
      piece_offset_ = 0;
      *output = NextPiece();
    }
    if (faulting_output && entry.file_size != 0 && entry.file_size <= faulting_output->size() &&
        !faulting_output_used) {
      faulting_output_used = true;
      *output = faulting_output->first(static_cast<size_t>(entry.file_size));
    }
    return accept_files;
  }

  bool OnFileOutputFull(std::span<uint8_t>* output) override {
    ++pieces_asked;
    if (!accept_more_pieces)
      return false;
    *output = NextPiece();
    return true;
  }

  bool OnDirectoryEntry(const EntryInfo& entry) override {
    directories.push_back(entry.file_path.value());
    return true;
  }

  bool OnFileEntryDone(SevenZipResult result, const EntryInfo& entry) override {
    done.push_back({entry.file_path.value(), result});
    return continue_after_failure || result == SevenZipResult::kOk;
  }

  std::string ContentOf(const std::wstring& archive_path) const {
    const std::vector<uint8_t>& bytes = contents.at(archive_path);
    return std::string(bytes.begin(), bytes.end());
  }

  // Knobs.
  bool give_scratch_file = true;
  bool accept_files = true;
  bool continue_after_failure = false;
  // When not 0, files of solid folders get their output in pieces of at most this size.
  size_t piece_size = 0;
  bool accept_more_pieces = true;
  int pieces_asked = 0;
  // When set, the first non-empty file entry gets its output here instead.
  std::optional<std::span<uint8_t>> faulting_output;
  bool faulting_output_used = false;

  // What happened.
  std::vector<SevenZipResult> open_failures;
  int scratch_requests = 0;
  std::vector<EntryInfo> file_entries;
  std::vector<std::wstring> directories;
  std::vector<Done> done;
  std::map<std::wstring, std::vector<uint8_t>> contents;

 private:
  // The next piece of the file being handed out in pieces.
  std::span<uint8_t> NextPiece() {
    std::vector<uint8_t>& buffer = contents[piece_file_];
    const size_t size = std::min(piece_size, buffer.size() - piece_offset_);
    const std::span<uint8_t> piece(buffer.data() + piece_offset_, size);
    piece_offset_ += size;
    return piece;
  }

  base::FilePath scratch_dir_;
  std::wstring piece_file_;
  size_t piece_offset_ = 0;
};

base::File OpenArchive(const wchar_t* name) {
  base::File file(TestArchive(name), base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  EXPECT_TRUE(file.IsValid()) << TestArchive(name);
  return file;
}

// 7zz stores "/" between components; compare with Windows separators.
std::wstring Normalized(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/')
      c = L'\\';
  }
  return path;
}

struct RealArchive {
  const wchar_t* name;
  int expected_scratch_requests;
};

class SevenZipReaderRealArchiveTest : public testing::TestWithParam<RealArchive> {};

// Every file of the tree comes out byte for byte, with its size and time, and the
// directories (the empty one included) are reported as such.
TEST_P(SevenZipReaderRealArchiveTest, DecodesEveryEntry) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  std::unique_ptr<SevenZipReader> reader =
      SevenZipReader::Create(OpenArchive(GetParam().name), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();

  EXPECT_TRUE(delegate.open_failures.empty());
  EXPECT_EQ(GetParam().expected_scratch_requests, delegate.scratch_requests);
  ASSERT_EQ(test::SourceTreeFiles().size(), delegate.done.size());
  for (const RecordingDelegate::Done& d : delegate.done) {
    EXPECT_EQ(SevenZipResult::kOk, d.result) << d.path;
  }
  std::map<std::wstring, std::wstring> by_normalized;
  for (const EntryInfo& entry : delegate.file_entries) {
    by_normalized[Normalized(entry.file_path.value())] = entry.file_path.value();
    EXPECT_EQ(test::kPackedTimeMicroseconds, entry.last_modified_time.ToInternalValue())
        << entry.file_path;
  }
  for (const std::wstring& file : test::SourceTreeFiles()) {
    ASSERT_EQ(1u, by_normalized.count(file)) << file;
    const std::string expected = test::ReadWholeFile(test::SourceTreeFile(file));
    EXPECT_EQ(expected, delegate.ContentOf(by_normalized[file])) << file;
  }
  std::vector<std::wstring> dirs;
  for (const std::wstring& d : delegate.directories)
    dirs.push_back(Normalized(d));
  EXPECT_NE(dirs.end(), std::find(dirs.begin(), dirs.end(), L"Brelto-bin\\1.0.42.7\\EmptyDir"));
  EXPECT_NE(dirs.end(), std::find(dirs.begin(), dirs.end(), L"Brelto-bin"));
}

INSTANTIATE_TEST_SUITE_P(Archives, SevenZipReaderRealArchiveTest,
                         testing::Values(
                             // One folder per file: every file is decoded straight into its buffer.
                             RealArchive{L"lzma_nonsolid.7z", 0},
                             // One solid folder: decoded once into the scratch mapping.
                             RealArchive{L"lzma2_solid.7z", 1},
                             // Browser-style BCJ2 + LZMA, solid.
                             RealArchive{L"bcj2_lzma.7z", 1}));

// Files of a solid folder may be taken in pieces of any size: they come out the same, and
// only they are offered that way.
TEST(SevenZipReaderTest, SolidFilesComeOutWholeInPiecesOfAnySize) {
  for (const wchar_t* archive : {L"lzma2_solid.7z", L"bcj2_lzma.7z", L"lzma_nonsolid.7z"}) {
    for (size_t piece_size : {1, 7, 4096}) {
      SCOPED_TRACE(testing::Message() << base::FilePath(archive) << " in pieces of " << piece_size);
      ScopedTestDir dir;
      RecordingDelegate delegate(dir.path());
      delegate.piece_size = piece_size;
      std::unique_ptr<SevenZipReader> reader =
          SevenZipReader::Create(OpenArchive(archive), delegate);
      ASSERT_TRUE(reader);
      reader->Extract();
      ASSERT_EQ(test::SourceTreeFiles().size(), delegate.done.size());
      for (const RecordingDelegate::Done& d : delegate.done)
        EXPECT_EQ(SevenZipResult::kOk, d.result) << d.path;
      uint64_t pieces_expected = 0;
      for (const EntryInfo& entry : delegate.file_entries) {
        const std::wstring file = Normalized(entry.file_path.value());
        EXPECT_EQ(test::ReadWholeFile(test::SourceTreeFile(file)),
                  delegate.ContentOf(entry.file_path.value()))
            << file;
        if (entry.output_in_pieces && entry.file_size > 0)
          pieces_expected += (entry.file_size + piece_size - 1) / piece_size - 1;
      }
      EXPECT_EQ(pieces_expected, static_cast<uint64_t>(delegate.pieces_asked));
      const bool any_in_pieces =
          std::any_of(delegate.file_entries.begin(), delegate.file_entries.end(),
                      [](const EntryInfo& entry) { return entry.output_in_pieces; });
      EXPECT_EQ(std::wstring(archive) != L"lzma_nonsolid.7z", any_in_pieces);
    }
  }
}

TEST(SevenZipReaderTest, RefusedPieceStopsTheWalkWithoutDone) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.piece_size = 1;
  delegate.accept_more_pieces = false;
  std::unique_ptr<SevenZipReader> reader =
      SevenZipReader::Create(OpenArchive(L"lzma2_solid.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  EXPECT_EQ(1, delegate.pieces_asked);
  // Only files finished before the refused one are done.
  ASSERT_FALSE(delegate.file_entries.empty());
  EXPECT_EQ(delegate.file_entries.size() - 1, delegate.done.size());
}

TEST(SevenZipReaderTest, ZeroLengthFileGetsAnEmptySpanAndOk) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  auto reader = SevenZipReader::Create(OpenArchive(L"crafted_ok.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  ASSERT_EQ(3u, delegate.done.size());
  EXPECT_EQ(L"empty.txt", delegate.done[1].path);
  EXPECT_EQ(SevenZipResult::kOk, delegate.done[1].result);
  EXPECT_EQ(0u, delegate.file_entries[1].file_size);
  EXPECT_TRUE(delegate.file_entries[1].last_modified_time.is_null());
  EXPECT_EQ("bravo\n", delegate.ContentOf(L"b.txt"));
  EXPECT_EQ(std::vector<std::wstring>{L"dir"}, delegate.directories);
}

struct OpenFailureCase {
  const wchar_t* archive;
  bool give_scratch_file;
  SevenZipResult expected;
};

class SevenZipReaderOpenFailureTest : public testing::TestWithParam<OpenFailureCase> {};

TEST_P(SevenZipReaderOpenFailureTest, ReportsResultAndReturnsNull) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.give_scratch_file = GetParam().give_scratch_file;
  base::File archive(GetParam().archive[0] == L'Z' ? base::FilePath(GetParam().archive)
                                                   : TestArchive(GetParam().archive),
                     base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  ASSERT_TRUE(archive.IsValid());
  EXPECT_EQ(nullptr, SevenZipReader::Create(std::move(archive), delegate));
  EXPECT_EQ(std::vector<SevenZipResult>{GetParam().expected}, delegate.open_failures);
  EXPECT_TRUE(delegate.done.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Archives, SevenZipReaderOpenFailureTest,
    testing::Values(
        OpenFailureCase{L"truncated.7z", true, SevenZipResult::kCorruptArchive},
        // The SDK only says "unsupported"; the rewritten header shows the AES coder.
        OpenFailureCase{L"encrypted_header.7z", true, SevenZipResult::kEncryptedHeader},
        // Without a scratch file the check cannot run.
        OpenFailureCase{L"encrypted_header.7z", false, SevenZipResult::kUnsupportedMethod},
        // Not an archive at all.
        OpenFailureCase{L"src\\Brelto-bin\\1.0.42.7\\resources.pak", true,
                        SevenZipResult::kCorruptArchive},
        // Counts and sizes that the header's few bytes cannot hold are refused as
        // damage before the tables they size are allocated (never as the machine
        // running out of memory).
        OpenFailureCase{L"huge_file_count.7z", true, SevenZipResult::kCorruptArchive},
        OpenFailureCase{L"huge_pack_stream_count.7z", true, SevenZipResult::kCorruptArchive},
        OpenFailureCase{L"huge_folder_count.7z", true, SevenZipResult::kCorruptArchive},
        OpenFailureCase{L"huge_substream_count.7z", true, SevenZipResult::kCorruptArchive},
        OpenFailureCase{L"huge_encoded_header.7z", true, SevenZipResult::kCorruptArchive}));

TEST(SevenZipReaderTest, EncryptedHeaderCheckAsksForTheScratchFileOnce) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  EXPECT_EQ(nullptr, SevenZipReader::Create(OpenArchive(L"encrypted_header.7z"), delegate));
  EXPECT_EQ(1, delegate.scratch_requests);
}

struct EntryFailureCase {
  const wchar_t* archive;
  bool give_scratch_file;
  std::vector<SevenZipResult> expected;
};

class SevenZipReaderEntryFailureTest : public testing::TestWithParam<EntryFailureCase> {};

// The walk goes on after a failed entry when the delegate says so.
TEST_P(SevenZipReaderEntryFailureTest, ReportsPerEntryResults) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.give_scratch_file = GetParam().give_scratch_file;
  delegate.continue_after_failure = true;
  auto reader = SevenZipReader::Create(OpenArchive(GetParam().archive), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  // Entries come in the archive's order; compare the results as a multiset.
  std::vector<SevenZipResult> results;
  for (const auto& d : delegate.done)
    results.push_back(d.result);
  std::vector<SevenZipResult> expected = GetParam().expected;
  std::sort(results.begin(), results.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, results);
}

INSTANTIATE_TEST_SUITE_P(
    Archives, SevenZipReaderEntryFailureTest,
    testing::Values(
        EntryFailureCase{L"damaged_crc.7z", true, {SevenZipResult::kChecksumMismatch}},
        // An empty name is reported without asking for an output.
        EntryFailureCase{
            L"empty_name.7z", true, {SevenZipResult::kUnnamedEntry, SevenZipResult::kOk}},
        // A size of 2^63 is refused before any output is asked for.
        EntryFailureCase{L"huge_size.7z", true, {SevenZipResult::kCorruptArchive}},
        // So is 1 TiB said to unpack from four packed bytes.
        EntryFailureCase{L"huge_unpack_size.7z", true, {SevenZipResult::kCorruptArchive}},
        // Solid files need the scratch mapping; without a scratch file each fails (and the
        // file is asked for once only). The empty file needs no decoding.
        EntryFailureCase{L"lzma2_solid.7z",
                         false,
                         {SevenZipResult::kScratchMapFailed, SevenZipResult::kScratchMapFailed,
                          SevenZipResult::kScratchMapFailed, SevenZipResult::kScratchMapFailed,
                          SevenZipResult::kScratchMapFailed, SevenZipResult::kOk}}));

TEST(SevenZipReaderTest, EncryptedDataFailsEveryNonEmptyEntryAsUnsupported) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.continue_after_failure = true;
  auto reader = SevenZipReader::Create(OpenArchive(L"encrypted_data.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  ASSERT_EQ(delegate.file_entries.size(), delegate.done.size());
  for (size_t i = 0; i < delegate.done.size(); ++i) {
    EXPECT_EQ(delegate.file_entries[i].file_size == 0 ? SevenZipResult::kOk
                                                      : SevenZipResult::kUnsupportedMethod,
              delegate.done[i].result)
        << delegate.done[i].path;
  }
}

TEST(SevenZipReaderTest, WalkStopsWhenTheDelegateSaysSo) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  auto reader = SevenZipReader::Create(OpenArchive(L"encrypted_data.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  ASSERT_FALSE(delegate.done.empty());
  EXPECT_EQ(SevenZipResult::kUnsupportedMethod, delegate.done.back().result);
  for (size_t i = 0; i + 1 < delegate.done.size(); ++i) {
    EXPECT_EQ(SevenZipResult::kOk, delegate.done[i].result);
  }
}

TEST(SevenZipReaderTest, ScratchFileIsAskedForOnceEvenWhenItFails) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.give_scratch_file = false;
  delegate.continue_after_failure = true;
  auto reader = SevenZipReader::Create(OpenArchive(L"lzma2_solid.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  EXPECT_EQ(1, delegate.scratch_requests);
}

TEST(SevenZipReaderTest, EmptyNameEntryNeverReachesOnFileEntry) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.continue_after_failure = true;
  auto reader = SevenZipReader::Create(OpenArchive(L"empty_name.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  ASSERT_EQ(1u, delegate.file_entries.size());
  EXPECT_EQ(L"bcd.txt", delegate.file_entries[0].file_path.value());
  EXPECT_EQ("bcd\n", delegate.ContentOf(L"bcd.txt"));
}

TEST(SevenZipReaderTest, RefusedFileEntryStopsTheWalkWithoutDone) {
  ScopedTestDir dir;
  RecordingDelegate delegate(dir.path());
  delegate.accept_files = false;
  auto reader = SevenZipReader::Create(OpenArchive(L"lzma_nonsolid.7z"), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();
  EXPECT_EQ(1u, delegate.file_entries.size());
  EXPECT_TRUE(delegate.done.empty());
}

// --- In-page faults while the decoder touches the output -------------------------------

// Stands in for a device that fails under a mapped view: an access to `region` raises the
// in-page error the system would raise, with `status` as its underlying status.
struct FaultingRegion {
  uint8_t* begin = nullptr;
  size_t size = 0;
  DWORD status = 0;
};
FaultingRegion g_faulting_region;

LONG CALLBACK TurnAccessViolationIntoInPageError(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const uintptr_t address = record->ExceptionInformation[1];
  const uintptr_t begin = reinterpret_cast<uintptr_t>(g_faulting_region.begin);
  if (address < begin || address - begin >= g_faulting_region.size) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const ULONG_PTR info[3] = {1, address, g_faulting_region.status};
  ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, info);
  return EXCEPTION_CONTINUE_EXECUTION;  // Not reached: the reader's guard resumes elsewhere.
}

struct InPageCase {
  const wchar_t* archive;
  DWORD status;
  SevenZipResult expected;
};

class SevenZipReaderInPageFaultTest : public testing::TestWithParam<InPageCase> {};

TEST_P(SevenZipReaderInPageFaultTest, FaultInOutputBecomesEntryResult) {
  ScopedTestDir dir;
  const size_t region_size = 1 << 20;
  void* region = ::VirtualAlloc(nullptr, region_size, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
  ASSERT_NE(nullptr, region);
  g_faulting_region = {static_cast<uint8_t*>(region), region_size, GetParam().status};
  PVOID handler = ::AddVectoredExceptionHandler(1, &TurnAccessViolationIntoInPageError);
  ASSERT_NE(nullptr, handler);

  RecordingDelegate delegate(dir.path());
  delegate.continue_after_failure = true;
  delegate.faulting_output = std::span<uint8_t>(static_cast<uint8_t*>(region), region_size);
  auto reader = SevenZipReader::Create(OpenArchive(GetParam().archive), delegate);
  ASSERT_TRUE(reader);
  reader->Extract();

  ::RemoveVectoredExceptionHandler(handler);
  ::VirtualFree(region, 0, MEM_RELEASE);
  g_faulting_region = {};

  ASSERT_TRUE(delegate.faulting_output_used);
  ASSERT_EQ(test::SourceTreeFiles().size(), delegate.done.size());
  size_t faulted = 0;
  for (const auto& d : delegate.done) {
    if (d.result != SevenZipResult::kOk) {
      ++faulted;
      EXPECT_EQ(GetParam().expected, d.result) << d.path;
    }
  }
  // Only the entry whose output faulted failed; the walk went on normally after it.
  EXPECT_EQ(1u, faulted);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SevenZipReaderInPageFaultTest,
                         testing::Values(
                             // Decoded straight into the output.
                             InPageCase{L"lzma_nonsolid.7z", 0xC000007F /* disk full */,
                                        SevenZipResult::kNoSpace},
                             // Copied out of the scratch mapping into the output.
                             InPageCase{L"lzma2_solid.7z", 0xC000007F, SevenZipResult::kNoSpace},
                             InPageCase{L"lzma2_solid.7z", 0xC0000185 /* device I/O error */,
                                        SevenZipResult::kReadFailure},
                             InPageCase{L"lzma_nonsolid.7z", 0xC000009D /* device not connected */,
                                        SevenZipResult::kReadFailure},
                             InPageCase{L"lzma_nonsolid.7z", 0xC0000001 /* unsuccessful */,
                                        SevenZipResult::kOtherFault}));

}  // namespace
}  // namespace installer

namespace installer {
namespace {

// Damaged archives (a flipped byte anywhere, or cut anywhere) give results, never a crash,
// and a reader that opened still walks every entry.
class SevenZipReaderDamageTest : public testing::TestWithParam<const wchar_t*> {};

TEST_P(SevenZipReaderDamageTest, EveryDamageGivesResults) {
  ScopedTestDir dir;
  const std::string original = test::ReadWholeFile(TestArchive(GetParam()));
  ASSERT_FALSE(original.empty());
  std::vector<std::string> variants;
  const size_t step = std::max<size_t>(1, original.size() / 97);
  for (size_t pos = 0; pos < original.size(); pos += step) {
    std::string flipped = original;
    flipped[pos] = static_cast<char>(flipped[pos] ^ 0x5A);
    variants.push_back(std::move(flipped));
    variants.push_back(original.substr(0, pos));
  }
  // Every byte of the signature header and of the (trailing) header.
  for (size_t pos = 0; pos < 32; ++pos) {
    std::string flipped = original;
    flipped[pos] = static_cast<char>(flipped[pos] ^ 0xFF);
    variants.push_back(std::move(flipped));
  }
  for (size_t back = 1; back <= std::min<size_t>(original.size() - 32, 200); ++back) {
    std::string flipped = original;
    flipped[original.size() - back] = static_cast<char>(flipped[original.size() - back] ^ 0x01);
    variants.push_back(std::move(flipped));
  }

  const base::FilePath damaged = dir.path().Append(L"damaged.7z");
  for (size_t i = 0; i < variants.size(); ++i) {
    ASSERT_TRUE(base::WriteFileFromView(damaged, variants[i]));
    RecordingDelegate delegate(dir.path());
    delegate.continue_after_failure = true;
    {
      base::File file(damaged, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
      auto reader = SevenZipReader::Create(std::move(file), delegate);
      if (reader) {
        reader->Extract();
        EXPECT_TRUE(delegate.open_failures.empty()) << i;
      } else {
        EXPECT_EQ(1u, delegate.open_failures.size()) << i;
      }
    }
    for (const auto& d : delegate.done) {
      EXPECT_LE(static_cast<int>(d.result), static_cast<int>(SevenZipResult::kUnsupportedMethod))
          << i;
    }
    ASSERT_TRUE(base::DeletePath(damaged));
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, SevenZipReaderDamageTest,
                         testing::Values(L"lzma_nonsolid.7z", L"bcj2_lzma.7z", L"crafted_ok.7z"));

}  // namespace
}  // namespace installer
