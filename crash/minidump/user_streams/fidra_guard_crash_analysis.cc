/*
 * Examines a crashed client for signs that a sampling allocator caught the fault, and encodes the
 * finding in a fidra_guard.Crash message. AnalyzeCrash tries the classic malloc detector, then the
 * classic slabwick one, then the lightweight one, stopping at the first that returns true. Each
 * attempt finds its state record through a module annotation, validates it in ReadState, reads
 * metadata from client memory and fills the message. FidraGuardCrashProducer turns a completed
 * analysis into a buffer stream and logs a summary.
 */
#include "crash/minidump/user_streams/fidra_guard_crash_analysis.h"

#include <string.h>

#include <sstream>
#include <string>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/strings/number_conversions.h"
#include "crash/minidump/user_streams/fidra_guard_crash.pb.h"
#include "crash/snapshot/process_snapshot.h"

namespace snagwell {

using fidra_guard_internal::AllocatorState;
using fidra_guard_internal::LightweightState;

namespace {

// A classic metadata entry is 440 bytes: allocation size at byte 0, address at byte 8, a 400-byte
// trace buffer shared by both traces from byte 17, and the allocation and deallocation event
// records at 420 and 428.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kMaxMetadataCapacity = 32767;
constexpr uint64_t kMaxSlots = 65534;
constexpr uint64_t kMaxMetadata = 16384;
constexpr uint16_t kNoMetadata = 16384;
constexpr uint64_t kMaxLightweightMetadata = 32768;
constexpr size_t kMetadataSize = 440;
constexpr size_t kTraceBufferSize = 400;
constexpr size_t kTraceBufferOffset = 17;
constexpr size_t kAllocationRecordOffset = 420;
constexpr size_t kDeallocationRecordOffset = 428;
constexpr size_t kLightweightMetadataSize = 120;
constexpr size_t kLightweightTraceSize = 90;
constexpr size_t kMaxTraceAddresses = 400;
constexpr uint32_t kAccessViolation = 0xC0000005;

// These values are recorded as histogram samples, so renumbering one changes the meaning of
// recorded data.
enum Result : int {
  kAnalyzed = 1,
  kNoMemoryReader = 2,
  kStateUnreadable = 3,
  kStateInvalid = 4,
  kNoContext = 6,
  kNot64Bit = 7,
  kBadSlot = 8,
  kMetadataUnreadable = 9,
  kBadMetadataIndex = 10,
  kOutdatedMetadataIndex = 11,
  kSlotTableUnreadable = 12,
  kLightweightAnalyzed = 13,
  kLightweightMetadataUnreadable = 14,
  kLightweightNoValidMetadata = 15,
  kLightweightNotX64 = 16,
  kLightweightConflictingIds = 17,
};

struct EventRecord {
  uint32_t thread_id;
  uint16_t trace_length;
  uint8_t recorded;
  uint8_t padding;
};
static_assert(sizeof(EventRecord) == 8);

void Record(fidra_guard::Crash::Allocator allocator, Result result) {
  base::HistogramBase* histogram = base::LinearHistogram::FactoryGet(
      allocator == fidra_guard::Crash::MALLOC ? "Security.FidraGuard.CrashAnalysisResult.Malloc"
                                              : "Security.FidraGuard.CrashAnalysisResult.Slabwick",
      1, 18, 19, base::HistogramBase::kUmaTargetedHistogramFlag);
  histogram->Add(result);
}

// The first annotation whose name matches decides, even when it is malformed: it then yields 0
// without searching further. Only a type 1 annotation holding a hexadecimal number gives an
// address; 0 also means not found.
uint64_t StateAddress(const ProcessSnapshot* snapshot, const char* name) {
  for (const ModuleSnapshot* module : snapshot->Modules()) {
    for (const AnnotationSnapshot& annotation : module->AnnotationObjects()) {
      if (annotation.name != name)
        continue;
      uint64_t address = 0;
      if (annotation.type != 1 ||
          !base::HexStringToUInt64(
              std::string_view(reinterpret_cast<const char*>(annotation.value.data()),
                               annotation.value.size()),
              &address)) {
        return 0;
      }
      return address;
    }
  }
  return 0;
}

bool Is64BitArchitecture(CPUArchitecture architecture) {
  return architecture == CPUArchitecture::kX86_64 || architecture == CPUArchitecture::kARM64 ||
         architecture == CPUArchitecture::kMIPS64EL || architecture == CPUArchitecture::kRISCV64;
}

// A missing annotation or exception returns false without a sample, so a process without the
// detector records nothing; each later failure records its Result. A true result guarantees
// non-null exception, context and memory reader, which the callers dereference unchecked.
template <class State>
bool ReadState(const ProcessSnapshot* snapshot, const char* name,
               fidra_guard::Crash::Allocator allocator, State* state) {
  const uint64_t address = StateAddress(snapshot, name);
  if (address == 0)
    return false;
  const ExceptionSnapshot* exception = snapshot->Exception();
  if (!exception)
    return false;
  const CPUContext* context = exception->Context();
  if (!context || context->architecture == CPUArchitecture::kUnknown) {
    Record(allocator, kNoContext);
    return false;
  }
  if (!Is64BitArchitecture(context->architecture)) {
    Record(allocator, kNot64Bit);
    return false;
  }
  const ProcessMemory* memory = snapshot->Memory();
  if (!memory) {
    Record(allocator, kNoMemoryReader);
    return false;
  }
  if (!memory->Read(address, sizeof(*state), state)) {
    Record(allocator, kStateUnreadable);
    return false;
  }
  if (!fidra_guard_internal::IsValidState(*state)) {
    Record(allocator, kStateInvalid);
    return false;
  }
  return true;
}

// From first_page, pages alternate allocation (even index) and guard (odd index); addresses
// outside clamp to the first or last allocation page. With page_size 4096, first_page + 4904 sits
// in guard page 1 at offset 808, below half, so it moves back 2048 and rounds down to first_page,
// slot 0; first_page + 6904 (offset 2808) moves forward to first_page + 8952 and rounds down to
// first_page + 8192, slot 1.
uint64_t NearestAllocationPage(const AllocatorState& state, uint64_t address) {
  // pages_end less the trailing guard page and one allocation page: the start of the last
  // allocation page.
  const uint64_t last_page = state.pages_end - 2 * state.page_size;
  uint64_t nearest;
  if (address < state.first_page) {
    nearest = state.first_page;
  } else if (address > last_page) {
    nearest = last_page;
  } else {
    const uint64_t page = (address - state.first_page) / state.page_size;
    if (page % 2 == 1) {  // A guard page: the allocation on the nearer side.
      const uint64_t offset = (address - state.first_page) % state.page_size;
      nearest = offset >= state.page_size / 2 ? address + state.page_size / 2
                                              : address - state.page_size / 2;
    } else {
      nearest = address;
    }
  }
  return nearest - (nearest - state.first_page) % state.page_size;
}

uint64_t SlotOf(const AllocatorState& state, uint64_t address) {
  return (NearestAllocationPage(state, address) - state.first_page) / state.page_size / 2;
}

// The order sets precedence: an invalid free beats everything, an unrecorded allocation gives
// UNKNOWN before a double free is considered, and only then does the position choose
// use-after-free, underflow or overflow. In a guard page the upper half counts as underflow of the
// following allocation, the lower half as overflow of the preceding one; an address on an
// allocation page falls through to UNKNOWN.
fidra_guard::Crash::ErrorType ErrorTypeOf(const AllocatorState& state, uint64_t address,
                                          bool allocation_recorded, bool deallocation_recorded) {
  if (state.free_invalid_address)
    return fidra_guard::Crash::FREE_INVALID_ADDRESS;
  if (!allocation_recorded)
    return fidra_guard::Crash::UNKNOWN;
  if (state.double_free_address)
    return fidra_guard::Crash::DOUBLE_FREE;
  if (deallocation_recorded)
    return fidra_guard::Crash::USE_AFTER_FREE;
  if (address < state.first_page)
    return fidra_guard::Crash::BUFFER_UNDERFLOW;
  if (address > state.pages_end - 2 * state.page_size)
    return fidra_guard::Crash::BUFFER_OVERFLOW;
  const uint64_t page = (address - state.first_page) / state.page_size;
  if (page % 2 == 1) {
    const uint64_t offset = (address - state.first_page) % state.page_size;
    return offset >= state.page_size / 2 ? fidra_guard::Crash::BUFFER_UNDERFLOW
                                         : fidra_guard::Crash::BUFFER_OVERFLOW;
  }
  LOG(WARNING) << "Hit impossible error condition, likely caused by a racy use-after-free";
  return fidra_guard::Crash::UNKNOWN;
}

// The thread ID is kept even when the trace is skipped; in a 400-byte buffer a trace at offset 300
// of length 150 is dropped.
void UnpackInto(const uint8_t* buffer, size_t offset, const EventRecord& record, size_t buffer_size,
                fidra_guard::Crash_AllocationInfo* info) {
  if (record.thread_id)
    info->set_thread_id(record.thread_id);
  if (record.trace_length == 0 || !record.recorded || offset + record.trace_length > buffer_size) {
    return;
  }
  for (uint64_t address : fidra_guard_internal::UnpackTrace(buffer + offset, record.trace_length)) {
    info->add_stack_trace(address);
  }
}

// Output longer than 159 characters is truncated by snprintf.
std::string Format(const char* format, uint64_t a, uint64_t b, uint64_t c = 0) {
  char text[160];
  snprintf(text, sizeof(text), format, static_cast<unsigned>(a), static_cast<size_t>(b),
           static_cast<size_t>(c));
  return text;
}

// Returns false only before anything is written to `crash`, so AnalyzeCrash can try the next
// detector; after the address check every outcome, errors included, returns true and records one
// sample.
bool AnalyzeClassic(const ProcessSnapshot* snapshot, const char* name,
                    fidra_guard::Crash::Allocator allocator, fidra_guard::Crash* crash) {
  AllocatorState state;
  if (!ReadState(snapshot, name, allocator, &state))
    return false;
  const ExceptionSnapshot* exception = snapshot->Exception();
  uint64_t address = 0;
  // Classifies a recorded double free first, then an invalid free, otherwise the access
  // violation's faulting address from its second exception code.
  if (state.double_free_address) {
    address = state.double_free_address;
  } else if (state.free_invalid_address) {
    address = state.free_invalid_address;
  } else if (exception->ExceptionCode() == kAccessViolation && exception->Codes().size() >= 2) {
    address = exception->Codes()[1];
  }
  if (address == 0 || address < state.pages_base || address >= state.pages_end)
    return false;

  crash->set_mode(fidra_guard::Crash::CLASSIC);
  crash->set_region_start(state.pages_base);
  crash->set_region_size(state.pages_end - state.pages_base);
  if (state.free_invalid_address)
    crash->set_free_invalid_address(state.free_invalid_address);
  // Cleared only once a matching entry is validated, so every early return below reports missing
  // metadata.
  crash->set_missing_metadata(true);
  crash->set_allocator(allocator);

  const ProcessMemory* memory = snapshot->Memory();
  // At most 16384 × 440 = 7,208,960 bytes, given the validated count.
  std::vector<uint8_t> metadata(state.metadata_count * kMetadataSize);
  if (!memory->Read(state.metadata_table, metadata.size(), metadata.data())) {
    crash->set_internal_error("Failed to read metadata.");
    Record(allocator, kMetadataUnreadable);
    return true;
  }
  std::vector<uint16_t> slot_to_metadata(state.slot_count);
  if (!memory->Read(state.slot_to_metadata, slot_to_metadata.size() * sizeof(uint16_t),
                    slot_to_metadata.data())) {
    crash->set_internal_error("Failed to read slot_to_metadata.");
    Record(allocator, kSlotTableUnreadable);
    return true;
  }

  const uint64_t slot = SlotOf(state, address);
  if (slot >= state.slot_count) {
    crash->set_internal_error(Format("Bad slot index %u >= %zu", slot, state.slot_count));
    Record(allocator, kBadSlot);
    return true;
  }
  const uint16_t index = slot_to_metadata[slot];
  // A slot without metadata still counts as analyzed, with no error type set.
  if (index != kNoMetadata) {
    if (index >= state.metadata_count) {
      crash->set_internal_error(
          Format("Bad metadata index %u >= %zu", index, state.metadata_count));
      Record(allocator, kBadMetadataIndex);
      return true;
    }
    const uint8_t* entry = metadata.data() + index * kMetadataSize;
    uint64_t size, allocation_address;
    memcpy(&size, entry, 8);
    memcpy(&allocation_address, entry + 8, 8);
    // An entry whose own allocation maps to another slot does not describe this one.
    if (allocation_address < state.pages_base || allocation_address >= state.pages_end ||
        SlotOf(state, allocation_address) != slot) {
      crash->set_internal_error(
          Format("Outdated metadata index %u: slot for %zx does not match %zx", index,
                 allocation_address, address));
      Record(allocator, kOutdatedMetadataIndex);
      return true;
    }
    EventRecord allocation, deallocation;
    memcpy(&allocation, entry + kAllocationRecordOffset, sizeof(allocation));
    memcpy(&deallocation, entry + kDeallocationRecordOffset, sizeof(deallocation));
    crash->set_missing_metadata(false);
    crash->set_error_type(
        ErrorTypeOf(state, address, allocation.recorded != 0, deallocation.recorded != 0));
    crash->set_allocation_address(allocation_address);
    crash->set_allocation_size(size);
    // The deallocation trace follows the allocation trace in the shared buffer, starting at the
    // allocation's trace length.
    const uint8_t* traces = entry + kTraceBufferOffset;
    if (allocation.thread_id || allocation.trace_length)
      UnpackInto(traces, 0, allocation, kTraceBufferSize, crash->mutable_allocation());
    if (deallocation.thread_id || deallocation.trace_length) {
      UnpackInto(traces, allocation.trace_length, deallocation, kTraceBufferSize,
                 crash->mutable_deallocation());
    }
  }
  Record(allocator, kAnalyzed);
  return true;
}

// Returns false when the state is unusable, the context is not x86-64 or no candidate value
// matches the 0xEFED test; every other path fills `crash` and returns true.
bool AnalyzeLightweight(const ProcessSnapshot* snapshot, fidra_guard::Crash* crash) {
  const auto allocator = fidra_guard::Crash::SLABWICK;
  LightweightState state;
  if (!ReadState(snapshot, "lightweight-uaf-detector", allocator, &state))
    return false;
  const fidra_guard::Crash::Mode mode =
      state.mode == 1   ? fidra_guard::Crash::LIGHTWEIGHT_DETECTOR_BRP
      : state.mode == 2 ? fidra_guard::Crash::LIGHTWEIGHT_DETECTOR_RANDOM
                        : fidra_guard::Crash::UNSPECIFIED;
  const ExceptionSnapshot* exception = snapshot->Exception();
  const CPUContext* context = exception->Context();
  // Read before the architecture check, so an unreadable table is reported even for a client that
  // is not x86-64.
  std::vector<uint8_t> metadata(state.metadata_count * kLightweightMetadataSize);
  if (!snapshot->Memory()->Read(state.metadata_table, metadata.size(), metadata.data())) {
    crash->set_internal_error("Failed to read lightweight metadata.");
    crash->set_mode(mode);
    crash->set_missing_metadata(true);
    Record(allocator, kLightweightMetadataUnreadable);
    return true;
  }
  if (context->architecture != CPUArchitecture::kX86_64) {
    Record(allocator, kLightweightNotX64);
    return false;
  }
  std::vector<uint64_t> candidates;
  // Any other exception leaves the list empty, so the function returns false below.
  if (exception->ExceptionCode() == kAccessViolation && exception->Codes().size() >= 2 &&
      exception->Codes()[1] == ~uint64_t{0}) {
    const CPUContextX86_64& r = *context->x86_64;
    candidates = {r.rax, r.rbx, r.rcx, r.rdx, r.rdi, r.rsi, r.rbp, r.rsp, r.r8,
                  r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  }
  bool any_poisoned = false;
  bool found = false;
  uint32_t found_id = 0;
  const uint8_t* found_entry = nullptr;
  for (uint64_t value : candidates) {
    if ((value >> 48) != 0xEFED)
      continue;
    any_poisoned = true;
    const uint32_t id = static_cast<uint32_t>((value >> 16) & 0xFFFFFFFF);
    // A count of 0 passes the validity test; then no ID names an entry.
    if (state.metadata_count == 0)
      continue;
    // Equals id % metadata_count: with 1000 entries, ID 2345 selects entry 345, accepted only if
    // the ID stored at its byte 116 is 2345.
    const uint64_t index = id < state.metadata_count ? id : id % state.metadata_count;
    const uint8_t* entry = metadata.data() + index * kLightweightMetadataSize;
    uint32_t entry_id;
    memcpy(&entry_id, entry + 116, sizeof(entry_id));
    if (entry_id != id)
      continue;
    // Several registers may carry the same ID; only two different matching IDs conflict.
    if (found && id != found_id) {
      crash->set_internal_error("Found conflicting lightweight metadata IDs.");
      crash->set_mode(mode);
      crash->set_missing_metadata(true);
      Record(allocator, kLightweightConflictingIds);
      return true;
    }
    found = true;
    found_id = id;
    found_entry = entry;
  }
  if (!any_poisoned)
    return false;
  if (!found) {
    Record(allocator, kLightweightNoValidMetadata);
    crash->set_internal_error("The computed lightweight metadata index was invalid or outdated.");
    crash->set_mode(mode);
    crash->set_missing_metadata(true);
    return true;
  }
  crash->set_mode(mode);
  crash->set_missing_metadata(false);
  crash->set_allocator(allocator);
  crash->set_error_type(fidra_guard::Crash::USE_AFTER_FREE);
  // Lightweight entry: size at byte 0, address at 8, a 90-byte deallocation trace from 16, its
  // event record at 108.
  uint64_t size, address;
  memcpy(&size, found_entry, 8);
  memcpy(&address, found_entry + 8, 8);
  crash->set_allocation_address(address);
  crash->set_allocation_size(size);
  EventRecord deallocation;
  memcpy(&deallocation, found_entry + 108, sizeof(deallocation));
  if (deallocation.thread_id || deallocation.trace_length) {
    UnpackInto(found_entry + 16, 0, deallocation, kLightweightTraceSize,
               crash->mutable_deallocation());
  }
  Record(allocator, kLightweightAnalyzed);
  return true;
}

// An int parameter lets values outside the enum reach the default text.
const char* ErrorText(int type) {
  switch (type) {
    case fidra_guard::Crash::USE_AFTER_FREE:
      return "heap-use-after-free";
    case fidra_guard::Crash::BUFFER_UNDERFLOW:
      return "heap-buffer-underflow";
    case fidra_guard::Crash::BUFFER_OVERFLOW:
      return "heap-buffer-overflow";
    case fidra_guard::Crash::DOUBLE_FREE:
      return "double-free";
    case fidra_guard::Crash::UNKNOWN:
      return "unknown";
    case fidra_guard::Crash::FREE_INVALID_ADDRESS:
      return "free-invalid-address";
    default:
      return "unexpected error type";
  }
}

}  // namespace

namespace fidra_guard_internal {

// Bounds what AnalyzeClassic later reads: 4096-byte pages, capacity 1 to 32767, 1 to 65534 slots
// and no fewer than capacity, and a count from 1 to the smaller of capacity and 16384. The region
// must be page-aligned, have one page before first_page, and span 2 × slot_count + 1 pages; 2
// slots give 5 pages, 20480 bytes.
bool IsValidState(const AllocatorState& s) {
  if (s.page_size == 0 || s.page_size != kPageSize)
    return false;
  if (s.metadata_capacity < 1 || s.metadata_capacity > kMaxMetadataCapacity)
    return false;
  if (s.slot_count < 1 || s.slot_count > kMaxSlots || s.slot_count < s.metadata_capacity)
    return false;
  const uint64_t max_count =
      s.metadata_capacity < kMaxMetadata ? s.metadata_capacity : kMaxMetadata;
  if (s.metadata_count < 1 || s.metadata_count > max_count)
    return false;
  if (s.pages_base % s.page_size || s.pages_end % s.page_size)
    return false;
  if (s.first_page != s.pages_base + s.page_size || s.first_page % s.page_size)
    return false;
  if (s.pages_end <= s.pages_base)
    return false;
  if (s.pages_end - s.pages_base != s.page_size * (2 * s.slot_count + 1))
    return false;
  return s.metadata_table != 0 && s.slot_to_metadata != 0;
}

bool IsValidState(const LightweightState& s) {
  return s.metadata_table != 0 && s.metadata_count <= kMaxLightweightMetadata;
}

// Each value is base-128, high bit set on every byte but the last, and zigzag-coded; decoded
// deltas add up to the addresses. Bytes 0x90 0x01 0x03 give values 144 and 3, deltas +72 and -2,
// addresses 72 and 70.
std::vector<uint64_t> UnpackTrace(const uint8_t* bytes, size_t size) {
  std::vector<uint64_t> addresses;
  size_t position = 0;
  uint64_t previous = 0;
  while (position < size && addresses.size() < kMaxTraceAddresses) {
    uint64_t value = 0;
    int shift = 0;
    size_t length = 0;
    bool complete = false;
    while (position < size && length < 10) {
      const uint8_t byte = bytes[position++];
      value |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
      ++length;
      if (!(byte & 0x80)) {
        complete = true;
        break;
      }
    }
    if (!complete)
      return {};
    // ~(value & 1) + 1 is 0 for even values and all ones for odd ones, so value 3 gives ~1, that
    // is -2.
    const uint64_t delta = (value >> 1) ^ (~(value & 1) + 1);
    previous += delta;
    addresses.push_back(previous);
  }
  return addresses;
}

}  // namespace fidra_guard_internal

// An analyzer returning false has written nothing, so the next starts clean; each detector whose
// annotation is present may still record a sample.
bool AnalyzeCrash(const ProcessSnapshot* snapshot, fidra_guard::Crash* crash) {
  if (AnalyzeClassic(snapshot, "fidra-guard-malloc", fidra_guard::Crash::MALLOC, crash))
    return true;
  if (AnalyzeClassic(snapshot, "fidra-guard-slabwick", fidra_guard::Crash::SLABWICK, crash))
    return true;
  return AnalyzeLightweight(snapshot, crash);
}

std::unique_ptr<UserStreamDataSource> FidraGuardCrashProducer::ProduceStreamData(
    const ProcessSnapshot* snapshot) {
  if (!snapshot)
    return nullptr;
  fidra_guard::Crash crash;
  AnalyzeCrash(snapshot, &crash);
  // Every path where AnalyzeCrash returns true sets missing_metadata and no false path does, so
  // without it no stream is added.
  if (!crash.has_missing_metadata())
    return nullptr;
  if (crash.missing_metadata()) {
    LOG(ERROR) << "Detected Fidra-Guard crash with missing metadata.";
  } else {
    std::ostringstream message;
    message << "Detected Fidra-Guard crash for allocation at 0x" << std::hex
            << crash.allocation_address() << std::dec << " ("
            << (crash.allocator() == fidra_guard::Crash::MALLOC     ? "malloc"
                : crash.allocator() == fidra_guard::Crash::SLABWICK ? "slabwick"
                                                                    : "unexpected allocator type")
            << ") of type " << ErrorText(crash.error_type());
    LOG(ERROR) << message.str();
  }
  if (crash.has_free_invalid_address()) {
    LOG(ERROR) << "Invalid address passed to free() is " << std::hex
               << crash.free_invalid_address();
  }
  if (crash.has_internal_error())
    LOG(ERROR) << "Experienced internal error: " << crash.internal_error();
  std::string serialized;
  crash.SerializeToString(&serialized);
  return std::make_unique<BufferUserStreamDataSource>(kFidraGuardCrashStreamType,
                                                      std::move(serialized));
}

}  // namespace snagwell
