// Fake snapshots for the minidump writers' tests: memory whose bytes are a pattern of its
// address (or that cannot be read), and a process whose system, threads, modules, unloaded
// modules, exception, handles, memory map and annotations a test fills in as it likes, each
// object owning what it hands out. Test-only.
//
//   test::FakeProcessSnapshot process;
//   process.AddThread(1)->stack = std::make_unique<test::FakeMemorySnapshot>(0x10000, 0x4000);
//   process.AddModule("C:\\brelto\\setup.exe")->annotations_simple_map["k"] = "v";
//   MinidumpFileWriter writer;
//   writer.InitializeFromSnapshot(&process);

#ifndef CRASH_MINIDUMP_TEST_FAKE_SNAPSHOTS_H_
#define CRASH_MINIDUMP_TEST_FAKE_SNAPSHOTS_H_

#include <windows.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "crash/snapshot/process_snapshot.h"

namespace snagwell {
namespace test {

// Memory whose bytes are a pattern of its address, or unreadable.
class FakeMemorySnapshot final : public MemorySnapshot {
 public:
  // `readable` defaults to true. When false, Read fails without ever calling the delegate.
  FakeMemorySnapshot(uint64_t address, size_t size, bool readable = true)
      : address_(address), size_(size), readable_(readable) {}
  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  // Byte i is the low 8 bits of address_ + i, so a snapshot at 0x10000 yields 0x00, 0x01, 0x02 and
  // so on. A test can then check the exact bytes written at any offset. The return value is
  // whatever the delegate returns.
  bool Read(Delegate* delegate) const override {
    if (!readable_)
      return false;
    std::vector<uint8_t> bytes(size_);
    for (size_t i = 0; i < size_; ++i)
      bytes[i] = static_cast<uint8_t>(address_ + i);
    return delegate->MemorySnapshotDelegateRead(bytes.data(), bytes.size());
  }
  // Returns nullptr when the two ranges cannot be merged. The merged snapshot keeps the address
  // pattern because its bytes derive from its base. It is readable only when both inputs are
  // readable and `other` is also a FakeMemorySnapshot; any other subclass makes the merge
  // unreadable.
  std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override {
    CheckedAddressRange merged;
    if (!LoggingDetermineMergedRange(this, other, &merged))
      return nullptr;
    const auto* fake = dynamic_cast<const FakeMemorySnapshot*>(other);
    return std::make_unique<FakeMemorySnapshot>(merged.Base(), merged.Size(),
                                                readable_ && fake && fake->readable_);
  }

 private:
  uint64_t address_;
  size_t size_;
  bool readable_;
};

// An x86-64 Windows machine.
class FakeSystemSnapshot final : public SystemSnapshot {
 public:
  CPUArchitecture GetCPUArchitecture() const override { return CPUArchitecture::kX86_64; }
  uint32_t CPURevision() const override { return 0x00060001; }
  uint8_t CPUCount() const override { return 8; }
  std::string CPUVendor() const override { return "GenuineIntel"; }
  // Reports 2 GHz current and 3 GHz maximum, in hertz.
  void CPUFrequency(uint64_t* current_hz, uint64_t* max_hz) const override {
    *current_hz = 2000000000;
    *max_hz = 3000000000;
  }
  uint32_t CPUX86Signature() const override { return 0x000906EA; }
  uint64_t CPUX86Features() const override { return 0x0000000000000001; }
  uint64_t CPUX86ExtendedFeatures() const override { return 0; }
  uint32_t CPUX86Leaf7Features() const override { return 0; }
  bool CPUX86SupportsDAZ() const override { return true; }
  OperatingSystem GetOperatingSystem() const override { return kOperatingSystemWindows; }
  bool OSServer() const override { return false; }
  // Version 10.0.19045; the build string comes from the public `os_build` field so a test can vary
  // it.
  void OSVersion(int* major, int* minor, int* bugfix, std::string* build) const override {
    *major = 10;
    *minor = 0;
    *bugfix = 19045;
    *build = os_build;
  }
  std::string OSVersionFull() const override { return "Windows 10.0.19045"; }
  std::string MachineDescription() const override { return "fake machine"; }
  bool NXEnabled() const override { return true; }
  // Offsets are in seconds, 3600 for standard time and 7200 for daylight, with standard time in
  // effect.
  void TimeZone(DaylightSavingTimeStatus* dst_status, int* standard_offset_seconds,
                int* daylight_offset_seconds, std::string* standard_name,
                std::string* daylight_name) const override {
    *dst_status = kObservingStandardTime;
    *standard_offset_seconds = 3600;
    *daylight_offset_seconds = 7200;
    *standard_name = "Standard";
    *daylight_name = "Daylight";
  }
  uint64_t AddressMask() const override { return 0; }

  // Returned by OSVersion as the build string; tests may overwrite it before writing.
  std::string os_build = "Service Pack 0";
};

class FakeThreadSnapshot final : public ThreadSnapshot {
 public:
  // `context_` points at this object's own `registers`, so register values a test sets after
  // construction show up through Context().
  explicit FakeThreadSnapshot(uint64_t id) : id(id) {
    context_.architecture = CPUArchitecture::kX86_64;
    context_.x86_64 = &registers;
  }
  // A copy would keep `context_` pointing at the source's registers, so copying is disabled.
  FakeThreadSnapshot(const FakeThreadSnapshot&) = delete;
  FakeThreadSnapshot& operator=(const FakeThreadSnapshot&) = delete;

  const CPUContext* Context() const override { return &context_; }
  // Null until a test assigns `stack`.
  const MemorySnapshot* Stack() const override { return stack.get(); }
  uint64_t ThreadID() const override { return id; }
  std::string ThreadName() const override { return name; }
  int32_t SuspendCount() const override { return 1; }
  int32_t Priority() const override { return 0; }
  // Gives each thread a distinct address 0x2000 apart, e.g. id 1 yields 0x7FF000002000.
  uint64_t ThreadSpecificDataAddress() const override { return 0x7FF000000000 + id * 0x2000; }
  // The pointers are not owning and stay valid only while this thread and its `extra_memory`
  // entries live.
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    std::vector<const MemorySnapshot*> memory;
    for (const auto& range : extra_memory)
      memory.push_back(range.get());
    return memory;
  }

  // Public so tests can set the thread's id, name, registers, stack and extra memory directly.
  uint64_t id;
  std::string name;
  CPUContextX86_64 registers = {};
  std::unique_ptr<MemorySnapshot> stack;
  std::vector<std::unique_ptr<MemorySnapshot>> extra_memory;

 private:
  CPUContext context_;
};

class FakeExceptionSnapshot final : public ExceptionSnapshot {
 public:
  // As in the thread fake, the context aliases the `registers` member, and copying is disabled for
  // the same reason.
  explicit FakeExceptionSnapshot(uint64_t thread_id) : thread_id(thread_id) {
    context_.architecture = CPUArchitecture::kX86_64;
    context_.x86_64 = &registers;
  }
  FakeExceptionSnapshot(const FakeExceptionSnapshot&) = delete;
  FakeExceptionSnapshot& operator=(const FakeExceptionSnapshot&) = delete;

  const CPUContext* Context() const override { return &context_; }
  uint64_t ThreadID() const override { return thread_id; }
  // The exception code and flags are fixed; only the thread, registers, codes and extra memory are
  // test-controlled.
  uint32_t ExceptionCode() const override { return 0xC0000005; }
  uint32_t ExceptionFlags() const override { return 0; }
  // Follows the instruction pointer, so setting `registers.rip` chooses the exception address.
  uint64_t ExceptionAddress() const override { return registers.rip; }
  const std::vector<uint64_t>& Codes() const override { return codes; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    std::vector<const MemorySnapshot*> memory;
    for (const auto& range : extra_memory)
      memory.push_back(range.get());
    return memory;
  }

  uint64_t thread_id;
  CPUContextX86_64 registers = {};
  // Defaults to two codes so writers see a non-empty list; tests may replace it.
  std::vector<uint64_t> codes = {1, 0x1234};
  std::vector<std::unique_ptr<MemorySnapshot>> extra_memory;

 private:
  CPUContext context_;
};

class FakeModuleSnapshot final : public ModuleSnapshot {
 public:
  std::string Name() const override { return name; }
  uint64_t Address() const override { return address; }
  uint64_t Size() const override { return size; }
  // A fixed time that fits 32 bits, so TimeToMinidumpTime stores it without a warning.
  time_t Timestamp() const override { return 1700000000; }
  void FileVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const override {
    *v0 = 1;
    *v1 = 2;
    *v2 = 3;
    *v3 = 4;
  }
  // Mirrors FileVersion, so both report 1.2.3.4.
  void SourceVersion(uint16_t* v0, uint16_t* v1, uint16_t* v2, uint16_t* v3) const override {
    FileVersion(v0, v1, v2, v3);
  }
  ModuleType GetModuleType() const override { return kModuleTypeSharedLibrary; }
  // The UUID is all zero except data_1, taken from the address. A module at 0x140100000 gets
  // data_1 0x14010. Modules from AddModule get distinct values because their addresses differ by
  // 0x100000.
  void UUIDAndAge(UUID* uuid, uint32_t* age) const override {
    *uuid = UUID();
    uuid->data_1 = static_cast<uint32_t>(address >> 16);
    *age = 1;
  }
  std::string DebugFileName() const override { return debug_file_name; }
  std::vector<uint8_t> BuildID() const override { return build_id; }
  std::vector<std::string> AnnotationsVector() const override { return annotations_vector; }
  std::map<std::string, std::string> AnnotationsSimpleMap() const override {
    return annotations_simple_map;
  }
  std::vector<AnnotationSnapshot> AnnotationObjects() const override { return annotation_objects; }
  // Always empty, whatever the test sets.
  std::set<ExtraMemoryRange> ExtraMemoryRanges() const override { return {}; }
  // Returns non-owning pointers into `custom_streams`.
  std::vector<const UserMinidumpStream*> CustomMinidumpStreams() const override {
    std::vector<const UserMinidumpStream*> streams;
    for (const auto& stream : custom_streams)
      streams.push_back(stream.get());
    return streams;
  }

  std::string name;
  uint64_t address = 0;
  // Defaults to 64 KiB, well below the 0x100000 spacing AddModule uses, so default modules never
  // overlap.
  uint64_t size = 0x10000;
  std::string debug_file_name;
  std::vector<uint8_t> build_id;
  std::vector<std::string> annotations_vector;
  std::map<std::string, std::string> annotations_simple_map;
  std::vector<AnnotationSnapshot> annotation_objects;
  std::vector<std::unique_ptr<UserMinidumpStream>> custom_streams;
};

class FakeMemoryMapRegion final : public MemoryMapRegionSnapshot {
 public:
  // Each region is committed, private and read-write, with its allocation base equal to its base.
  FakeMemoryMapRegion(uint64_t base, uint64_t size) : info_() {
    info_.BaseAddress = base;
    info_.AllocationBase = base;
    info_.RegionSize = size;
    info_.State = MEM_COMMIT;
    info_.Protect = PAGE_READWRITE;
    info_.Type = MEM_PRIVATE;
  }
  const MEMORY_BASIC_INFORMATION64& AsMinidumpMemoryInfo() const override { return info_; }

 private:
  // Value-initialised by the constructor, so every field not set there is zero.
  MEMORY_BASIC_INFORMATION64 info_;
};

class FakeProcessSnapshot final : public ProcessSnapshot {
 public:
  FakeProcessSnapshot() = default;
  // The process owns all its threads, modules and memory through unique_ptr, and the snapshots it
  // hands out point into them, so copying is disabled.
  FakeProcessSnapshot(const FakeProcessSnapshot&) = delete;
  FakeProcessSnapshot& operator=(const FakeProcessSnapshot&) = delete;

  // The returned pointer is owned by `threads` and stays valid as more threads are added, because
  // only the unique_ptrs move.
  FakeThreadSnapshot* AddThread(uint64_t id) {
    threads.push_back(std::make_unique<FakeThreadSnapshot>(id));
    return threads.back().get();
  }
  // A module named `name` at the next free 64 KiB-aligned address.
  FakeModuleSnapshot* AddModule(const std::string& name) {
    modules.push_back(std::make_unique<FakeModuleSnapshot>());
    modules.back()->name = name;
    // The size is read after the push, so the first module lands at 0x140100000 and the second at
    // 0x140200000.
    modules.back()->address = 0x140000000 + 0x100000 * modules.size();
    return modules.back().get();
  }

  uint32_t ProcessID() const override { return 4242; }
  uint32_t ParentProcessID() const override { return 4; }
  // The snapshot is taken 100 seconds after the process start reported below; microseconds are
  // zero.
  void SnapshotTime(Timeval* time) const override {
    *time = Timeval();
    time->tv_sec = 1700000100;
  }
  void ProcessStartTime(Timeval* time) const override {
    *time = Timeval();
    time->tv_sec = 1700000000;
  }
  // Both CPU times are reported as zero.
  void ProcessCPUTimes(Timeval* user, Timeval* system) const override {
    *user = *system = Timeval();
  }
  // Copies the public `report_id`, while ClientID always reports an all-zero UUID.
  void ReportID(UUID* id) const override { *id = report_id; }
  void ClientID(UUID* id) const override { *id = UUID(); }
  const std::map<std::string, std::string>& AnnotationsSimpleMap() const override {
    return annotations_simple_map;
  }
  // Points at the member `system`, valid for the process's lifetime.
  const SystemSnapshot* System() const override { return &system; }
  // Like every list getter here, this returns non-owning pointers into the matching member vector.
  std::vector<const ModuleSnapshot*> Modules() const override {
    std::vector<const ModuleSnapshot*> list;
    for (const auto& module : modules)
      list.push_back(module.get());
    return list;
  }
  // Returned by value as a copy of the test's list.
  std::vector<UnloadedModuleSnapshot> UnloadedModules() const override { return unloaded_modules; }
  std::vector<const ThreadSnapshot*> Threads() const override {
    std::vector<const ThreadSnapshot*> list;
    for (const auto& thread : threads)
      list.push_back(thread.get());
    return list;
  }
  // Null unless a test assigns `exception`.
  const ExceptionSnapshot* Exception() const override { return exception.get(); }
  std::vector<const MemoryMapRegionSnapshot*> MemoryMap() const override {
    std::vector<const MemoryMapRegionSnapshot*> list;
    for (const auto& region : memory_map)
      list.push_back(region.get());
    return list;
  }
  std::vector<HandleSnapshot> Handles() const override { return handles; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override {
    std::vector<const MemorySnapshot*> list;
    for (const auto& range : extra_memory)
      list.push_back(range.get());
    return list;
  }
  // No process memory reader is provided, so writers only see memory through the snapshots above.
  const ProcessMemory* Memory() const override { return nullptr; }

  // Public members let a test build any process shape before handing it to a writer.
  FakeSystemSnapshot system;
  UUID report_id;
  std::map<std::string, std::string> annotations_simple_map;
  std::vector<std::unique_ptr<FakeThreadSnapshot>> threads;
  std::vector<std::unique_ptr<FakeModuleSnapshot>> modules;
  std::vector<UnloadedModuleSnapshot> unloaded_modules;
  std::unique_ptr<FakeExceptionSnapshot> exception;
  std::vector<std::unique_ptr<FakeMemoryMapRegion>> memory_map;
  std::vector<HandleSnapshot> handles;
  std::vector<std::unique_ptr<MemorySnapshot>> extra_memory;
};

}  // namespace test
}  // namespace snagwell

#endif  // CRASH_MINIDUMP_TEST_FAKE_SNAPSHOTS_H_
