#include "base/threading/thread_local_storage.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/immediate_crash.h"
#include "base/synchronization/lock.h"

namespace base {

namespace {

constexpr size_t kSlotCount = ThreadLocalStorage::kThreadLocalStorageSize;
constexpr size_t kInvalidSlot = ~size_t{0};
// After this many destructor passes at thread exit the process ends.
constexpr int kMaxDestructionPasses = kSlotCount + 1;

enum class SlotStatus : int32_t { kFree = 0, kInUse = 1 };

struct SlotInfo {
  SlotStatus status;
  ThreadLocalStorage::TLSDestructorFunc destructor;
  uint32_t version;
  uint32_t creation_number;
};

struct TlsVectorEntry {
  void* data;
  uint32_t version;
};

// The thread's Windows TLS value: the address of its vector with the state in the two low
// bits, or a bare state when there is no vector.
enum TlsVectorState : uintptr_t {
  kUninitialized = 0,
  kDestroying = 1,  // The address is of a copy on the exiting thread's stack.
  kDestroyed = 2,   // No vector; the whole value is 2.
  kInUse = 3,
};
constexpr uintptr_t kStateMask = 3;

std::atomic<DWORD> g_native_tls_key{TLS_OUT_OF_INDEXES};

// The slot table and its bookkeeping, guarded by the table lock.
SlotInfo g_slot_info[kSlotCount];
size_t g_last_assigned_slot = 0;
uint32_t g_slot_creation_counter = 0;

Lock& TableLock() {
  static Lock* const lock = new Lock();
  return *lock;
}

uintptr_t GetTlsValue(DWORD key) {
  return reinterpret_cast<uintptr_t>(::TlsGetValue(key));
}

void SetTlsValue(DWORD key, TlsVectorEntry* vector, TlsVectorState state) {
  ::TlsSetValue(key, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(vector) | state));
}

DWORD AllocateNativeKey() {
  DWORD key = ::TlsAlloc();
  if (key == TLS_OUT_OF_INDEXES) {
    // -1 marks "not allocated" here, so an index that reads as -1 is never used.
    DWORD retry = ::TlsAlloc();
    if (retry == TLS_OUT_OF_INDEXES)
      ImmediateCrash();
    ::TlsFree(key);
    key = retry;
  }
  return key;
}

// Gives the calling thread its vector and returns the native key.
DWORD ConstructTlsVector() {
  DWORD key = g_native_tls_key.load(std::memory_order_acquire);
  if (key == TLS_OUT_OF_INDEXES) {
    DWORD ours = AllocateNativeKey();
    DWORD expected = TLS_OUT_OF_INDEXES;
    if (g_native_tls_key.compare_exchange_strong(expected, ours, std::memory_order_acq_rel)) {
      key = ours;
    } else {
      ::TlsFree(ours);
      key = expected;
    }
  }
  // Storing a value after the thread's storage was destroyed lands here too, and is fatal.
  if ((GetTlsValue(key) & kStateMask) != kUninitialized)
    ImmediateCrash();

  // Publish a stack vector first, so an allocator that itself uses thread-local storage can
  // run while the heap vector is allocated.
  TlsVectorEntry stack_vector[kSlotCount] = {};
  SetTlsValue(key, stack_vector, kInUse);
  TlsVectorEntry* heap_vector = new TlsVectorEntry[kSlotCount];
  std::memcpy(heap_vector, stack_vector, sizeof(stack_vector));
  SetTlsValue(key, heap_vector, kInUse);
  return key;
}

// Runs one pass of destructors over `vector`; returns whether any destructor ran.
bool RunDestructorPass(TlsVectorEntry* vector) {
  SlotInfo snapshot[kSlotCount];
  {
    AutoLock hold(TableLock());
    std::memcpy(snapshot, g_slot_info, sizeof(snapshot));
  }
  // The slot created last is destroyed first.
  std::array<uint16_t, kSlotCount> order;
  for (size_t i = 0; i < kSlotCount; ++i)
    order[i] = static_cast<uint16_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) {
    return snapshot[a].creation_number > snapshot[b].creation_number;
  });

  bool called = false;
  for (uint16_t index : order) {
    void* value = vector[index].data;
    const SlotInfo& info = snapshot[index];
    if (!value || info.status == SlotStatus::kFree || vector[index].version != info.version ||
        !info.destructor) {
      continue;
    }
    vector[index].data = nullptr;
    info.destructor(value);
    called = true;
  }
  return called;
}

}  // namespace

ThreadLocalStorage::Slot::Slot(TLSDestructorFunc destructor) : slot_(kInvalidSlot) {
  DWORD key = g_native_tls_key.load(std::memory_order_acquire);
  if (key == TLS_OUT_OF_INDEXES || GetTlsValue(key) <= kInUse)
    ConstructTlsVector();

  {
    AutoLock hold(TableLock());
    for (size_t n = 1; n <= kSlotCount; ++n) {
      const size_t index = (g_last_assigned_slot + n) % kSlotCount;
      if (g_slot_info[index].status != SlotStatus::kFree)
        continue;
      g_slot_info[index].status = SlotStatus::kInUse;
      g_slot_info[index].destructor = destructor;
      g_slot_info[index].creation_number = ++g_slot_creation_counter;
      g_last_assigned_slot = index;
      slot_ = index;
      version_ = g_slot_info[index].version;
      break;
    }
  }
  if (slot_ == kInvalidSlot)
    ImmediateCrash();
}

void* ThreadLocalStorage::Slot::Get() const {
  const DWORD key = g_native_tls_key.load(std::memory_order_acquire);
  if (key == TLS_OUT_OF_INDEXES)
    return nullptr;
  const uintptr_t value = GetTlsValue(key);
  if (value <= kInUse)
    return nullptr;
  if (slot_ >= kSlotCount)
    ImmediateCrash();
  const TlsVectorEntry* vector = reinterpret_cast<const TlsVectorEntry*>(value & ~kStateMask);
  return vector[slot_].version == version_ ? vector[slot_].data : nullptr;
}

void ThreadLocalStorage::Slot::Set(void* data) {
  DWORD key = g_native_tls_key.load(std::memory_order_acquire);
  uintptr_t value = key == TLS_OUT_OF_INDEXES ? kUninitialized : GetTlsValue(key);
  if (value <= kInUse) {
    if (!data)
      return;
    key = ConstructTlsVector();
    value = GetTlsValue(key);
  }
  if (slot_ >= kSlotCount)
    ImmediateCrash();
  TlsVectorEntry* vector = reinterpret_cast<TlsVectorEntry*>(value & ~kStateMask);
  vector[slot_].data = data;
  vector[slot_].version = version_;
}

void ThreadLocalStorage::OnThreadExit() {
  const DWORD key = g_native_tls_key.load(std::memory_order_acquire);
  if (key == TLS_OUT_OF_INDEXES)
    return;
  const uintptr_t value = GetTlsValue(key);
  if (value <= kInUse || (value & kStateMask) != kInUse)
    return;

  // Destructors work on a copy on this stack from here on.
  TlsVectorEntry* heap_vector = reinterpret_cast<TlsVectorEntry*>(value & ~kStateMask);
  TlsVectorEntry stack_vector[kSlotCount];
  std::memcpy(stack_vector, heap_vector, sizeof(stack_vector));
  SetTlsValue(key, stack_vector, kDestroying);
  delete[] heap_vector;

  for (int pass = 1;; ++pass) {
    const bool called = RunDestructorPass(stack_vector);
    if (pass == kMaxDestructionPasses)
      ImmediateCrash();
    if (!called)
      break;
  }
  ::TlsSetValue(key, reinterpret_cast<void*>(static_cast<uintptr_t>(kDestroyed)));
}

namespace {

void NTAPI OnTlsCallback(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) {
    ThreadLocalStorage::OnThreadExit();
  }
}

}  // namespace

}  // namespace base

// The executable's TLS callback: the loader calls every entry between the runtime's
// .CRT$XLA and .CRT$XLZ markers on thread attach and detach.
extern "C" {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK brelto_tls_callback =
    base::OnTlsCallback;
}
