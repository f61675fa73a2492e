#include "crash/util/win/process_info.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/logging.h"
#include "base/process/memory.h"
#include "crash/util/win/get_function.h"
#include "crash/util/win/nt_internals.h"
#include "crash/util/win/ntstatus_logging.h"
#include "crash/util/win/registration_protocol_win.h"
#include "crash/util/win/remote_memory.h"
#include "crash/util/win/wine.h"

namespace snagwell {
namespace {

// Layouts of the system's structures in a 64-bit process: offsets of the fields used.
struct Traits64 {
  using Pointer = uint64_t;
  static constexpr const char* kWidth = "64";
  static constexpr size_t kPebSize = 852;
  static constexpr size_t kPebLdr = 0x18;
  static constexpr size_t kPebProcessParameters = 0x20;
  static constexpr size_t kParametersSize = 1012;
  static constexpr size_t kParametersCommandLine = 0x70;
  static constexpr size_t kLdrDataSize = 64;
  static constexpr size_t kLdrInLoadOrderModuleList = 0x10;
  static constexpr size_t kEntrySize = 132;
  static constexpr size_t kEntryDllBase = 0x30;
  static constexpr size_t kEntrySizeOfImage = 0x40;
  static constexpr size_t kEntryFullDllName = 0x48;
  static constexpr size_t kEntryTimeDateStamp = 0x80;
  static constexpr size_t kUnicodeStringBuffer = 8;
};

// The same in a 32-bit (WOW64) process.
struct Traits32 {
  using Pointer = uint32_t;
  static constexpr const char* kWidth = "32";
  static constexpr size_t kPebSize = 560;
  static constexpr size_t kPebLdr = 0x0c;
  static constexpr size_t kPebProcessParameters = 0x10;
  static constexpr size_t kParametersSize = 660;
  static constexpr size_t kParametersCommandLine = 0x40;
  static constexpr size_t kLdrDataSize = 36;
  static constexpr size_t kLdrInLoadOrderModuleList = 0x0c;
  static constexpr size_t kEntrySize = 72;
  static constexpr size_t kEntryDllBase = 0x18;
  static constexpr size_t kEntrySizeOfImage = 0x20;
  static constexpr size_t kEntryFullDllName = 0x24;
  static constexpr size_t kEntryTimeDateStamp = 0x44;
  static constexpr size_t kUnicodeStringBuffer = 4;
};

template <class T>
T Field(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// Reads exactly `size` bytes at `address` of `process`, from the cache's pages when it can
// serve them; failures are logged with `what`.
bool ReadRemote(HANDLE process, RemotePageCache* cache, uint64_t address, size_t size, void* buffer,
                const char* what, const std::string& width) {
  if (cache->Read(address, size, buffer))
    return true;
  size_t got = 0;
  if (!GetRemoteMemoryApi().ReadProcessMemory(process, address, buffer, size, &got)) {
    PLOG(ERROR) << "ReadProcessMemory " << what << width;
    return false;
  }
  if (got != size) {
    LOG(ERROR) << "ReadProcessMemory " << what << width << " incorrect size";
    return false;
  }
  return true;
}

bool ReadStruct(HANDLE process, RemotePageCache* cache, uint64_t address, size_t size,
                std::vector<uint8_t>* bytes, const char* what, const std::string& width) {
  bytes->assign(size, 0);
  return ReadRemote(process, cache, address, size, bytes->data(), what, width);
}

// A counted UTF-16 string of the other process: u16 length in bytes, then its address.
template <class Traits>
bool ReadRemoteUnicodeString(HANDLE process, RemotePageCache* cache,
                             const std::vector<uint8_t>& owner, size_t offset, std::wstring* text) {
  const uint16_t length = Field<uint16_t>(owner, offset);
  const auto buffer = Field<typename Traits::Pointer>(owner, offset + Traits::kUnicodeStringBuffer);
  text->clear();
  if (length == 0)
    return true;
  text->resize((length + 1) / 2);
  if (!ReadRemote(process, cache, buffer, length, text->data(), "UNICODE_STRING", ""))
    return false;
  text->resize(length / 2);
  return true;
}

bool GetProcessBasicInformation(HANDLE process, bool is_wow64, uint32_t* process_id,
                                uint32_t* parent_id, uint64_t* peb_address, uint64_t* peb_size) {
  // PROCESS_BASIC_INFORMATION of a 64-bit caller: 48 bytes.
  struct {
    NTSTATUS exit_status;
    uint64_t peb_base_address;
    uint64_t affinity_mask;
    int32_t base_priority;
    uint64_t unique_process_id;
    uint64_t inherited_from_unique_process_id;
  } basic = {};
  static_assert(sizeof(basic) == 48);
  ULONG length = 0;
  NTSTATUS status =
      NtQueryInformationProcess(process, kProcessBasicInformation, &basic, sizeof(basic), &length);
  if (!NtSuccess(status)) {
    NTSTATUS_LOG(ERROR, status) << "NtQueryInformationProcess";
    return false;
  }
  if (length != sizeof(basic)) {
    LOG(ERROR) << "NtQueryInformationProcess incorrect size";
    return false;
  }
  *process_id = static_cast<uint32_t>(basic.unique_process_id);
  *parent_id = static_cast<uint32_t>(basic.inherited_from_unique_process_id);
  if (!is_wow64) {
    *peb_address = basic.peb_base_address;
    *peb_size = Traits64::kPebSize;
    return true;
  }
  uint64_t wow64_peb = 0;
  status = NtQueryInformationProcess(process, kProcessWow64Information, &wow64_peb,
                                     sizeof(wow64_peb), &length);
  if (!NtSuccess(status)) {
    NTSTATUS_LOG(ERROR, status) << "NtQueryInformationProcess";
    return false;
  }
  if (length != sizeof(wow64_peb)) {
    LOG(ERROR) << "NtQueryInformationProcess incorrect size";
    return false;
  }
  *peb_address = wow64_peb;
  *peb_size = Traits32::kPebSize;
  return true;
}

uint32_t SaturatingSubtract(uint32_t value, uint32_t amount) {
  return value > amount ? value - amount : 0;
}

// NtQueryObject into a buffer that grows once to the length the system asks for.
std::vector<uint8_t> QueryObjectInformation(HANDLE handle, ULONG information_class,
                                            size_t first_size) {
  std::vector<uint8_t> buffer(first_size);
  ULONG needed = 0;
  NTSTATUS status = NtQueryObject(handle, information_class, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
  if (status == kStatusInfoLengthMismatch && needed > buffer.size()) {
    buffer.assign(needed, 0);
    status = NtQueryObject(handle, information_class, buffer.data(),
                           static_cast<ULONG>(buffer.size()), &needed);
  }
  if (!NtSuccess(status)) {
    NTSTATUS_LOG(ERROR, status) << "NtQueryObject";
    return {};
  }
  return buffer;
}

}  // namespace

ProcessInfo::ProcessInfo() = default;
ProcessInfo::~ProcessInfo() = default;

bool ProcessInfo::Initialize(HANDLE process, RemotePageCache* page_cache) {
  process_ = process;

  using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
  static const auto is_wow64_process = reinterpret_cast<IsWow64ProcessFunction>(
      GetFunctionFromLibrary(L"kernel32.dll", "IsWow64Process"));
  is_wow64_ = false;
  if (is_wow64_process) {
    BOOL answer = FALSE;
    if (is_wow64_process(process, &answer))
      is_wow64_ = answer != FALSE;
    else
      PLOG(ERROR) << "IsWow64Process";
  }
  if (is_wow64_) {
    is_64_bit_ = false;
  } else {
    SYSTEM_INFO system_info;
    ::GetSystemInfo(&system_info);
    is_64_bit_ = system_info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  }

  if (!GetProcessBasicInformation(process, is_wow64_, &process_id_, &inherited_from_process_id_,
                                  &peb_address_, &peb_size_)) {
    LOG(ERROR) << "GetProcessBasicInformation failed";
    return false;
  }
  // The loader's structures lie together on few pages: the walk reads whole pages once.
  std::optional<RemotePageCache> own_cache;
  if (!page_cache)
    page_cache = &own_cache.emplace(process);
  const bool read =
      is_64_bit_ ? ReadProcessData<Traits64>(page_cache) : ReadProcessData<Traits32>(page_cache);
  if (!read) {
    LOG(ERROR) << "ReadProcessData failed";
    return false;
  }
  if (!ReadMemoryInfo()) {
    LOG(ERROR) << "ReadMemoryInfo failed";
    return false;
  }
  return true;
}

template <class Traits>
bool ProcessInfo::ReadProcessData(RemotePageCache* cache) {
  using Pointer = typename Traits::Pointer;
  const std::string width = Traits::kWidth;
  if (sizeof(Pointer) == 4 && peb_address_ > 0xffffffffu) {
    LOG(ERROR) << "peb address 0x" << std::hex << peb_address_ << " out of range";
    return false;
  }
  // The PEB and what it points to are the process's own memory, which a crashing process
  // may have damaged or protected. Whatever of it cannot be read is left empty (and logged)
  // so that the rest of the process can still be captured.
  command_line_.clear();
  modules_.clear();
  std::vector<uint8_t> peb;
  if (!ReadStruct(process_, cache, peb_address_, Traits::kPebSize, &peb, "PEB", width))
    return true;  // No command line, no module list.
  std::vector<uint8_t> parameters;
  if (ReadStruct(process_, cache, Field<Pointer>(peb, Traits::kPebProcessParameters),
                 Traits::kParametersSize, &parameters, "RTL_USER_PROCESS_PARAMETERS", width) &&
      !ReadRemoteUnicodeString<Traits>(process_, cache, parameters, Traits::kParametersCommandLine,
                                       &command_line_)) {
    command_line_.clear();
  }
  std::vector<uint8_t> loader_data;
  if (!ReadStruct(process_, cache, Field<Pointer>(peb, Traits::kPebLdr), Traits::kLdrDataSize,
                  &loader_data, "PEB_LDR_DATA", width)) {
    return true;  // No module list.
  }

  // The list head's forward link is the first entry, its backward link the last.
  const uint64_t first = Field<Pointer>(loader_data, Traits::kLdrInLoadOrderModuleList);
  const uint64_t last =
      Field<Pointer>(loader_data, Traits::kLdrInLoadOrderModuleList + sizeof(Pointer));
  const uint64_t head = Field<Pointer>(peb, Traits::kPebLdr) + Traits::kLdrInLoadOrderModuleList;
  uint64_t current = first;
  // Every entry may name up to 64 KiB, so the count bound alone would let a damaged list
  // (one entry linked to itself, say) cost a gibibyte of copies of one name.
  size_t name_bytes = 0;
  bool names_cut = false;
  while (current != head && current != 0) {
    if (modules_.size() == kMaxModules) {
      LOG(ERROR) << "module list walk stopped after " << kMaxModules << " entries";
      break;
    }
    std::vector<uint8_t> entry;
    // InLoadOrderLinks is the entry's first field, so a link is the entry's address.
    if (!ReadStruct(process_, cache, current, Traits::kEntrySize, &entry, "LDR_DATA_TABLE_ENTRY",
                    width)) {
      break;  // The modules read so far stay.
    }
    Module module;
    const size_t name_length = Field<uint16_t>(entry, Traits::kEntryFullDllName);
    if (name_length > kMaxModuleNameBytes - name_bytes) {
      if (!names_cut) {
        LOG(ERROR) << "module names past " << name_bytes << " bytes not read";
        names_cut = true;
      }
      module.name = L"???";
    } else if (!ReadRemoteUnicodeString<Traits>(process_, cache, entry, Traits::kEntryFullDllName,
                                                &module.name)) {
      module.name = L"???";
    } else {
      name_bytes += name_length;
    }
    module.dll_base = Field<Pointer>(entry, Traits::kEntryDllBase);
    module.size = Field<uint32_t>(entry, Traits::kEntrySizeOfImage);
    module.timestamp = Field<uint32_t>(entry, Traits::kEntryTimeDateStamp);
    modules_.push_back(std::move(module));
    if (current == last)
      break;
    current = Field<Pointer>(entry, 0);
  }
  return true;
}

bool ProcessInfo::ReadMemoryInfo() {
  memory_info_.clear();
  uint64_t address = 0;
  for (;;) {
    MEMORY_BASIC_INFORMATION region;
    if (!::VirtualQueryEx(process_, reinterpret_cast<const void*>(address), &region,
                          sizeof(region))) {
      if (::GetLastError() == ERROR_INVALID_PARAMETER)
        return true;  // Past the end of the address space.
      PLOG(ERROR) << "VirtualQueryEx";
      return false;
    }
    if (region.RegionSize == 0) {
      LOG(ERROR) << "RegionSize == 0";
      return false;
    }
    MEMORY_BASIC_INFORMATION64 record = {};
    record.BaseAddress = reinterpret_cast<uintptr_t>(region.BaseAddress);
    record.AllocationBase = reinterpret_cast<uintptr_t>(region.AllocationBase);
    record.AllocationProtect = region.AllocationProtect;
    record.RegionSize = region.RegionSize;
    record.State = region.State;
    record.Protect = region.Protect;
    record.Type = region.Type;
    memory_info_.push_back(record);
    const uint64_t next = record.BaseAddress + record.RegionSize;
    // A region that ends at or before where it started would restart the walk.
    if (next <= address)
      return true;
    address = next;
    if (!is_64_bit_ && address > 0xffffffffu)
      return true;
  }
}

bool ProcessInfo::CommandLine(std::wstring* command_line) const {
  *command_line = command_line_;
  return true;
}

void ProcessInfo::Peb(uint64_t* peb_address, uint64_t* peb_size) const {
  *peb_address = peb_address_;
  *peb_size = peb_size_;
}

bool ProcessInfo::Modules(std::vector<Module>* modules) const {
  *modules = modules_;
  return true;
}

std::vector<CheckedAddressRange> GetReadableRangesOfMemoryMap(
    const CheckedAddressRange& range,
    const AlignedVector<MEMORY_BASIC_INFORMATION64>& memory_info) {
  if (memory_info.empty())
    LOG(FATAL) << "empty memory map";
  const uint64_t range_base = range.Base();
  const uint64_t range_end = range.End();
  std::vector<MEMORY_BASIC_INFORMATION64> overlapping;
  for (const MEMORY_BASIC_INFORMATION64& region : memory_info) {
    const uint64_t region_end = region.BaseAddress + region.RegionSize;
    if (region.BaseAddress < range_end && region_end > range_base)
      overlapping.push_back(region);
  }
  std::vector<CheckedAddressRange> result;
  if (overlapping.empty())
    return result;
  MEMORY_BASIC_INFORMATION64& front = overlapping.front();
  if (front.BaseAddress < range_base) {
    front.RegionSize -= range_base - front.BaseAddress;
    front.BaseAddress = range_base;
  }
  MEMORY_BASIC_INFORMATION64& back = overlapping.back();
  if (back.BaseAddress + back.RegionSize > range_end)
    back.RegionSize = range_end - back.BaseAddress;

  for (const MEMORY_BASIC_INFORMATION64& region : overlapping) {
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
      continue;
    if (!result.empty() && result.back().End() == region.BaseAddress) {
      result.back().SetRange(range.Is64Bit(), result.back().Base(),
                             result.back().Size() + region.RegionSize);
    } else {
      result.emplace_back(range.Is64Bit(), region.BaseAddress, region.RegionSize);
    }
  }
  return result;
}

std::vector<CheckedAddressRange> ProcessInfo::GetReadableRanges(
    const CheckedAddressRange& range) const {
  return GetReadableRangesOfMemoryMap(range, memory_info_);
}

bool ProcessInfo::CheckRangeFullyReadable(const CheckedAddressRange& range) const {
  const std::vector<CheckedAddressRange> readable = GetReadableRanges(range);
  char text[96];
  if (readable.empty()) {
    snprintf(text, sizeof(text), "range at 0x%llx, size 0x%llx fully unreadable",
             static_cast<unsigned long long>(range.Base()),
             static_cast<unsigned long long>(range.Size()));
    LOG(ERROR) << text;
    return false;
  }
  if (readable.size() == 1 && readable[0].Base() == range.Base() &&
      readable[0].Size() == range.Size()) {
    return true;
  }
  snprintf(text, sizeof(text), "range at 0x%llx, size 0x%llx partially unreadable",
           static_cast<unsigned long long>(range.Base()),
           static_cast<unsigned long long>(range.Size()));
  LOG(ERROR) << text;
  return false;
}

const std::vector<ProcessInfo::Handle>& ProcessInfo::Handles() const {
  if (GetWineApi().RunningUnderWine()) {
    // Wine 8.0's server, listing the system's handles, reads past the handle table of a
    // process that has no handle yet (one that is starting) and dies, and every process of
    // the prefix with it: a crash handler's clients start all the time.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      LOG(WARNING) << "under Wine the system's handle list is not read: dumps list no handles";
    handles_.clear();
    return handles_;
  }
  if (handles_.empty())
    handles_ = BuildHandleList();
  return handles_;
}

std::vector<ProcessInfo::Handle> ProcessInfo::BuildHandleList() const {
  std::vector<Handle> handles;
  // The system's handle table, in a buffer that doubles from 2 MiB up to 32 MiB.
  constexpr size_t kFirstSize = 0x200000;
  constexpr size_t kLastSize = 0x2000000;
  struct FreeDeleter {
    void operator()(void* block) const { free(block); }
  };
  std::unique_ptr<uint8_t, FreeDeleter> buffer;
  size_t size = kFirstSize;
  NTSTATUS status;
  for (;;) {
    void* block = nullptr;
    if (!base::UncheckedMalloc(size, &block)) {
      LOG(ERROR) << "UncheckedAllocate";
      return handles;
    }
    buffer.reset(static_cast<uint8_t*>(block));
    ULONG returned = 0;
    status = NtQuerySystemInformation(kSystemExtendedHandleInformation, buffer.get(),
                                      static_cast<ULONG>(size), &returned);
    if (status != kStatusInfoLengthMismatch || size == kLastSize)
      break;
    buffer.reset();
    size *= 2;
  }
  if (!NtSuccess(status)) {
    NTSTATUS_LOG(ERROR, status) << "NtQuerySystemInformation SystemExtendedHandleInformation";
    return handles;
  }

  // A count, then 40-byte entries 16 bytes from the start; the count is bounded by what
  // fits in the buffer.
  constexpr size_t kHeader = 16;
  constexpr size_t kEntry = 40;
  uint64_t count;
  memcpy(&count, buffer.get(), sizeof(count));
  const uint64_t fits = (size - kHeader) / kEntry;
  if (count > fits) {
    LOG(ERROR) << "handle count " << count << " exceeds the buffer; reading " << fits;
    count = fits;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = buffer.get() + kHeader + i * kEntry;
    uint64_t owner;
    uint64_t value;
    uint32_t granted_access;
    uint32_t attributes;
    memcpy(&owner, entry + 8, sizeof(owner));
    memcpy(&value, entry + 16, sizeof(value));
    memcpy(&granted_access, entry + 24, sizeof(granted_access));
    memcpy(&attributes, entry + 32, sizeof(attributes));
    if (owner != process_id_)
      continue;
    if (value > 0xffffffffu)
      LOG(FATAL) << "handle value 0x" << std::hex << value << " does not fit 32 bits";
    Handle handle;
    handle.handle = static_cast<uint32_t>(value);
    handle.attributes = attributes;
    handle.granted_access = granted_access;
    HANDLE duplicate = nullptr;
    if (::DuplicateHandle(process_, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                          ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      // PUBLIC_OBJECT_BASIC_INFORMATION: attributes, access, handle count, pointer count.
      std::vector<uint8_t> basic = QueryObjectInformation(duplicate, kObjectBasicInformation, 56);
      if (basic.size() >= 16) {
        // The duplicate and this query hold references of their own.
        handle.handle_count = SaturatingSubtract(Field<uint32_t>(basic, 8), 1);
        handle.pointer_count = SaturatingSubtract(Field<uint32_t>(basic, 12), 2);
      }
      // PUBLIC_OBJECT_TYPE_INFORMATION: a counted string whose text lies in the buffer.
      std::vector<uint8_t> type = QueryObjectInformation(duplicate, kObjectTypeInformation, 104);
      if (type.size() >= 16) {
        const uint16_t length = Field<uint16_t>(type, 0);
        const uint64_t text = Field<uint64_t>(type, 8);
        const uint64_t start = reinterpret_cast<uintptr_t>(type.data());
        if (text >= start && text - start <= type.size() &&
            length <= type.size() - (text - start)) {
          handle.type_name.assign(reinterpret_cast<const wchar_t*>(text), length / 2);
        }
      }
      ::CloseHandle(duplicate);
    }
    handles.push_back(std::move(handle));
  }
  return handles;
}

CrashedClientHold CrashedClientHold::Take(HANDLE process, uint64_t exception_information_address) {
  CrashedClientHold hold;
  // The record is the client's own memory: read at its fixed size, and the thread it names
  // is taken only when it is the client's own, so that no other process's thread is resumed.
  ExceptionInformationRecord record = {};
  SIZE_T read = 0;
  if (!exception_information_address ||
      !::ReadProcessMemory(process, reinterpret_cast<const void*>(exception_information_address),
                           &record, sizeof(record), &read) ||
      read != sizeof(record)) {
    LOG(ERROR) << "the crash record at 0x" << std::hex << exception_information_address
               << " cannot be read; the client is not held before its capture";
    return hold;
  }
  ScopedKernelHANDLE thread(::OpenThread(THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION,
                                         FALSE, record.thread_id));
  if (!thread.is_valid()) {
    PLOG(ERROR) << "OpenThread " << record.thread_id
                << "; the client is not held before its capture";
    return hold;
  }
  const DWORD owner = ::GetProcessIdOfThread(thread.get());
  if (owner == 0 || owner != ::GetProcessId(process)) {
    LOG(ERROR) << "the crash record names thread " << record.thread_id << " of process " << owner
               << "; the client is not held before its capture";
    return hold;
  }
  const NTSTATUS status = NtSuspendProcess(process);
  if (!NtSuccess(status)) {
    NTSTATUS_LOG(ERROR, status) << "NtSuspendProcess; the client is not held before its capture";
    return hold;
  }
  // One count off the crashing thread: every other thread stays one count above it, however
  // the counts stood (a capture of a dump asked for without a crash may be under way).
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    PLOG(ERROR) << "ResumeThread; the client is not held before its capture";
    const NTSTATUS undone = NtResumeProcess(process);
    if (!NtSuccess(undone))
      NTSTATUS_LOG(ERROR, undone) << "NtResumeProcess";
    return hold;
  }
  hold.crashing_thread_ = std::move(thread);
  return hold;
}

ScopedProcessSuspend::ScopedProcessSuspend(HANDLE process, CrashedClientHold hold)
    : process_(process) {
  if (hold.held()) {
    if (::SuspendThread(hold.crashing_thread_.get()) != static_cast<DWORD>(-1)) {
      suspended_ = resume_ = true;
      return;
    }
    // The crashing thread is gone: the other threads stay held, and the process is suspended
    // whole on top of that.
    PLOG(ERROR) << "SuspendThread";
  }
  Suspend();
}

ScopedProcessSuspend::ScopedProcessSuspend(HANDLE process) : process_(process) {
  Suspend();
}

void ScopedProcessSuspend::Suspend() {
  const NTSTATUS status = NtSuspendProcess(process_);
  if (!NtSuccess(status)) {
    NTSTATUS_LOG(ERROR, status) << "NtSuspendProcess";
    return;
  }
  suspended_ = resume_ = true;
}

ScopedProcessSuspend::~ScopedProcessSuspend() {
  if (!resume_)
    return;
  const NTSTATUS status = NtResumeProcess(process_);
  if (!NtSuccess(status))
    NTSTATUS_LOG(ERROR, status) << "NtResumeProcess";
}

bool ScopedProcessSuspend::Terminate(uint32_t exit_code) {
  // A process that could not be ended stays suspended: resumed, its threads would run on.
  resume_ = false;
  if (!::TerminateProcess(process_, exit_code)) {
    PLOG(ERROR) << "TerminateProcess";
    return false;
  }
  return true;
}

}  // namespace snagwell
