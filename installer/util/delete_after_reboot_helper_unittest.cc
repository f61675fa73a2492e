/*
 * Checks the pending-rename helpers at three levels: parsing, building and path matching on
 * in-memory strings; reading and rewriting the list in a scratch registry hive; and scheduling
 * against the system's own list. Tests of the last kind hold a lock shared by test processes for
 * their whole run, and their TearDown takes back every entry under their temporary folder. A final
 * pair runs this same program as a child that leaves an entry behind, to show that the leftover
 * fails the child and that only the child's entries are removed afterwards.
 */
#include "installer/util/delete_after_reboot_helper.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/files/internal/reparse_tag_reader.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/win/registry.h"
#include "testing/directory_link.h"
#include "testing/scoped_log_capture.h"
#include "testing/scoped_pending_renames_lock.h"
#include "testing/scoped_registry_override.h"
#include "testing/scoped_temp_dir.h"

namespace installer {
namespace {

using testing_support::ScopedLogCapture;

// Seeds the output with a stale pair, so a successful case whose expected result is empty shows
// that ParsePendingMoves replaces the vector's contents rather than appending. The byte count is
// units times the wchar_t size; for example, 9 units give 18 bytes.
std::vector<PendingMove> Parse(const std::wstring& units, HRESULT* hr) {
  std::vector<PendingMove> moves = {{L"stale", L"entry"}};
  *hr = ParsePendingMoves(units.data(), units.size() * sizeof(wchar_t), &moves);
  return moves;
}

// Worked layouts: the 11-unit case is the 8-character source, its NUL, an empty destination's NUL
// and the closing NUL, which makes one deletion. "a\0b\0\0\0\0" (7 units) yields (a,b), then an
// empty source paired with an empty destination, then the closing NUL.
TEST(PendingMovesValueTest, ParsesRegMultiSzLayout) {
  struct Case {
    std::wstring units;
    HRESULT hr;
    std::vector<PendingMove> moves;
  } cases[] = {
      {std::wstring(L"\0", 1), S_OK, {}},
      {std::wstring(L"a", 1), S_OK, {}},
      {std::wstring(L"\\??\\C:\\x\0\0\0", 11), S_OK, {{L"\\??\\C:\\x", L""}}},
      {std::wstring(L"a\0b\0c\0\0\0", 8), S_OK, {{L"a", L"b"}, {L"c", L""}}},
      {std::wstring(L"a\0b\0\0\0\0", 7), S_OK, {{L"a", L"b"}, {L"", L""}}},
      {std::wstring(L"src\0dst\0\0", 9), S_OK, {{L"src", L"dst"}}},
      {std::wstring(L"src\0dst\0", 8), E_INVALIDARG, {}},
      {std::wstring(L"src\0dstX", 8), E_INVALIDARG, {}},
      {std::wstring(L"src\0ds\0X", 8), E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.units.size()));
    // Starts at S_FALSE, which equals no expected result, so a call that never set the result
    // cannot pass.
    HRESULT hr = S_FALSE;
    std::vector<PendingMove> moves = Parse(c.units, &hr);
    EXPECT_EQ(c.hr, hr);
    // Moves are compared only for successful cases, because the tests pin down no output after
    // E_INVALIDARG.
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(c.moves, moves);
    }
  }
}

// Each string counts its own NUL, and one closing NUL follows the list. For these moves that is 10
// + 20 + 12 + 1 = 43 units, or 86 bytes.
TEST(PendingMovesValueTest, BuildThenParseRoundTrips) {
  const std::vector<PendingMove> moves = {
      {L"\\??\\C:\\a", L""}, {L"*1\\??\\C:\\b", L"\\??\\C:\\c"}, {L"\\??\\D:\\d e", L""}};
  std::vector<char> bytes = BuildPendingMovesValue(moves);
  size_t units = 1;
  for (const PendingMove& move : moves)
    units += move.first.size() + 1 + move.second.size() + 1;
  EXPECT_EQ(units * sizeof(wchar_t), bytes.size());
  std::vector<PendingMove> parsed;
  ASSERT_EQ(S_OK, ParsePendingMoves(bytes.data(), bytes.size(), &parsed));
  EXPECT_EQ(moves, parsed);
  // An empty list is a lone NUL, which parses to nothing.
  bytes = BuildPendingMovesValue({});
  // One wchar_t, which is 2 bytes.
  EXPECT_EQ(sizeof(wchar_t), bytes.size());
}

TEST(PendingMovesValueTest, SourceUnderDirectoryMatchesWholeComponents) {
  struct Case {
    const wchar_t* source;
    bool under;
  } cases[] = {
      {L"\\??\\C:\\Dir\\x", true},  {L"*1\\??\\C:\\Dir\\x", true},  {L"*7C:\\Dir", true},
      {L"c:\\dIR\\X", true},        {L"C:\\Dir\\", true},           {L"C:\\Dir/x", true},
      {L"C:\\Directory\\x", false},  // a longer name that begins the same is another folder
      {L"\\??\\C:\\Dir2", false},   {L"C:\\Dir.old\\x", false},     {L"C:\\Di", false},
      {L"D:\\Dir\\x", false},       {L"*x\\??\\C:\\Dir\\x", false}, {L"\\??\\*1C:\\Dir\\x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.under, IsPendingMoveUnderPath(L"C:\\Dir", c.source)) << c.source;
  // A directory given with its closing separator holds what lies below it.
  EXPECT_TRUE(IsPendingMoveUnderPath(L"C:\\Dir\\", L"C:\\Dir\\x"));
  EXPECT_FALSE(IsPendingMoveUnderPath(L"C:\\Dir\\", L"C:\\Directory\\x"));
  // A drive root holds every path of its drive.
  EXPECT_TRUE(IsPendingMoveUnderPath(L"C:\\", L"\\??\\C:\\Brelto\\x"));
  EXPECT_FALSE(IsPendingMoveUnderPath(L"C:\\", L"D:\\Brelto\\x"));
  // An empty directory holds nothing, not everything.
  EXPECT_FALSE(IsPendingMoveUnderPath(L"", L"C:\\Dir\\x"));
}

// Relies on no folder of this path existing, so the text comes back unchanged, with its spaces and
// long name intact.
TEST(PendingMovesValueTest, ShortPathOfMissingPathIsThePathItself) {
  EXPECT_EQ(L"Q:\\no\\such\\long directory name",
            GetShortPathOrSame(L"Q:\\no\\such\\long directory name"));
}

// "x..y" is refused too, although none of its components is "..". A new log capture for each name
// makes every refusal show its own error line.
TEST(ScheduleDirectoryForDeletionTest, RefusesUnsafeNames) {
  for (const wchar_t* name :
       {L"", L"C:", L"C:\\", L"\\\\", L"C:\\a\\..\\b", L"..", L".\\", L"C:\\x:\\.", L"x..y"}) {
    ScopedLogCapture log;
    EXPECT_FALSE(ScheduleDirectoryForDeletion(base::FilePath(name))) << name;
    EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Unsafe directory name for deletion: ")) << name;
  }
}

// A missing directory is reported as done without any scheduling. A plain file at the path is
// refused and logged as an error.
TEST(ScheduleDirectoryForDeletionTest, MissingIsDoneAndFileIsRefused) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  EXPECT_TRUE(ScheduleDirectoryForDeletion(temp.path().Append(L"missing")));
  const base::FilePath file = temp.path().Append(L"file");
  ASSERT_TRUE(base::WriteFileFromView(file, "x"));
  ScopedLogCapture log;
  EXPECT_FALSE(ScheduleDirectoryForDeletion(file));
  EXPECT_TRUE(log.Contains(base::LOGGING_ERROR, "Scheduled directory is not a directory: "));
}

// Reading and rewriting the list against a scratch machine hive.
class PendingMovesRegistryTest : public ::testing::Test {
 protected:
  // No test runs unless the registry override is in place; the override's own error text is
  // printed on failure.
  void SetUp() override { ASSERT_TRUE(registry_.ok()) << registry_.error(); }

  // Writes any type and any bytes. This makes the values BuildPendingMovesValue never produces: a
  // wrong type, an odd size, or a missing terminator.
  static void WriteRaw(const void* data, DWORD size, DWORD type) {
    base::RegistryKey key(HKEY_LOCAL_MACHINE, kSessionManagerKey, KEY_SET_VALUE);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(ERROR_SUCCESS, key.WriteValueRaw(kPendingFileRenameOps, data, size, type));
  }
  static void WriteMoves(const std::vector<PendingMove>& moves) {
    std::vector<char> bytes = BuildPendingMovesValue(moves);
    WriteRaw(bytes.data(), static_cast<DWORD>(bytes.size()), REG_MULTI_SZ);
  }
  // Lets a test tell whether RemoveFromMovesPendingReboot deleted the value or left it in place.
  static bool ValueExists() {
    base::RegistryKey key(HKEY_LOCAL_MACHINE, kSessionManagerKey, KEY_QUERY_VALUE);
    return key.Valid() && key.HasValue(kPendingFileRenameOps);
  }

  testing_support::ScopedRegistryOverride registry_{L"PendingMoves"};
};

TEST_F(PendingMovesRegistryTest, NoKeyOrValueMeansNothingPending) {
  // The seeded entry must be cleared even though the read fails.
  std::vector<PendingMove> moves = {{L"x", L""}};
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ReadPendingMoves(&moves));
  EXPECT_TRUE(moves.empty());
  EXPECT_TRUE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Dir")));
  // The same answers are expected after the key has been opened for writing.
  base::RegistryKey key(HKEY_LOCAL_MACHINE, kSessionManagerKey, KEY_SET_VALUE);
  ASSERT_TRUE(key.Valid());
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), ReadPendingMoves(&moves));
  EXPECT_TRUE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Dir")));
}

// The wrong type fails before parsing; a REG_MULTI_SZ that ends in "X" returns the parse error
// unchanged. In both cases removal fails and the value still exists afterwards.
TEST_F(PendingMovesRegistryTest, BadValuesAreErrorsAndNothingIsRewritten) {
  struct Case {
    std::wstring units;
    DWORD type;
    HRESULT hr;
  } cases[] = {
      {std::wstring(L"C:\\Dir\\x\0\0\0", 11), REG_SZ, E_UNEXPECTED},
      {std::wstring(L"C:\\Dir\\x\0\0X", 11), REG_MULTI_SZ, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    WriteRaw(c.units.data(), static_cast<DWORD>(c.units.size() * sizeof(wchar_t)), c.type);
    std::vector<PendingMove> moves;
    EXPECT_EQ(c.hr, ReadPendingMoves(&moves));
    EXPECT_FALSE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Dir")));
    EXPECT_TRUE(ValueExists());
  }
  // An odd byte count cannot be UTF-16.
  const char odd[] = {'a', 0, 0, 0, 0};
  WriteRaw(odd, sizeof(odd), REG_MULTI_SZ);
  std::vector<PendingMove> moves;
  // The size is checked before any parsing, so the result is E_UNEXPECTED, not the parse error.
  EXPECT_EQ(E_UNEXPECTED, ReadPendingMoves(&moves));
}

TEST_F(PendingMovesRegistryTest, EmptyValueHoldsNoMoves) {
  // A zero-length REG_MULTI_SZ reads as an empty list with S_OK, not as a missing terminator.
  WriteRaw(nullptr, 0, REG_MULTI_SZ);
  std::vector<PendingMove> moves = {{L"x", L""}};
  EXPECT_EQ(S_OK, ReadPendingMoves(&moves));
  EXPECT_TRUE(moves.empty());
}

// The Other entry has a destination; a rename is taken back like a deletion whenever its source
// lies under the directory.
TEST_F(PendingMovesRegistryTest, RemovesOnlyMovesUnderTheDirectory) {
  WriteMoves({{L"\\??\\C:\\Dir\\a", L""},
              {L"\\??\\C:\\Other\\b", L"\\??\\C:\\Other\\c"},
              {L"*1\\??\\C:\\Dir\\sub", L""},
              {L"\\??\\C:\\Directory\\keep", L""}});
  EXPECT_TRUE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Dir")));
  std::vector<PendingMove> moves;
  ASSERT_EQ(S_OK, ReadPendingMoves(&moves));
  EXPECT_EQ((std::vector<PendingMove>{{L"\\??\\C:\\Other\\b", L"\\??\\C:\\Other\\c"},
                                      {L"\\??\\C:\\Directory\\keep", L""}}),
            moves);
  // Leaves only the Other rename on the list.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Directory")));
  ASSERT_EQ(S_OK, ReadPendingMoves(&moves));

  // Nothing under the directory: the value is left exactly as it is.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Elsewhere")));
  ASSERT_EQ(S_OK, ReadPendingMoves(&moves));
  EXPECT_EQ(1u, moves.size());

  // Removing the last entry deletes the value instead of writing an empty list.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(base::FilePath(L"C:\\Other")));
  EXPECT_FALSE(ValueExists());
}

// The operating system's own list, through MoveFileEx; every entry made here is taken off
// again before the test ends.
class ScheduleForRebootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock is checked before anything touches the shared system list.
    ASSERT_TRUE(pending_renames_lock_.held());
    ASSERT_TRUE(temp_.IsValid());
  }
  // Runs even after a failed assertion, so no entry made under the temporary folder outlives its
  // test.
  void TearDown() override { EXPECT_TRUE(RemoveFromMovesPendingReboot(temp_.path())); }

  std::vector<std::wstring> PendingUnderTemp() const {
    std::vector<PendingMove> moves;
    ReadPendingMoves(&moves);
    const std::wstring short_temp = GetShortPathOrSame(temp_.path().value());
    std::vector<std::wstring> sources;
    for (const PendingMove& move : moves) {
      if (IsPendingMoveUnderPath(short_temp, move.first)) {
        EXPECT_TRUE(move.second.empty());
        sources.push_back(GetShortPathOrSame(move.first.substr(move.first.find(L':') - 1)));
      }
    }
    return sources;
  }

  // Held for the whole test and its TearDown: the list is shared with other test processes.
  testing_support::ScopedPendingRenamesLock pending_renames_lock_;
  testing_support::ScopedTempDir temp_;
};

TEST_F(ScheduleForRebootTest, TreeIsScheduledContentsFirst) {
  const base::FilePath tree = temp_.path().Append(L"tree");
  const base::FilePath sub = tree.Append(L"sub");
  ASSERT_TRUE(base::CreateDirectoryTree(sub));
  ASSERT_TRUE(base::WriteFileFromView(tree.Append(L"a.txt"), "a"));
  ASSERT_TRUE(base::WriteFileFromView(sub.Append(L"b.txt"), "b"));

  ASSERT_TRUE(ScheduleDirectoryForDeletion(tree));
  const std::vector<std::wstring> pending = PendingUnderTemp();
  auto index = [&](const base::FilePath& path) {
    auto it = std::find(pending.begin(), pending.end(), GetShortPathOrSame(path.value()));
    EXPECT_NE(pending.end(), it) << path.value();
    return it - pending.begin();
  };
  // Two files and two directories. The order checks below require each file before its folder and
  // sub before tree.
  ASSERT_EQ(4u, pending.size());
  EXPECT_LT(index(tree.Append(L"a.txt")), index(tree));
  EXPECT_LT(index(sub.Append(L"b.txt")), index(sub));
  EXPECT_LT(index(sub), index(tree));

  // A single removal of the tree takes back all four entries.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(tree));
  EXPECT_TRUE(PendingUnderTemp().empty());
}

TEST_F(ScheduleForRebootTest, LinkedDirectoryIsScheduledAsALinkOnly) {
  const base::FilePath outside = temp_.path().Append(L"outside");
  const base::FilePath tree = temp_.path().Append(L"tree");
  ASSERT_TRUE(base::CreateDirectoryTree(outside));
  ASSERT_TRUE(base::CreateDirectoryTree(tree));
  ASSERT_TRUE(base::WriteFileFromView(outside.Append(L"precious"), "keep"));
  ASSERT_TRUE(base::WriteFileFromView(tree.Append(L"file"), "x"));
  // The link under tree points at the sibling folder outside. Scheduling tree must list the link
  // itself but nothing reached through it.
  if (!testing_support::MakeDirectoryLink(tree, L"link", L"../outside"))
    GTEST_SKIP() << "directory links cannot be created here";
  bool scheduled = false;
  {
    // Held only around the scheduling call.
    testing_support::ScopedSymlinkReparseTag symlink_tags;
    scheduled = ScheduleDirectoryForDeletion(tree);
  }
  ASSERT_TRUE(scheduled);

  const std::vector<std::wstring> pending = PendingUnderTemp();
  auto is_pending = [&](const base::FilePath& path) {
    return std::find(pending.begin(), pending.end(), GetShortPathOrSame(path.value())) !=
           pending.end();
  };
  EXPECT_TRUE(is_pending(tree.Append(L"link")));
  EXPECT_TRUE(is_pending(tree.Append(L"file")));
  EXPECT_TRUE(is_pending(tree));
  EXPECT_FALSE(is_pending(outside.Append(L"precious")));
  EXPECT_FALSE(is_pending(outside));
  // The link, the file and tree.
  EXPECT_EQ(3u, pending.size());
}

TEST_F(ScheduleForRebootTest, MissingEntryCannotBeScheduled) {
  ScopedLogCapture log;
  // A path that does not exist is logged as a warning and added to nothing.
  EXPECT_FALSE(ScheduleFileSystemEntityForDeletion(temp_.path().Append(L"missing")));
  EXPECT_TRUE(log.Contains(base::LOGGING_WARNING, " does not exist."));
  EXPECT_TRUE(PendingUnderTemp().empty());
}

// A scheduled file deleted since, or its whole folder gone, is still taken back: a later
// install that puts a file of that name there must not lose it at the next restart. The
// folder's long name differs from its short one, in which the list is compared.
TEST_F(ScheduleForRebootTest, AnEntryWhosePathIsGoneIsStillTakenBack) {
  // Runs twice with the same names: first only the file is deleted, then the whole folder. The
  // second pass recreates both.
  for (const bool folder_gone : {false, true}) {
    SCOPED_TRACE(folder_gone);
    const base::FilePath dir = temp_.path().Append(L"a folder with a long name");
    const base::FilePath file = dir.Append(L"scheduled file.tmp");
    ASSERT_TRUE(base::CreateDirectoryTree(dir));
    ASSERT_TRUE(base::WriteFileFromView(file, "x"));
    // Without a long name that differs from its short form, the case this test covers would not
    // arise.
    ASSERT_NE(dir.value(), GetShortPathOrSame(dir.value()));
    ASSERT_TRUE(ScheduleFileSystemEntityForDeletion(file));
    ASSERT_TRUE(base::DeletePathRecursively(folder_gone ? dir : file));

    EXPECT_TRUE(RemoveFromMovesPendingReboot(dir));
    std::vector<PendingMove> moves;
    ReadPendingMoves(&moves);
    std::wstring long_dir = dir.value();
    ::CharLowerBuffW(long_dir.data(), static_cast<DWORD>(long_dir.size()));
    for (PendingMove& move : moves) {
      ::CharLowerBuffW(move.first.data(), static_cast<DWORD>(move.first.size()));
      EXPECT_EQ(std::wstring::npos, move.first.find(long_dir)) << move.first;
    }
  }
}

// The list is emptied only by a restart: every install or uninstall that leaves the same
// folder behind asks for its deletion again, and it must stand there once, in whatever
// spelling it is asked for.
TEST_F(ScheduleForRebootTest, ADeletionAlreadyScheduledIsNotAddedAgain) {
  // Counts: the file and the folder, scheduled three times each, make 2 entries. The uppercase
  // spelling adds none, and CompanyData makes 3. The tree adds tree, sub and b.txt for 6, and
  // repeating it or scheduling dir (file and folder already listed) keeps 6.
  const base::FilePath dir = temp_.path().Append(L"Company");
  const base::FilePath file = dir.Append(L"leftover.tmp");
  ASSERT_TRUE(base::CreateDirectoryTree(dir));
  ASSERT_TRUE(base::WriteFileFromView(file, "x"));
  // Nothing is pending for the folder before the first cycle.
  EXPECT_FALSE(IsDeletionPendingReboot(dir));
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_TRUE(ScheduleFileSystemEntityForDeletion(file));
    EXPECT_TRUE(ScheduleFileSystemEntityForDeletion(dir));
  }
  std::wstring upper = dir.value();
  ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  EXPECT_TRUE(IsDeletionPendingReboot(base::FilePath(upper)));
  EXPECT_TRUE(ScheduleFileSystemEntityForDeletion(base::FilePath(upper)));
  EXPECT_EQ(2u, PendingUnderTemp().size());
  // A folder whose name merely starts like a scheduled one is a folder of its own.
  const base::FilePath longer = temp_.path().Append(L"CompanyData");
  ASSERT_TRUE(base::CreateDirectoryTree(longer));
  EXPECT_FALSE(IsDeletionPendingReboot(longer));
  EXPECT_TRUE(ScheduleFileSystemEntityForDeletion(longer));
  EXPECT_EQ(3u, PendingUnderTemp().size());
  // A tree scheduled twice stands there once, with what was scheduled before.
  const base::FilePath tree = temp_.path().Append(L"tree");
  ASSERT_TRUE(base::CreateDirectoryTree(tree.Append(L"sub")));
  ASSERT_TRUE(base::WriteFileFromView(tree.Append(L"sub\\b.txt"), "b"));
  EXPECT_TRUE(ScheduleDirectoryForDeletion(tree));
  EXPECT_TRUE(ScheduleDirectoryForDeletion(tree));
  EXPECT_TRUE(ScheduleDirectoryForDeletion(dir));
  EXPECT_EQ(6u, PendingUnderTemp().size());
}

// Runs only as the child of ALeftEntryFailsItsTestAndIsTakenBackAlone (switch
// "leave-pending-rename"): schedules a file of its own folder for deletion at restart and
// ends without taking it back, which the test programs' main fails.
TEST(PendingRenamesLeftBehindChildTest, LeavesAnEntry) {
  // Skipped in normal runs, so only the parent test's child ever leaves an entry.
  if (!base::CommandLine::ForCurrentProcess()->HasSwitch("leave-pending-rename"))
    GTEST_SKIP() << "runs only as the child of ALeftEntryFailsItsTestAndIsTakenBackAlone";
  testing_support::ScopedTempDir temp;
  // Declared after temp, so the lock is released before the folder object is destroyed. No entry
  // is taken back here.
  testing_support::ScopedPendingRenamesLock lock;
  ASSERT_TRUE(lock.held());
  const base::FilePath file = temp.path().Append(L"left.tmp");
  ASSERT_TRUE(base::WriteFileFromView(file, "x"));
  ASSERT_TRUE(ScheduleFileSystemEntityForDeletion(file));
}

// Whether the list holds an entry whose source names `text` (ignoring case).
bool PendingSourceNames(std::wstring text) {
  std::vector<PendingMove> moves;
  ReadPendingMoves(&moves);
  ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  for (PendingMove& move : moves) {
    ::CharLowerBuffW(move.first.data(), static_cast<DWORD>(move.first.size()));
    if (move.first.find(text) != std::wstring::npos)
      return true;
  }
  return false;
}

// The pending-rename list is shared by every test process of the prefix: a test that leaves
// an entry there fails, and only its process's entries are taken back.
TEST(PendingRenamesLeftBehindTest, ALeftEntryFailsItsTestAndIsTakenBackAlone) {
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  const base::FilePath own = temp.path().Append(L"own.tmp");
  ASSERT_TRUE(base::WriteFileFromView(own, "x"));
  {
    testing_support::ScopedPendingRenamesLock lock;
    ASSERT_TRUE(lock.held());
    // The lock is released at the end of this block, before the child starts.
    ASSERT_TRUE(ScheduleFileSystemEntityForDeletion(own));
  }

  // The child takes the lock itself, as a test does, and again when its leftover is taken
  // back: this process must not hold it meanwhile.
  wchar_t module[MAX_PATH];
  // Returns the length without the terminating NUL; the child is this same test program.
  const DWORD length = ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  base::CommandLine child{base::FilePath(std::wstring_view(module, length))};
  child.AppendSwitchASCII("gtest_filter", "PendingRenamesLeftBehindChildTest.*");
  const base::FilePath results = temp.path().Append(L"child.xml");
  child.AppendSwitchNative("gtest_output", L"xml:" + results.value());
  child.AppendSwitch("leave-pending-rename");
  // CreateProcessW may write into its command-line buffer, so a modifiable copy is passed.
  std::wstring text = child.GetCommandLineString();
  // The child's output goes to a file: its failure lines must not read as this test's.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const base::FilePath log = temp.path().Append(L"child.log");
  HANDLE output = ::CreateFileW(log.value().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, output);
  STARTUPINFOW startup = {sizeof(startup)};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  const bool started = base::CreateProcessRetryingStartupFailure([&] {
    return ::CreateProcessW(nullptr, text.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process) != FALSE;
  });
  ::CloseHandle(output);
  ASSERT_TRUE(started);
  // Starts at a value no expected exit code equals, so a timeout or a failed GetExitCodeProcess
  // cannot pass as 1.
  DWORD exit_code = 0xFFFFFFFE;
  if (::WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0)
    ::GetExitCodeProcess(process.hProcess, &exit_code);
  else
    ::TerminateProcess(process.hProcess, 0xFFFFFFFD);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);

  EXPECT_EQ(1u, exit_code) << "the child's test fails";
  std::string xml;
  ASSERT_TRUE(base::ReadFileToString(results, &xml));
  // The XML report escapes the apostrophe, so the escaped text is what gets searched for.
  EXPECT_NE(std::string::npos, xml.find("left in the system&apos;s pending-rename list")) << xml;
  EXPECT_NE(std::string::npos, xml.find("left.tmp")) << xml;

  // Taken again before the shared list is read.
  testing_support::ScopedPendingRenamesLock lock;
  ASSERT_TRUE(lock.held());
  // The child's entry is recognised by its process id within the source path.
  EXPECT_FALSE(PendingSourceNames(L"\\brelto_test" + std::to_wstring(process.dwProcessId) + L"_"))
      << "the child's entry is taken back";
  EXPECT_TRUE(PendingSourceNames(own.value())) << "this process's entry stays";
  // This process's own entry stays until this call takes it back.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(temp.path()));
  EXPECT_FALSE(PendingSourceNames(own.value()));
}

}  // namespace
}  // namespace installer
