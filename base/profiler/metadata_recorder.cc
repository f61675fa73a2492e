/*
 * Keeps a fixed table of metadata slots behind one lock. Set updates a matching active slot in
 * place or claims the first inactive one, and Remove deactivates matches. MetadataProvider takes
 * the same lock in its constructor and releases it in its destructor, so GetItems reads the slots
 * while no writer can run.
 */
#include "base/profiler/metadata_recorder.h"

namespace base {

// static
MetadataRecorder* MetadataRecorder::Get() {
  // Built once on the first call, since a function-local static is initialized only once, and
  // never deleted, so the pointer stays valid until the process exits.
  static MetadataRecorder* const recorder = new MetadataRecorder();
  return recorder;
}

MetadataRecorder::MetadataRecorder() = default;

bool MetadataRecorder::Set(uint64_t name_hash, std::optional<int64_t> key,
                           std::optional<PlatformThreadId> thread_id, int64_t value) {
  AutoLock hold(lock_);
  Slot* free_slot = nullptr;
  // One pass both looks for a match and remembers the first inactive slot. An existing record is
  // therefore updated even when a free slot comes before it: with slot 0 free and slot 3 matching,
  // slot 3 changes and slot 0 stays free.
  for (Slot& slot : slots_) {
    if (slot.active && slot.record.name_hash == name_hash && slot.record.key == key &&
        slot.record.thread_id == thread_id) {
      slot.record.value = value;
      return true;
    }
    if (!slot.active && !free_slot)
      free_slot = &slot;
  }
  // All 50 slots are active and none matches, so the record is not stored.
  if (!free_slot)
    return false;
  free_slot->record = MetadataRecord{name_hash, key, value, thread_id};
  free_slot->active = true;
  return true;
}

void MetadataRecorder::Remove(uint64_t name_hash, std::optional<int64_t> key,
                              std::optional<PlatformThreadId> thread_id) {
  AutoLock hold(lock_);
  // The scan does not stop at the first match, but Set never activates a second slot for the same
  // triple, so at most one slot is cleared.
  for (Slot& slot : slots_) {
    if (slot.active && slot.record.name_hash == name_hash && slot.record.key == key &&
        slot.record.thread_id == thread_id) {
      slot.active = false;
    }
  }
}

MetadataRecorder::MetadataProvider::MetadataProvider(MetadataRecorder* recorder,
                                                     PlatformThreadId thread_id)
    : recorder_(recorder), thread_id_(thread_id) {
  // Set and Remove on every other thread block here until the provider is destroyed.
  recorder_->lock_.Acquire();
}

MetadataRecorder::MetadataProvider::~MetadataProvider() {
  recorder_->lock_.Release();
}

size_t MetadataRecorder::MetadataProvider::GetItems(ItemArray* items) const {
  size_t count = 0;
  for (const Slot& slot : recorder_->slots_) {
    // A record without a thread applies to every thread. For records on thread 7, thread 9 and no
    // thread, a provider for thread 7 returns 2.
    if (!slot.active || (slot.record.thread_id && *slot.record.thread_id != thread_id_))
      continue;
    (*items)[count++] = slot.record;
  }
  return count;
}

}  // namespace base
