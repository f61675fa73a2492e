/*
 * Builds a ProcessSnapshot of a Windows process from a ProcessReaderWin. Initialize reads the
 * process, then walks the PEB, its loader data and lists, the process parameters, environment
 * block and loader lock, using offsets chosen by the target's pointer width and registering each
 * range as extra memory. Module snapshots, the unloaded-module trace and the merged client options
 * follow. The options decide whether the exception and threads spend one shared budget on
 * pointed-to memory. The exception, threads, memory map and each module's extra ranges come last.
 * All extra memory goes through AddMemorySnapshot, which drops empty, unreadable and exactly
 * repeated ranges.
 */
#include "crash/snapshot/win/process_snapshot_win.h"

#include <string.h>

#include <algorithm>
#include <set>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "crash/util/win/nt_internals.h"
#include "crash/util/win/registration_protocol_win.h"

namespace snagwell {

namespace {

// Offsets and sizes of the loader and process structures in a process of one width.
struct PebTraits64 {
  using Pointer = uint64_t;
  // Byte sizes and offsets inside a 64-bit target's PEB, loader data, loader entries, process
  // parameters and critical sections. Each structure is read as a raw byte array of its size, and
  // fields are taken out at these offsets.
  static constexpr size_t kPebSize = 852;
  static constexpr size_t kPebLdr = 0x18;
  static constexpr size_t kPebProcessParameters = 0x20;
  static constexpr size_t kPebLoaderLock = 0x110;
  static constexpr size_t kLdrDataSize = 64;
  // Offsets of the three list heads inside the loader data; each head holds a forward link
  // followed by a back link.
  static constexpr size_t kLdrListHeads[3] = {0x10, 0x20, 0x30};
  // Where each list's links sit inside a loader entry, in the same order as the heads; subtracting
  // one from a link gives the entry's start.
  static constexpr size_t kEntryLinkOffsets[3] = {0, 0x10, 0x20};
  static constexpr size_t kLdrEntrySize = 132;
  static constexpr size_t kFullDllName = 0x48;
  static constexpr size_t kBaseDllName = 0x58;
  static constexpr size_t kProcessParametersSize = 1012;
  static constexpr size_t kCurrentDirectory = 0x38;
  static constexpr size_t kDllPath = 0x50;
  static constexpr size_t kImagePathName = 0x60;
  static constexpr size_t kCommandLine = 0x70;
  static constexpr size_t kEnvironment = 0x80;
  static constexpr size_t kWindowTitle = 0xB0;
  static constexpr size_t kDesktopInfo = 0xC0;
  static constexpr size_t kShellInfo = 0xD0;
  static constexpr size_t kRuntimeData = 0xE0;
  static constexpr size_t kCriticalSectionSize = 40;
  static constexpr size_t kCriticalSectionDebugSize = 48;
  // UNICODE_STRING: u16 length in bytes, u16 capacity, then the buffer address.
  static constexpr size_t kUnicodeStringBuffer = 8;
};

struct PebTraits32 {
  using Pointer = uint32_t;
  // The same fields for a 32-bit target, where pointers take 4 bytes and the UNICODE_STRING buffer
  // follows the two 16-bit counts directly.
  static constexpr size_t kPebSize = 560;
  static constexpr size_t kPebLdr = 0x0C;
  static constexpr size_t kPebProcessParameters = 0x10;
  static constexpr size_t kPebLoaderLock = 0xA0;
  static constexpr size_t kLdrDataSize = 36;
  static constexpr size_t kLdrListHeads[3] = {0x0C, 0x14, 0x1C};
  static constexpr size_t kEntryLinkOffsets[3] = {0, 0x08, 0x10};
  static constexpr size_t kLdrEntrySize = 72;
  static constexpr size_t kFullDllName = 0x24;
  static constexpr size_t kBaseDllName = 0x2C;
  static constexpr size_t kProcessParametersSize = 660;
  static constexpr size_t kCurrentDirectory = 0x24;
  static constexpr size_t kDllPath = 0x30;
  static constexpr size_t kImagePathName = 0x38;
  static constexpr size_t kCommandLine = 0x40;
  static constexpr size_t kEnvironment = 0x48;
  static constexpr size_t kWindowTitle = 0x70;
  static constexpr size_t kDesktopInfo = 0x78;
  static constexpr size_t kShellInfo = 0x80;
  static constexpr size_t kRuntimeData = 0x88;
  static constexpr size_t kCriticalSectionSize = 24;
  static constexpr size_t kCriticalSectionDebugSize = 32;
  static constexpr size_t kUnicodeStringBuffer = 4;
};

// Reads a target-width pointer at offset and widens it to 64 bits; memcpy tolerates any alignment.
// For a 32-bit target the four bytes at offset become the low half of the result.
template <class Traits>
uint64_t PointerAt(const uint8_t* structure, size_t offset) {
  typename Traits::Pointer value;
  memcpy(&value, structure + offset, sizeof(value));
  return value;
}

// Unload-trace element: address, size, then checksum at 24, time stamp at 20 and the name
// (32 UTF-16 units) at 28.
constexpr size_t kMinUnloadElementSize = 96;
// The name ends at 28 + 32 * 2 = 92 bytes, inside the 96-byte minimum element, so every accepted
// element holds the whole name.
constexpr size_t kUnloadNameUnits = 32;
// Bounds on the system's answer, which a damaged ntdll state could inflate.
constexpr size_t kMaxUnloadElementSize = 4096;
// With both bounds, the trace buffer read later is at most 4096 * 1024 bytes, 4 MiB.
constexpr size_t kMaxUnloadElements = 1024;

}  // namespace

ProcessSnapshotWin::ProcessSnapshotWin() = default;
ProcessSnapshotWin::~ProcessSnapshotWin() = default;

// Order matters: modules must exist before their options are merged, and the merge must happen
// before the exception and threads are built, since it decides the budget they draw from.
bool ProcessSnapshotWin::Initialize(HANDLE process, ProcessSuspensionState suspension_state,
                                    uint64_t exception_information_address) {
  // Taken before anything is read from the process.
  snapshot_time_ = GetTimeOfDay();
  // A reader failure is the only early exit before the exception step, and it leaves the snapshot
  // empty.
  if (!process_reader_.Initialize(process, suspension_state))
    return false;
  // Reset to a default value; SetClientID may replace it after Initialize.
  client_id_ = UUID();
  system_.Initialize(&process_reader_);

  // The traits follow the target's width, not this process's.
  if (process_reader_.Is64Bit())
    GatherProcessData<PebTraits64>();
  else
    GatherProcessData<PebTraits32>();

  InitializeModules();
  InitializeUnloadedModules();
  MergeClientOptions();

  // One budget is shared by the exception and then each thread in turn, so earlier ones may leave
  // less for later ones. A null pointer means none of them gathers pointed-to memory.
  uint32_t budget_remaining = options_.indirect_memory_cap;
  uint32_t* budget =
      options_.gather_indirect_memory == TriState::kEnabled ? &budget_remaining : nullptr;

  if (exception_information_address != 0) {
    ExceptionInformationRecord information;
    // The record is read from the target at the address the client supplied; an unreadable address
    // fails the whole snapshot.
    if (!process_reader_.Memory().Read(exception_information_address, sizeof(information),
                                       &information)) {
      LOG(WARNING) << "ReadMemory ExceptionInformation failed";
      return false;
    }
    auto exception = std::make_unique<ExceptionSnapshotWin>();
    // Thread ID and EXCEPTION_POINTERS address come from the client's record; a failing exception
    // snapshot also fails Initialize.
    if (!exception->Initialize(&process_reader_, information.thread_id,
                               information.exception_pointers, budget)) {
      return false;
    }
    exception_ = std::move(exception);
  }

  // A thread whose snapshot fails is left out rather than failing the snapshot.
  for (const ProcessReaderWin::Thread& thread : process_reader_.Threads()) {
    auto snapshot = std::make_unique<ThreadSnapshotWin>();
    if (snapshot->Initialize(&process_reader_, thread, budget))
      threads_.push_back(std::move(snapshot));
  }

  // One region snapshot per entry of the reader's memory map, in the same order.
  for (const MEMORY_BASIC_INFORMATION64& region : process_reader_.GetProcessInfo().MemoryInfo())
    memory_map_.push_back(std::make_unique<MemoryMapRegionSnapshotWin>(region));

  // The ranges each module asks for, filtered and deduplicated like all other extra memory.
  for (const auto& module : modules_) {
    for (const ExtraMemoryRange& range : module->ExtraMemoryRanges())
      AddMemorySnapshot(range.base, range.size);
  }
  return true;
}

uint32_t ProcessSnapshotWin::ProcessID() const {
  return process_reader_.GetProcessInfo().ProcessID();
}

uint32_t ProcessSnapshotWin::ParentProcessID() const {
  return process_reader_.GetProcessInfo().ParentProcessID();
}

// Cleared first so the caller gets a default Timeval when the reader cannot answer;
// ProcessCPUTimes does the same for both outputs.
void ProcessSnapshotWin::ProcessStartTime(Timeval* start_time) const {
  *start_time = Timeval();
  process_reader_.StartTime(start_time);
}

void ProcessSnapshotWin::ProcessCPUTimes(Timeval* user_time, Timeval* system_time) const {
  *user_time = Timeval();
  *system_time = Timeval();
  process_reader_.CPUTimes(user_time, system_time);
}

// Pointers into modules_, valid as long as this snapshot lives; Threads, MemoryMap and ExtraMemory
// hand out their members the same way.
std::vector<const ModuleSnapshot*> ProcessSnapshotWin::Modules() const {
  std::vector<const ModuleSnapshot*> modules;
  for (const auto& module : modules_)
    modules.push_back(module.get());
  return modules;
}

std::vector<const ThreadSnapshot*> ProcessSnapshotWin::Threads() const {
  std::vector<const ThreadSnapshot*> threads;
  for (const auto& thread : threads_)
    threads.push_back(thread.get());
  return threads;
}

std::vector<const MemoryMapRegionSnapshot*> ProcessSnapshotWin::MemoryMap() const {
  std::vector<const MemoryMapRegionSnapshot*> regions;
  for (const auto& region : memory_map_)
    regions.push_back(region.get());
  return regions;
}

// Copies each handle the reader's process info lists, converting the UTF-16 type name to UTF-8.
std::vector<HandleSnapshot> ProcessSnapshotWin::Handles() const {
  std::vector<HandleSnapshot> handles;
  for (const ProcessInfo::Handle& handle : process_reader_.GetProcessInfo().Handles()) {
    HandleSnapshot snapshot;
    snapshot.type_name = base::WideToUTF8(handle.type_name);
    snapshot.handle = handle.handle;
    snapshot.attributes = handle.attributes;
    snapshot.granted_access = handle.granted_access;
    snapshot.pointer_count = handle.pointer_count;
    snapshot.handle_count = handle.handle_count;
    handles.push_back(std::move(snapshot));
  }
  return handles;
}

std::vector<const MemorySnapshot*> ProcessSnapshotWin::ExtraMemory() const {
  std::vector<const MemorySnapshot*> memory;
  for (const auto& snapshot : extra_memory_)
    memory.push_back(snapshot.get());
  return memory;
}

// Every extra range passes through here. Zero sizes and ranges the process info does not find
// fully readable are dropped. Only an exact repeat of address and size is skipped, so overlapping
// ranges of different extent are both kept. The duplicate scan is linear in the ranges already
// held.
void ProcessSnapshotWin::AddMemorySnapshot(uint64_t address, uint64_t size) {
  if (size == 0)
    return;
  // The target's width decides how the range's bounds are checked.
  const CheckedAddressRange range(process_reader_.Is64Bit(), address, size);
  if (!process_reader_.GetProcessInfo().CheckRangeFullyReadable(range))
    return;
  for (const auto& existing : extra_memory_) {
    if (existing->Address() == address && existing->Size() == size)
      return;
  }
  auto snapshot = std::make_unique<MemorySnapshotGeneric>();
  // Records the range for later reading; the size is narrowed to size_t.
  snapshot->Initialize(&process_reader_.Memory(), address, static_cast<size_t>(size));
  extra_memory_.push_back(std::move(snapshot));
}

// Captures the buffer of a UNICODE_STRING at offset in an already read structure, sized by its
// 16-bit byte length rather than its capacity. A length of 20 with a buffer at 0x5000 captures
// 0x5000 up to 0x5014; a length of 0 captures nothing.
template <class Traits>
void ProcessSnapshotWin::AddUnicodeString(const uint8_t* structure, size_t offset) {
  uint16_t length;
  memcpy(&length, structure + offset, sizeof(length));
  AddMemorySnapshot(PointerAt<Traits>(structure, offset + Traits::kUnicodeStringBuffer), length);
}

// Each structure's address comes from the one read before it. A failed PEB read ends everything, a
// failed loader-data read skips only the lists, and a failed parameters read also skips the loader
// lock.
template <class Traits>
void ProcessSnapshotWin::GatherProcessData() {
  const ProcessMemory& memory = process_reader_.Memory();
  uint64_t peb_address, peb_size;
  process_reader_.GetProcessInfo().Peb(&peb_address, &peb_size);
  // Added before the read, so the PEB range is kept even when reading it fails below.
  AddMemorySnapshot(peb_address, peb_size);
  uint8_t peb[Traits::kPebSize];
  if (!memory.Read(peb_address, sizeof(peb), peb)) {
    LOG(ERROR) << "ReadMemory PEB";
    return;
  }

  const uint64_t ldr_address = PointerAt<Traits>(peb, Traits::kPebLdr);
  // Also added before its read, like the PEB.
  AddMemorySnapshot(ldr_address, Traits::kLdrDataSize);
  uint8_t ldr[Traits::kLdrDataSize];
  if (!memory.Read(ldr_address, sizeof(ldr), ldr)) {
    LOG(ERROR) << "ReadMemory PEB_LDR_DATA";
  } else {
    // Each head in the loader data copy gives the first entry's link (its first pointer) and the
    // last entry's link (its second pointer).
    for (size_t list = 0; list < 3; ++list) {
      const size_t head = Traits::kLdrListHeads[list];
      AddLoaderList<Traits>(ldr_address + head, PointerAt<Traits>(ldr, head),
                            PointerAt<Traits>(ldr, head + sizeof(typename Traits::Pointer)),
                            Traits::kEntryLinkOffsets[list]);
    }
  }

  const uint64_t parameters_address = PointerAt<Traits>(peb, Traits::kPebProcessParameters);
  // The parameters are captured only after a successful read, unlike the PEB and loader data.
  uint8_t parameters[Traits::kProcessParametersSize];
  if (!memory.Read(parameters_address, sizeof(parameters), parameters)) {
    LOG(ERROR) << "ReadMemory RTL_USER_PROCESS_PARAMETERS";
    return;
  }
  AddMemorySnapshot(parameters_address, sizeof(parameters));
  // Every UNICODE_STRING field of the parameters; the environment is a plain pointer and is
  // handled separately.
  for (size_t offset :
       {Traits::kCurrentDirectory, Traits::kDllPath, Traits::kImagePathName, Traits::kCommandLine,
        Traits::kWindowTitle, Traits::kDesktopInfo, Traits::kShellInfo, Traits::kRuntimeData}) {
    AddUnicodeString<Traits>(parameters, offset);
  }
  AddEnvironment(PointerAt<Traits>(parameters, Traits::kEnvironment));

  const uint64_t lock_address = PointerAt<Traits>(peb, Traits::kPebLoaderLock);
  uint8_t lock[Traits::kCriticalSectionSize];
  if (!memory.Read(lock_address, sizeof(lock), lock)) {
    LOG(ERROR) << "failed to read RTL_CRITICAL_SECTION";
    return;
  }
  AddMemorySnapshot(lock_address, sizeof(lock));
  // The critical section's first field, debug_info, is captured unless it holds all ones in the
  // target's width, such as 0xFFFFFFFF for a 32-bit target.
  const typename Traits::Pointer debug_info =
      static_cast<typename Traits::Pointer>(PointerAt<Traits>(lock, 0));
  if (debug_info != static_cast<typename Traits::Pointer>(-1))
    AddMemorySnapshot(debug_info, Traits::kCriticalSectionDebugSize);
}

// Follows one circular loader list from first_link until it returns to head_address, capturing
// each entry and its full and base names. Each link points into its entry, which starts
// link_offset bytes earlier: a link at 0x7010 with offset 0x10 gives an entry at 0x7000 whose next
// link is read at 0x7010. An empty list has first_link equal to the head and captures nothing.
template <class Traits>
void ProcessSnapshotWin::AddLoaderList(uint64_t head_address, uint64_t first_link,
                                       uint64_t last_link, uint64_t link_offset) {
  const ProcessMemory& memory = process_reader_.Memory();
  std::set<uint64_t> visited;
  uint64_t link = first_link;
  while (link != head_address) {
    // Checked before inserting, so at most kMaxLoaderListEntries entries are captured.
    if (visited.size() == kMaxLoaderListEntries) {
      LOG(ERROR) << "loader list at 0x" << std::hex << head_address << std::dec << " cut after "
                 << visited.size() << " entries";
      return;
    }
    // A link seen before means the list loops without reaching the head.
    if (!visited.insert(link).second) {
      LOG(ERROR) << "loader list at 0x" << std::hex << head_address << std::dec << " loops after "
                 << visited.size() << " entries";
      return;
    }
    const uint64_t entry_address = link - link_offset;
    uint8_t entry[Traits::kLdrEntrySize];
    // An unreadable entry ends the walk without a message; entries captured before it stay.
    if (!memory.Read(entry_address, sizeof(entry), entry))
      return;
    AddMemorySnapshot(entry_address, sizeof(entry));
    AddUnicodeString<Traits>(entry, Traits::kFullDllName);
    AddUnicodeString<Traits>(entry, Traits::kBaseDllName);
    // Stops at the tail the head named, even if that entry's forward link does not lead back to
    // the head.
    if (link == last_link)
      return;
    link = PointerAt<Traits>(entry, link_offset);
  }
}

// Captures the environment block up to and including its terminating pair of zero units, reading
// at most kMaxEnvironmentBytes and accepting a partial read. For the units 'A', '=', '1', 0, 0,
// the pair is found at i = 3 and the size is 3 * 2 + 4 = 10 bytes, all five units.
void ProcessSnapshotWin::AddEnvironment(uint64_t address) {
  std::vector<uint16_t> units(kMaxEnvironmentBytes / sizeof(uint16_t));
  const size_t read =
      process_reader_.Memory().ReadAvailableMemory(address, kMaxEnvironmentBytes, units.data());
  // A trailing odd byte of a partial read is dropped.
  const size_t count = read / sizeof(uint16_t);
  // Without a terminating pair, everything read is captured; reading nothing gives size 0, which
  // AddMemorySnapshot ignores.
  size_t size = count * sizeof(uint16_t);
  for (size_t i = 0; i + 1 < count; ++i) {
    if (units[i] == 0 && units[i + 1] == 0) {
      size = i * sizeof(uint16_t) + 4;
      break;
    }
  }
  AddMemorySnapshot(address, size);
}

// Builds one snapshot per module in the reader's order. A module whose snapshot fails is left out,
// but its base still counts as seen.
void ProcessSnapshotWin::InitializeModules() {
  // Two images never share a base; a repeated one comes from a looping loader list.
  std::set<uint64_t> bases;
  for (const ProcessInfo::Module& module : process_reader_.Modules()) {
    // The first repeated base ends the walk, so every later module is dropped, even new ones.
    if (!bases.insert(module.dll_base).second) {
      LOG(ERROR) << "module list repeats the image at 0x" << std::hex << module.dll_base << std::dec
                 << "; the rest of the list is left out";
      break;
    }
    auto snapshot = std::make_unique<ModuleSnapshotWin>();
    if (snapshot->Initialize(&process_reader_, module))
      modules_.push_back(std::move(snapshot));
  }
}

// Reads the unloaded-module trace. This process's own query gives the addresses, and the target is
// read at those same addresses. Only 64-bit targets are handled.
void ProcessSnapshotWin::InitializeUnloadedModules() {
  if (!process_reader_.Is64Bit()) {
    LOG(ERROR) << "reading unloaded modules across bitness not currently supported";
    return;
  }
  ULONG* element_size_address = nullptr;
  ULONG* element_count_address = nullptr;
  void* trace_address = nullptr;
  RtlGetUnloadEventTraceEx(&element_size_address, &element_count_address, &trace_address);
  // Any missing address means there is no trace to read.
  if (!element_size_address || !element_count_address || !trace_address)
    return;
  const size_t element_size = *element_size_address;
  // The count is clamped to 1024, while an element size outside 96 to 4096 bytes rejects the whole
  // trace.
  const size_t element_count = std::min<size_t>(*element_count_address, kMaxUnloadElements);
  if (element_size < kMinUnloadElementSize || element_size > kMaxUnloadElementSize) {
    LOG(ERROR) << "unexpected unloaded module list element size";
    return;
  }
  uint64_t trace = 0;
  // The trace address holds the target's pointer to the element array.
  if (!process_reader_.Memory().Read(reinterpret_cast<uintptr_t>(trace_address), sizeof(trace),
                                     &trace)) {
    LOG(ERROR) << "failed to read target address";
    return;
  }
  // A null array or no elements leaves the list empty without an error.
  if (trace == 0 || element_count == 0)
    return;
  std::vector<uint8_t> data(element_size * element_count);
  if (!process_reader_.Memory().Read(trace, data.size(), data.data())) {
    LOG(ERROR) << "failed to read unloaded module data";
    return;
  }
  for (size_t i = 0; i < element_count; ++i) {
    const uint8_t* element = data.data() + i * element_size;
    wchar_t name[kUnloadNameUnits];
    memcpy(name, element + 28, sizeof(name));
    // Slots whose name starts with a zero unit are skipped.
    if (name[0] == 0)
      continue;
    UnloadedModuleSnapshot module;
    memcpy(&module.address, element, 8);
    memcpy(&module.size, element + 8, 8);
    memcpy(&module.checksum, element + 24, 4);
    memcpy(&module.timestamp, element + 20, 4);
    // The name need not be terminated; wcsnlen stops at 32 units.
    module.name = base::WideToUTF8(std::wstring_view(name, wcsnlen(name, kUnloadNameUnits)));
    unloaded_modules_.push_back(std::move(module));
  }
}

// For each field, the first module in modules_ that sets it wins. The indirect memory cap always
// comes from the same module as the gather flag. If module A sets only capture_on_crash and module
// B then sets all three, capture_on_crash comes from A and the other two from B.
void ProcessSnapshotWin::MergeClientOptions() {
  options_ = CrashClientOptions();
  for (const auto& module : modules_) {
    CrashClientOptions module_options;
    module->GetCrashClientOptions(&module_options);
    if (options_.capture_on_crash == TriState::kUnset)
      options_.capture_on_crash = module_options.capture_on_crash;
    if (options_.reserved_option == TriState::kUnset)
      options_.reserved_option = module_options.reserved_option;
    if (options_.gather_indirect_memory == TriState::kUnset) {
      options_.gather_indirect_memory = module_options.gather_indirect_memory;
      options_.indirect_memory_cap = module_options.indirect_memory_cap;
    }
    // Once all three are set, later modules cannot change anything, so the loop ends.
    if (options_.capture_on_crash != TriState::kUnset &&
        options_.reserved_option != TriState::kUnset &&
        options_.gather_indirect_memory != TriState::kUnset) {
      break;
    }
  }
}

}  // namespace snagwell
