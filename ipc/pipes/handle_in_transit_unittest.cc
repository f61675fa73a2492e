#include "ipc/pipes/handle_in_transit.h"

#include <windows.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"

#include "base/time/time.h"
#include "ipc/pipes/test/channel_test_support.h"
#include "ipc/pipes/test/child_process.h"
#include "testing/handle_closure_watch.h"
#include "testing/immediate_crash_death_test.h"
#include "testing/scoped_temp_dir.h"

namespace dovi {
namespace {

// Plays the platform's type-name answers and the feature's state.
class FakeHandleTypeApi : public HandleTypeApi {
 public:
  std::optional<std::wstring> GetObjectTypeName(HANDLE) override {
    ++queries;
    return type_name;
  }
  bool AreTypeProtectionsEnabled() override { return enabled; }

  std::optional<std::wstring> type_name;
  bool enabled = true;
  int queries = 0;
};

HANDLE NewEvent() {
  return ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

TEST(DoviHandleTypeCheckTest, AllowsExactlyTheShareableTypes) {
  FakeHandleTypeApi api;
  ScopedHandleTypeApiForTesting scope(&api);
  for (const wchar_t* name : {L"Section", L"File", L"Directory", L"DxgkSharedResource"}) {
    api.type_name = name;
    EXPECT_TRUE(CheckHandleTypeIsTransferable(reinterpret_cast<HANDLE>(0x40)));
  }
}

using DoviHandleTypeCheckDeathTest = ::testing::Test;

TEST_F(DoviHandleTypeCheckDeathTest, OtherTypesStopTheProcess) {
  FakeHandleTypeApi api;
  ScopedHandleTypeApiForTesting scope(&api);
  // Near misses too: the comparison is exact, length included.
  for (const wchar_t* name : {L"Event", L"Process", L"Thread", L"Token", L"Mutant", L"Sectio",
                              L"Sections", L"section", L""}) {
    api.type_name = name;
    EXPECT_IMMEDIATE_CRASH(CheckHandleTypeIsTransferable(reinterpret_cast<HANDLE>(0x40)));
  }
}

TEST(DoviHandleTypeCheckTest, UnreadableTypeIsRefused) {
  FakeHandleTypeApi api;
  api.type_name = std::nullopt;
  ScopedHandleTypeApiForTesting scope(&api);
  EXPECT_FALSE(CheckHandleTypeIsTransferable(reinterpret_cast<HANDLE>(0x40)));

  // A refused transfer sends nothing and closes the handle here.
  HANDLE event = NewEvent();
  testing_support::HandleClosureWatch event_watch(event);
  DoviHandleInTransit handle{DoviPlatformHandle(event)};
  EXPECT_FALSE(handle.TransferToProcess(base::Process::Current(), /*check_type=*/true));
  EXPECT_FALSE(handle.has_remote_handle());
  EXPECT_FALSE(handle.local_handle().is_valid());
  EXPECT_TRUE(event_watch.IsClosed());
}

TEST(DoviHandleTypeCheckTest, WithProtectionsOffEveryTypeGoesUnasked) {
  FakeHandleTypeApi api;
  api.enabled = false;
  api.type_name = L"Event";
  ScopedHandleTypeApiForTesting scope(&api);
  EXPECT_TRUE(CheckHandleTypeIsTransferable(reinterpret_cast<HANDLE>(0x40)));
  DoviHandleInTransit handle{DoviPlatformHandle(NewEvent())};
  EXPECT_TRUE(handle.TransferToProcess(base::Process::Current(), /*check_type=*/true));
  EXPECT_TRUE(handle.has_remote_handle());
  EXPECT_EQ(0, api.queries);
}

TEST(DoviHandleTypeCheckTest, UncheckedTransfersNeverAsk) {
  FakeHandleTypeApi api;
  api.type_name = L"Event";
  ScopedHandleTypeApiForTesting scope(&api);
  DoviHandleInTransit handle{DoviPlatformHandle(NewEvent())};
  EXPECT_TRUE(handle.TransferToProcess(base::Process::Current(), /*check_type=*/false));
  EXPECT_EQ(0, api.queries);
}

// The real platform's names, as the system reports them.
TEST(DoviHandleTypeCheckTest, RealSectionsAndFilesPass) {
  ASSERT_TRUE(base::FeatureList::IsEnabled(kDoviHandleTypeProtections));
  HANDLE section = test::MakeSectionWithText("t");
  ASSERT_NE(nullptr, section);
  EXPECT_TRUE(CheckHandleTypeIsTransferable(section));
  // Opened without sharing: the file lies in a folder of the test's own, so another process
  // running this test at the same moment cannot hold it.
  testing_support::ScopedTempDir temp;
  ASSERT_TRUE(temp.IsValid());
  HANDLE file =
      ::CreateFileW(temp.path().Append(L"dovi_type_check.tmp").value().c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  EXPECT_TRUE(CheckHandleTypeIsTransferable(file));
  ::CloseHandle(file);
  ::CloseHandle(section);
}

TEST_F(DoviHandleTypeCheckDeathTest, RealEventStopsACheckedTransfer) {
  EXPECT_IMMEDIATE_CRASH({
    DoviHandleInTransit handle{DoviPlatformHandle(NewEvent())};
    handle.TransferToProcess(base::Process::Current(), /*check_type=*/true);
  });
}

TEST_F(DoviHandleTypeCheckDeathTest, PseudoHandlesStopTheProcess) {
  EXPECT_IMMEDIATE_CRASH(DuplicateHandleForTransit(::GetCurrentProcess(), ::GetCurrentProcess(),
                                                   ::GetCurrentProcess(), false));
}

// ---------------------------------------------------------------------------------------------
// Moving handles into other processes

// A child that only waits until its parent ends it.
TEST(DoviHandleChild, Idle) {
  if (test::ChildArgument() != "idle")
    GTEST_SKIP() << "runs only as a child of the handle tests";
  ::Sleep(60000);
  ::ExitProcess(0);
}

// Whether `value` is an open handle inside `process` naming the object of `witness` (a value
// closed there may be reused at once by the child's own start-up).
bool IsOpenIn(const base::Process& process, uint64_t value, HANDLE witness) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(process.Handle(), reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(),
                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  const bool same = test::NamesSameObject(reinterpret_cast<uint64_t>(copy), witness);
  ::CloseHandle(copy);
  return same;
}

class DoviHandleTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = test::StartChildTest("DoviHandleChild.Idle", "idle");
    ASSERT_TRUE(child_.IsValid()) << "CreateProcess failed with error " << ::GetLastError();
  }
  void TearDown() override {
    if (child_.IsValid())
      child_.Terminate(0, true);
  }

  base::Process child_;
};

TEST_F(DoviHandleTransferTest, TransferredSectionLivesInTheChildAndIsClosedThereWhenDropped) {
  HANDLE section = test::MakeSectionWithText("for the child");
  HANDLE witness = test::Witness(section);
  {
    DoviHandleInTransit handle{DoviPlatformHandle(section)};
    ASSERT_TRUE(handle.TransferToProcess(child_.Duplicate(), /*check_type=*/true));
    ASSERT_TRUE(handle.has_remote_handle());
    EXPECT_FALSE(handle.local_handle().is_valid());
    // Moved, not copied.
    EXPECT_FALSE(test::NamesSameObject(reinterpret_cast<uint64_t>(section), witness));
    ASSERT_TRUE(IsOpenIn(child_, handle.remote_handle(), witness));
    // The section's contents came along.
    HANDLE back = nullptr;
    ASSERT_TRUE(::DuplicateHandle(child_.Handle(), reinterpret_cast<HANDLE>(handle.remote_handle()),
                                  ::GetCurrentProcess(), &back, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ("for the child", test::ReadSectionText(back));
    ::CloseHandle(back);

    // Untaken: dropping it closes it inside the child.
    const uint64_t remote = handle.remote_handle();
    DoviHandleInTransit moved(std::move(handle));
    EXPECT_FALSE(handle.has_remote_handle());
    EXPECT_FALSE(handle.owning_process().IsValid());
    moved = DoviHandleInTransit();
    EXPECT_FALSE(IsOpenIn(child_, remote, witness));
  }
  ::CloseHandle(witness);
}

TEST_F(DoviHandleTransferTest, ReleasedToTheReceiverStaysOpenThere) {
  HANDLE section = test::MakeSectionWithText("kept");
  HANDLE witness = test::Witness(section);
  DoviHandleInTransit handle{DoviPlatformHandle(section)};
  ASSERT_TRUE(handle.TransferToProcess(child_.Duplicate(), /*check_type=*/false));
  const uint64_t remote = handle.remote_handle();
  handle.ReleaseToReceiver();
  handle = DoviHandleInTransit();
  EXPECT_TRUE(IsOpenIn(child_, remote, witness));
  ::CloseHandle(witness);
}

// Handing many transferred handles to the receiver leaves no handle behind here (the copies
// of the child's process handle are closed).
TEST_F(DoviHandleTransferTest, ReleasingToTheReceiverLeaksNothingHere) {
  auto transfer_and_release = [this] {
    DoviHandleInTransit handle{DoviPlatformHandle(test::MakeSectionWithText("n"))};
    ASSERT_TRUE(handle.TransferToProcess(child_.Duplicate(), /*check_type=*/false));
    const uint64_t remote = handle.remote_handle();
    handle.ReleaseToReceiver();
    // Closed in the child by the test, as the receiver would.
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(child_.Handle(), reinterpret_cast<HANDLE>(remote),
                                  ::GetCurrentProcess(), &copy, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    ::CloseHandle(copy);
  };
  // This process's handles to the child: the fixture's own, nothing more.
  auto handles_to_child = [this] {
    int count = 0;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
      if (test::NamesSameObject(value, child_.Handle()))
        ++count;
    }
    return count;
  };
  const int before = handles_to_child();
  for (int i = 0; i < 16; ++i)
    transfer_and_release();
  EXPECT_EQ(before, handles_to_child());
}

TEST_F(DoviHandleTransferTest, TerminatingTargetGetsNoHandleAndNothingStops) {
  base::Process target = child_.Duplicate();
  ASSERT_TRUE(child_.Terminate(0, true));
  HANDLE section = test::MakeSectionWithText("too late");
  testing_support::HandleClosureWatch section_watch(section);
  DoviHandleInTransit handle{DoviPlatformHandle(section)};
  EXPECT_FALSE(handle.TransferToProcess(std::move(target), /*check_type=*/true));
  EXPECT_FALSE(handle.has_remote_handle());
  EXPECT_FALSE(handle.owning_process().IsValid());
  // The local handle went with the failed duplication.
  EXPECT_TRUE(section_watch.IsClosed());
}

}  // namespace
}  // namespace dovi
