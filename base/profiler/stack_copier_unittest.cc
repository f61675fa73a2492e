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
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

using SpinFunction = long (*)(volatile long* stop, volatile long* counter);

std::wstring ModuleDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring text(path, length);
  return text.substr(0, text.find_last_of(L"\\/") + 1);
}

// The CodeView identity of a PE file, read from the file on disk (section table, debug
// directory, RSDS record) without the loader or the code under test.
struct FileDebugId {
  uint32_t size_of_image = 0;
  std::string id;
  std::string pdb_name;
};

template <typename T>
bool ReadAt(const std::vector<uint8_t>& file, size_t offset, T* out) {
  if (offset > file.size() || file.size() - offset < sizeof(T))
    return false;
  memcpy(out, file.data() + offset, sizeof(T));
  return true;
}

std::optional<FileDebugId> ParseFileDebugId(const std::wstring& path) {
  std::vector<uint8_t> file;
  FILE* in = _wfopen(path.c_str(), L"rb");
  if (!in)
    return std::nullopt;
  uint8_t chunk[4096];
  size_t read = 0;
  while ((read = fread(chunk, 1, sizeof(chunk), in)) > 0)
    file.insert(file.end(), chunk, chunk + read);
  fclose(in);
  uint32_t pe_offset = 0;
  if (!ReadAt(file, 0x3c, &pe_offset))
    return std::nullopt;
  uint32_t signature = 0;
  uint16_t section_count = 0, optional_size = 0;
  if (!ReadAt(file, pe_offset, &signature) || signature != 0x00004550 ||
      !ReadAt(file, pe_offset + 6, &section_count) ||
      !ReadAt(file, pe_offset + 20, &optional_size)) {
    return std::nullopt;
  }
  const size_t optional = pe_offset + 24;
  FileDebugId result;
  uint32_t debug_rva = 0, debug_size = 0;
  // PE32+: SizeOfImage at 56, data directories from 112, debug is entry 6.
  if (!ReadAt(file, optional + 56, &result.size_of_image) ||
      !ReadAt(file, optional + 112 + 6 * 8, &debug_rva) ||
      !ReadAt(file, optional + 112 + 6 * 8 + 4, &debug_size)) {
    return std::nullopt;
  }
  auto rva_to_offset = [&](uint32_t rva) -> std::optional<size_t> {
    for (uint16_t i = 0; i < section_count; ++i) {
      const size_t header = optional + optional_size + i * 40;
      uint32_t virtual_size = 0, virtual_address = 0, raw_offset = 0;
      if (!ReadAt(file, header + 8, &virtual_size) ||
          !ReadAt(file, header + 12, &virtual_address) || !ReadAt(file, header + 20, &raw_offset))
        return std::nullopt;
      if (rva >= virtual_address && rva < virtual_address + virtual_size)
        return raw_offset + (rva - virtual_address);
    }
    return std::nullopt;
  };
  if (debug_rva == 0)
    return result;
  const std::optional<size_t> directory = rva_to_offset(debug_rva);
  if (!directory)
    return std::nullopt;
  for (uint32_t entry = 0; entry + 28 <= debug_size; entry += 28) {
    uint32_t type = 0, data_size = 0, data_offset = 0;
    ReadAt(file, *directory + entry + 12, &type);
    ReadAt(file, *directory + entry + 16, &data_size);
    ReadAt(file, *directory + entry + 24, &data_offset);
    uint32_t magic = 0;
    if (type != 2 || !ReadAt(file, data_offset, &magic) || magic != 0x53445352)  // "RSDS"
      continue;
    uint8_t guid[16];
    uint32_t age = 0;
    if (!ReadAt(file, data_offset + 4, &guid) || !ReadAt(file, data_offset + 20, &age))
      return std::nullopt;
    char text[80];
    // The GUID's first three fields are little-endian numbers, the last eight bytes as stored.
    snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X%02X%02X", guid[3], guid[2], guid[1],
             guid[0], guid[5], guid[4], guid[7], guid[6]);
    result.id = text;
    for (int i = 8; i < 16; ++i) {
      snprintf(text, sizeof(text), "%02X", guid[i]);
      result.id += text;
    }
    result.id += std::to_string(age);
    for (size_t at = data_offset + 24;
         at < data_offset + data_size && at < file.size() && file[at] != 0; ++at) {
      result.pdb_name += static_cast<char>(file[at]);
    }
    return result;
  }
  return result;
}

const wchar_t kTestModule[] = L"sampling_test_module.dll";

class SamplingTestModule {
 public:
  SamplingTestModule() {
    handle_ = ::LoadLibraryW((ModuleDirectory() + kTestModule).c_str());
    if (handle_)
      spin_ = reinterpret_cast<SpinFunction>(
          reinterpret_cast<void*>(::GetProcAddress(handle_, "SpinInModule")));
  }
  ~SamplingTestModule() {
    if (handle_)
      ::FreeLibrary(handle_);
  }
  HMODULE handle() const { return handle_; }
  SpinFunction spin() const { return spin_; }
  void Release() {
    ::FreeLibrary(handle_);
    handle_ = nullptr;
  }

 private:
  HMODULE handle_ = nullptr;
  SpinFunction spin_ = nullptr;
};

TEST(ModuleCacheTest, ModuleIdComesFromThePdbRecord) {
  const GUID guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
  EXPECT_EQ(ModuleCache::MakeModuleId(guid, 17), "123456789ABCDEF0010203040506070817");
}

TEST(ModuleCacheTest, NativeModuleMatchesAnIndependentParseOfItsFile) {
  SamplingTestModule module;
  ASSERT_NE(module.handle(), nullptr);
  ASSERT_NE(module.spin(), nullptr);
  const std::optional<FileDebugId> parsed = ParseFileDebugId(ModuleDirectory() + kTestModule);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->id.size(), 33u) << parsed->id;  // 32 digits and an age of one digit.

  ModuleCache cache;
  const auto address = reinterpret_cast<uintptr_t>(module.spin());
  const ModuleCache::Module* found = cache.GetModuleForAddress(address);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetBaseAddress(), reinterpret_cast<uintptr_t>(module.handle()));
  EXPECT_EQ(found->GetSize(), parsed->size_of_image);
  EXPECT_EQ(found->GetId(), parsed->id);
  EXPECT_EQ(found->GetDebugBasename().value(), L"sampling_test_module.pdb");
  EXPECT_EQ(FilePath(UTF8ToWide(parsed->pdb_name)).BaseName().value(), L"sampling_test_module.pdb");
  EXPECT_TRUE(found->IsNative());
  // Another address of the module gives the same record, found without the loader.
  EXPECT_EQ(cache.GetExistingModuleForAddress(found->GetBaseAddress()), found);
  EXPECT_EQ(cache.GetModuleForAddress(found->GetBaseAddress() + found->GetSize() - 1), found);
  EXPECT_EQ(cache.GetExistingModuleForAddress(found->GetBaseAddress() + found->GetSize()), nullptr);
}

TEST(ModuleCacheTest, AModuleIsPinnedOnceWhileItsRecordLives) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  {
    ModuleCache cache;
    const auto address = reinterpret_cast<uintptr_t>(module.spin());
    ASSERT_NE(cache.GetModuleForAddress(address), nullptr);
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
  EXPECT_EQ(cache.GetModuleForAddress(1), nullptr);
  std::vector<uint8_t> heap(64);
  EXPECT_EQ(cache.GetModuleForAddress(reinterpret_cast<uintptr_t>(heap.data())), nullptr);
  // The test executable carries no PDB record: no ID, but a base and a size.
  const ModuleCache::Module* exe =
      cache.GetModuleForAddress(reinterpret_cast<uintptr_t>(&ModuleDirectory));
  ASSERT_NE(exe, nullptr);
  if (!ParseFileDebugId(ModuleDirectory() + L"base_metrics_unittests.exe")->id.empty())
    GTEST_SKIP() << "the test executable has a PDB record";
  EXPECT_EQ(exe->GetId(), "");
  EXPECT_TRUE(exe->GetDebugBasename().empty());
  EXPECT_GT(exe->GetSize(), 0u);
}

TEST(StackCopyTest, WordsPointingIntoTheStackAreRewritten) {
  alignas(16) uintptr_t original[8] = {};
  const auto* bottom = reinterpret_cast<const uint8_t*>(&original[1]);  // 8 mod 16.
  const uintptr_t* top = &original[8];
  const auto top_value = reinterpret_cast<uintptr_t>(top);
  original[2] = top_value - 1;                        // One byte below the top: rewritten.
  original[3] = top_value;                            // The top itself: kept.
  original[4] = reinterpret_cast<uintptr_t>(bottom);  // The bottom: rewritten.
  original[5] = 12345;
  alignas(16) uintptr_t copy[10] = {};
  const uint8_t* start = CopyStackContentsAndRewritePointers(bottom, top, copy);
  EXPECT_EQ(start, reinterpret_cast<const uint8_t*>(copy) + 8);  // Same alignment mod 16.
  const auto start_value = reinterpret_cast<uintptr_t>(start);
  EXPECT_EQ(copy[2], start_value + 7 * 8 - 1);
  EXPECT_EQ(copy[3], top_value);
  EXPECT_EQ(copy[4], start_value);
  EXPECT_EQ(copy[5], 12345u);
}

// Unwinds with the system's unwind tables, reading the copied stack through the rewritten
// registers; a frame outside any module ends the walk.
class TableUnwinder : public Unwinder {
 public:
  explicit TableUnwinder(ModuleCache* cache) : cache_(cache) {}
  bool CanUnwindFrom(const Frame& frame) const override { return frame.module != nullptr; }
  UnwindResult TryUnwind(CONTEXT* context, uintptr_t stack_top,
                         std::vector<Frame>* stack) override {
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context->Rip, &image_base, nullptr);
    if (function) {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context->Rip, function, context,
                         &handler_data, &establisher, nullptr);
    } else {
      // A leaf: the return address is on top of the stack.
      context->Rip = *reinterpret_cast<DWORD64*>(context->Rsp);
      context->Rsp += 8;
    }
    if (context->Rip == 0 || context->Rsp >= stack_top)
      return UnwindResult::kCompleted;
    stack->emplace_back(context->Rip, cache_->GetModuleForAddress(context->Rip));
    return UnwindResult::kUnrecognizedFrame;
  }

 private:
  ModuleCache* const cache_;
};

// A thread spinning inside the test module until told to stop.
class SpinningThread {
 public:
  explicit SpinningThread(SpinFunction spin)
      : thread_([this, spin] {
          thread_id_ = ::GetCurrentThreadId();
          spin(&stop_, &counter_);
        }) {
    while (counter_ == 0)
      ::Sleep(1);
  }
  ~SpinningThread() {
    stop_ = 1;
    thread_.join();
  }
  uint32_t thread_id() const { return thread_id_; }
  // Whether the thread still runs: its counter moves.
  bool IsRunning() const {
    const long before = counter_;
    for (int i = 0; i < 1000 && counter_ == before; ++i)
      ::Sleep(1);
    return counter_ != before;
  }

 private:
  volatile long stop_ = 0;
  volatile long counter_ = 0;
  std::atomic<uint32_t> thread_id_{0};
  std::thread thread_;
};

class CountingDelegate : public StackCopierSuspend::Delegate {
 public:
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
  EXPECT_EQ(stack_top % 16, original_top % 16);
  EXPECT_GE(context.Rsp, buffer_start);
  EXPECT_LT(context.Rsp, stack_top);

  ModuleCache cache;
  const auto module_base = reinterpret_cast<uintptr_t>(module.handle());
  {
    // Without unwinders the sample is the instruction pointer alone, inside the module.
    CONTEXT first = context;
    const std::vector<Frame> frames = WalkStack(&cache, &first, stack_top, {});
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_NE(frames[0].module, nullptr);
    EXPECT_EQ(frames[0].module->GetBaseAddress(), module_base);
    EXPECT_EQ(frames[0].module->GetId(), parsed->id);
  }

  // Unwinding the copy leads from the module back into this executable's thread code.
  TableUnwinder unwinder(&cache);
  CONTEXT walked = context;
  const std::vector<Frame> frames = WalkStack(&cache, &walked, stack_top, {&unwinder});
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
  std::unique_ptr<StackBuffer> clone = copier.CloneStack(buffer, &cloned_top, &cloned_context);
  EXPECT_EQ(clone->size(), stack_top - buffer_start);
  EXPECT_EQ(cloned_top, reinterpret_cast<uintptr_t>(clone->buffer()) + clone->size());
  EXPECT_EQ(cloned_context.Rsp - reinterpret_cast<uintptr_t>(clone->buffer()),
            context.Rsp - buffer_start);
  const std::vector<Frame> cloned_frames =
      WalkStack(&cache, &cloned_context, cloned_top, {&unwinder});
  ASSERT_EQ(cloned_frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(cloned_frames[i].instruction_pointer, frames[i].instruction_pointer) << i;
}

TEST(StackSamplingTest, AStackLargerThanTheBufferGivesNoCopyAndTheThreadRuns) {
  SamplingTestModule module;
  ASSERT_NE(module.spin(), nullptr);
  SpinningThread thread(module.spin());
  StackCopierSuspend copier(std::make_unique<SuspendableThreadDelegateWin>(thread.thread_id()));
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
  ScriptedUnwinder(bool accepts, UnwindResult result, int frames_to_add)
      : accepts_(accepts), result_(result), frames_to_add_(frames_to_add) {}
  bool CanUnwindFrom(const Frame&) const override { return accepts_; }
  UnwindResult TryUnwind(CONTEXT*, uintptr_t, std::vector<Frame>* stack) override {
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
    const std::vector<Frame> frames = WalkStack(&cache, &context, 0, {&unwinder});
    EXPECT_EQ(frames.size(), c.expected_frames);
    EXPECT_EQ(frames[0].instruction_pointer, 0x10u);
    EXPECT_EQ(frames[0].module, nullptr);
    EXPECT_EQ(unwinder.calls, c.expected_calls);
  }
  // The first accepting unwinder in order is asked.
  ScriptedUnwinder refuses(false, UnwindResult::kCompleted, 1);
  ScriptedUnwinder accepts(true, UnwindResult::kCompleted, 1);
  EXPECT_EQ(WalkStack(&cache, &context, 0, {&refuses, &accepts}).size(), 2u);
  EXPECT_EQ(refuses.calls, 0);
  EXPECT_EQ(accepts.calls, 1);
}

}  // namespace
}  // namespace base
