/*
 * Checks the profiler's Windows pieces against independent sources. Module records are compared
 * with a separate parse of the test module's file on disk, and pointer rewriting in the stack copy
 * with hand-built words. The suspending copier and the stack walk run against a live thread
 * spinning inside the test module. A scripted unwinder checks the rules by which a walk ends.
 */
#include "base/profiler/stack_copier.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

#include "base/files/file_path.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/test/sampling_test_support.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

using profiler_test::FileDebugId;
using profiler_test::kTestModule;
using profiler_test::ModuleDirectory;
using profiler_test::ParseFileDebugId;
using profiler_test::SamplingTestModule;
using profiler_test::SpinningThread;
using profiler_test::TableUnwinder;

TEST(ModuleCacheTest, ModuleIdComesFromThePdbRecord) {
  const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
  // The ID is the GUID's fields in hex in declaration order, 12345678, 9ABC, DEF0 and then the
  // eight bytes 0102030405060708, followed by the age 17 in decimal.
  EXPECT_EQ(ModuleCache::MakeModuleId(guid, 17), "123456789ABCDEF0010203040506070817");
}

TEST(ModuleCacheTest, NativeModuleMatchesAnIndependentParseOfItsFile) {
  SamplingTestModule module;
  ASSERT_NE(module.handle(), nullptr);
  ASSERT_NE(module.spin(), nullptr);
  // Base size, ID and PDB name come from reading the module's file, not from the loader or the
  // cache.
  const std::optional<FileDebugId> parsed = ParseFileDebugId(ModuleDirectory() + kTestModule);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->id.size(), 33u) << parsed->id;  // 32 digits and an age of one digit.

  ModuleCache cache;
  const auto address = reinterpret_cast<uintptr_t>(module.spin());
  const ModuleCache::Module* found = cache.GetModuleForAddress(address);
  ASSERT_NE(found, nullptr);
  // The record's base must equal the module handle, which is the load address of the image.
  EXPECT_EQ(found->GetBaseAddress(), reinterpret_cast<uintptr_t>(module.handle()));
  EXPECT_EQ(found->GetSize(), parsed->size_of_image);
  EXPECT_EQ(found->GetId(), parsed->id);
  EXPECT_EQ(found->GetDebugBasename().value(), L"sampling_test_module.pdb");
  EXPECT_EQ(FilePath(UTF8ToWide(parsed->pdb_name)).BaseName().value(), L"sampling_test_module.pdb");
  EXPECT_TRUE(found->IsNative());
  // Another address of the module gives the same record, found without the loader.
  EXPECT_EQ(cache.GetExistingModuleForAddress(found->GetBaseAddress()), found);
  // The image covers [base, base + size), so its last byte maps to the same record.
  EXPECT_EQ(cache.GetModuleForAddress(found->GetBaseAddress() + found->GetSize() - 1), found);
  // One past the last byte lies outside the record, and GetExistingModuleForAddress reports no
  // module there.
  EXPECT_EQ(cache.GetExistingModuleForAddress(found->GetBaseAddress() + found->GetSize()), nullptr);
}

TEST(ModuleCacheTest, AModuleIsPinnedOnceWhileItsRecordLives) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  {
    ModuleCache cache;
    const auto address = reinterpret_cast<uintptr_t>(module.spin());
    ASSERT_NE(cache.GetModuleForAddress(address), nullptr);
    // A second address in the same module must not take a second reference. Otherwise the module
    // would stay loaded after the cache dies, and the last check would fail.
    ASSERT_NE(cache.GetModuleForAddress(address + 1), nullptr);
    module.Release();
    // The cache's reference keeps it loaded.
    EXPECT_NE(::GetModuleHandleW(kTestModule), nullptr);
  }
  // The cache took one reference and gave it back.
  EXPECT_EQ(::GetModuleHandleW(kTestModule), nullptr);
}

TEST(ModuleCacheTest, AddressesOutsideModules) {
  ModuleCache cache;
  // Address 1 lies in no mapped image, so there is no record.
  EXPECT_EQ(cache.GetModuleForAddress(1), nullptr);
  std::vector<uint8_t> heap(64);
  EXPECT_EQ(cache.GetModuleForAddress(reinterpret_cast<uintptr_t>(heap.data())), nullptr);
  // The test executable carries no PDB record: no ID, but a base and a size.
  const ModuleCache::Module* exe =
      cache.GetModuleForAddress(reinterpret_cast<uintptr_t>(&ModuleDirectory));
  ASSERT_NE(exe, nullptr);
  // The checks below need an executable without a PDB record, so the test is skipped when the
  // parse finds an ID.
  if (!ParseFileDebugId(ModuleDirectory() + L"base_metrics_unittests.exe")->id.empty())
    GTEST_SKIP() << "the test executable has a PDB record";
  EXPECT_EQ(exe->GetId(), "");
  EXPECT_TRUE(exe->GetDebugBasename().empty());
  EXPECT_GT(exe->GetSize(), 0u);
}

TEST(StackCopyTest, WordsPointingIntoTheStackAreRewritten) {
  alignas(16) uintptr_t original[8] = {};
  // original is 16-aligned, so bottom at original[1] sits 8 bytes past a 16-byte boundary and top
  // at original[8] lies 56 bytes, seven words, above it.
  const auto* bottom = reinterpret_cast<const uint8_t*>(&original[1]);  // 8 mod 16.
  const uintptr_t* top = &original[8];
  const auto top_value = reinterpret_cast<uintptr_t>(top);
  original[2] = top_value - 1;                        // One byte below the top: rewritten.
  original[3] = top_value;                            // The top itself: kept.
  original[4] = reinterpret_cast<uintptr_t>(bottom);  // The bottom: rewritten.
  original[5] = 12345;
  alignas(16) uintptr_t copy[10] = {};
  // Words in [bottom, top) are moved by (start - bottom). Other words are copied as they are, so
  // top_value and 12345 come out unchanged.
  const uint8_t* start = CopyStackContentsAndRewritePointers(bottom, top, copy);
  // copy is 16-aligned, so keeping bottom's 8 mod 16 puts start at copy + 8. The 56 copied bytes
  // end at copy + 64, inside copy's 80.
  EXPECT_EQ(start, reinterpret_cast<const uint8_t*>(copy) + 8);  // Same alignment mod 16.
  const auto start_value = reinterpret_cast<uintptr_t>(start);
  // top - 1 lies 55 bytes above bottom, so it becomes start + 55, written as 7 * 8 - 1.
  EXPECT_EQ(copy[2], start_value + 7 * 8 - 1);
  EXPECT_EQ(copy[3], top_value);
  EXPECT_EQ(copy[4], start_value);
  EXPECT_EQ(copy[5], 12345u);
}

class CountingDelegate : public StackCopierSuspend::Delegate {
 public:
  // Counts the copier's calls while the thread is stopped. The sampling test expects exactly one
  // per copy.
  void OnStackCopy() override { ++calls; }
  int calls = 0;
};

TEST(StackSamplingTest, AThreadIsSuspendedCopiedAndItsFramesMappedToModules) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  const std::optional<FileDebugId> parsed = ParseFileDebugId(ModuleDirectory() + kTestModule);
  ASSERT_TRUE(parsed);
  SpinningThread thread(module.spin());

  auto delegate = std::make_unique<SuspendableThreadDelegateWin>(thread.thread_id());
  ASSERT_TRUE(delegate->IsValid());
  // Read before the delegate moves into the copier, to compare the copy's top with the real
  // stack's alignment mod 16.
  const uintptr_t original_top = delegate->GetStackBaseAddress();
  StackCopierSuspend copier(std::move(delegate));
  StackBuffer buffer(StackBuffer::kDefaultSize);
  CONTEXT context;
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  CountingDelegate copy_delegate;
  ASSERT_TRUE(copier.CopyStack(&buffer, &stack_top, &timestamp, &context, &copy_delegate));
  EXPECT_EQ(copy_delegate.calls, 1);
  EXPECT_FALSE(timestamp.is_null());
  EXPECT_TRUE(thread.IsRunning());

  // The copy lies in the buffer and the stack pointer was moved into it.
  const auto buffer_start = reinterpret_cast<uintptr_t>(buffer.buffer());
  EXPECT_GT(stack_top, buffer_start);
  EXPECT_LE(stack_top, buffer_start + buffer.size());
  // The copy keeps the original top's alignment mod 16, so frame layouts that depend on alignment
  // read the same in the buffer.
  EXPECT_EQ(stack_top % 16, original_top % 16);
  EXPECT_GE(context.Rsp, buffer_start);
  // Rsp was rewritten into the buffer and lies below the copy's top, which is the top of the stack
  // within the buffer.
  EXPECT_LT(context.Rsp, stack_top);

  ModuleCache cache;
  const auto module_base = reinterpret_cast<uintptr_t>(module.handle());
  {
    // Without unwinders the sample is the instruction pointer alone, inside the module.
    CONTEXT first = context;
    // Each walk gets its own CONTEXT through a non-const pointer, so context stays as copied for
    // the walks after it.
    const std::vector<Frame> frames = WalkStack(&cache, &first, stack_top, {});
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_NE(frames[0].module, nullptr);
    EXPECT_EQ(frames[0].module->GetBaseAddress(), module_base);
    EXPECT_EQ(frames[0].module->GetId(), parsed->id);
  }

  // Unwinding the copy leads from the module back into this executable's thread code.
  TableUnwinder unwinder(&cache);
  CONTEXT walked = context;
  // The table unwinder gets a null capture here, as WalkStack is given a plain pair.
  const std::vector<Frame> frames = WalkStack(&cache, &walked, stack_top, {{&unwinder, nullptr}});
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].module->GetBaseAddress(), module_base);
  const ModuleCache::Module* exe =
      cache.GetModuleForAddress(reinterpret_cast<uintptr_t>(&ModuleDirectory));
  ASSERT_NE(exe, nullptr);
  ASSERT_NE(frames[1].module, nullptr);
  EXPECT_EQ(frames[1].module, exe);

  // A clone of exactly the copied size walks the same way.
  CONTEXT cloned_context = context;
  uintptr_t cloned_top = stack_top;
  // The clone holds only the bytes from the buffer's start up to stack_top. The top and Rsp passed
  // in are moved into it.
  std::unique_ptr<StackBuffer> clone = copier.CloneStack(buffer, &cloned_top, &cloned_context);
  EXPECT_EQ(clone->size(), stack_top - buffer_start);
  EXPECT_EQ(cloned_top, reinterpret_cast<uintptr_t>(clone->buffer()) + clone->size());
  // Rsp keeps the same offset from the start of its buffer in the clone as in the copy.
  EXPECT_EQ(cloned_context.Rsp - reinterpret_cast<uintptr_t>(clone->buffer()),
            context.Rsp - buffer_start);
  const std::vector<Frame> cloned_frames =
      WalkStack(&cache, &cloned_context, cloned_top, {{&unwinder, nullptr}});
  ASSERT_EQ(cloned_frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(cloned_frames[i].instruction_pointer, frames[i].instruction_pointer) << i;
}

TEST(StackSamplingTest, AStackLargerThanTheBufferGivesNoCopyAndTheThreadRuns) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  StackCopierSuspend copier(std::make_unique<SuspendableThreadDelegateWin>(thread.thread_id()));
  // A 64-byte buffer cannot hold the spinning thread's live stack, so the copy is refused.
  // IsRunning then shows that the thread was not left suspended.
  StackBuffer buffer(64);
  CONTEXT context;
  uintptr_t stack_top = 0;
  TimeTicks timestamp;
  EXPECT_FALSE(copier.CopyStack(&buffer, &stack_top, &timestamp, &context, nullptr));
  EXPECT_TRUE(thread.IsRunning());

  // A thread that cannot be opened gives no copy either.
  StackCopierSuspend missing(std::make_unique<SuspendableThreadDelegateWin>(0));
  StackBuffer big(StackBuffer::kDefaultSize);
  EXPECT_FALSE(missing.CopyStack(&big, &stack_top, &timestamp, &context, nullptr));
}

class ScriptedUnwinder : public Unwinder {
 public:
  // Acceptance, result and the number of frames to add are fixed at construction, so each case
  // scripts one unwinder step exactly.
  ScriptedUnwinder(bool accepts, UnwindResult result, int frames_to_add)
      : accepts_(accepts), result_(result), frames_to_add_(frames_to_add) {}
  bool CanUnwindFrom(const Frame&) const override { return accepts_; }
  UnwindResult TryUnwind(UnwinderStateCapture*, CONTEXT*, uintptr_t,
                         std::vector<Frame>* stack) override {
    ++calls;
    for (int i = 0; i < frames_to_add_; ++i)
      stack->emplace_back(0x1000 + stack->size(), nullptr);
    return result_;
  }
  int calls = 0;

 private:
  const bool accepts_;
  const UnwindResult result_;
  const int frames_to_add_;
};

TEST(StackSamplingTest, WalkEndsByResultOrWhenNoFrameIsAdded) {
  ModuleCache cache;
  CONTEXT context = {};
  context.Rip = 0x10;
  struct Case {
    const char* what;
    bool accepts;
    UnwindResult result;
    int frames_to_add;
    size_t expected_frames;
    int expected_calls;
  } cases[] = {
      {"no unwinder accepts", false, UnwindResult::kUnrecognizedFrame, 1, 1, 0},
      {"code 1 without a frame", true, UnwindResult::kUnrecognizedFrame, 0, 1, 1},
      {"completed", true, UnwindResult::kCompleted, 3, 4, 1},
      {"aborted", true, UnwindResult::kAborted, 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUnwinder unwinder(c.accepts, c.result, c.frames_to_add);
    // Rip 0x10 lies in no module, so the first frame always has a null module. A stack top of 0 is
    // never read by the scripted unwinder.
    const std::vector<Frame> frames = WalkStack(&cache, &context, 0, {{&unwinder, nullptr}});
    EXPECT_EQ(frames.size(), c.expected_frames);
    EXPECT_EQ(frames[0].instruction_pointer, 0x10u);
    EXPECT_EQ(frames[0].module, nullptr);
    EXPECT_EQ(unwinder.calls, c.expected_calls);
  }
  // The first accepting unwinder in order is asked.
  ScriptedUnwinder refuses(false, UnwindResult::kCompleted, 1);
  ScriptedUnwinder accepts(true, UnwindResult::kCompleted, 1);
  // refuses is never called. accepts adds one frame and completes, which gives 1 + 1 = 2 frames.
  EXPECT_EQ(WalkStack(&cache, &context, 0, {{&refuses, nullptr}, {&accepts, nullptr}}).size(), 2u);
  EXPECT_EQ(refuses.calls, 0);
  EXPECT_EQ(accepts.calls, 1);
}

}  // namespace
}  // namespace base
