// Shared fixtures of the stack-sampling tests: the test module with a CodeView record (and a
// thread spinning inside it), an independent parse of a PE file's CodeView identity, and an
// unwinder over the system's unwind tables. Test-only, header-only.

#ifndef BASE_PROFILER_TEST_SAMPLING_TEST_SUPPORT_H_
#define BASE_PROFILER_TEST_SAMPLING_TEST_SUPPORT_H_

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/profiler/module_cache.h"
#include "base/profiler/stack_copier.h"
#include "base/profiler/stack_sampling_profiler.h"

namespace base::profiler_test {

using SpinFunction = long (*)(volatile long* stop, volatile long* counter);

inline std::wstring ModuleDirectory() {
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

inline std::optional<FileDebugId> ParseFileDebugId(const std::wstring& path) {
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

inline constexpr wchar_t kTestModule[] = L"sampling_test_module.dll";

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

// Unwinds with the system's unwind tables, reading the copied stack through the rewritten
// registers; a frame outside any module ends the walk.
class TableUnwinder : public Unwinder {
 public:
  // Maps frames through `cache`, or through the cache a sampler gave it when null.
  explicit TableUnwinder(ModuleCache* cache = nullptr) : cache_(cache) {}
  bool CanUnwindFrom(const Frame& frame) const override { return frame.module != nullptr; }
  UnwindResult TryUnwind(UnwinderStateCapture*, CONTEXT* context, uintptr_t stack_top,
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
    ModuleCache* cache = cache_ ? cache_ : module_cache();
    stack->emplace_back(context->Rip, cache->GetModuleForAddress(context->Rip));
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

// Ends the sampling thread when it goes out of scope (after the test's profilers are gone, so
// the thread is idle), so that none outlives the test. A sampling thread left waiting for its
// idle shutdown would wake in a later test; a wait it enters while that test records the
// "base" category is a blocking-call slice whose end it writes after the recorder is gone.
class ScopedSamplingThreadEnd {
 public:
  ScopedSamplingThreadEnd() = default;
  ScopedSamplingThreadEnd(const ScopedSamplingThreadEnd&) = delete;
  ScopedSamplingThreadEnd& operator=(const ScopedSamplingThreadEnd&) = delete;
  ~ScopedSamplingThreadEnd() {
    StackSamplingProfiler::TestPeer::ShutdownAssumingIdle(/*simulate_intervening_add=*/false);
  }
};

}  // namespace base::profiler_test

#endif  // BASE_PROFILER_TEST_SAMPLING_TEST_SUPPORT_H_
