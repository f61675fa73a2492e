// File: tracing/client/interned_index_forms.h
//
// The find-or-insert steps of the interned-data index's kinds that other interning code builds
// on (modules and code addresses, traced_module.cc): content-keyed strings, pointer keys and
// address keys. Internal to the tracing client.
//
// Thread-safety: the writing thread only, as the index.

#ifndef TRACING_CLIENT_INTERNED_INDEX_FORMS_H_
#define TRACING_CLIENT_INTERNED_INDEX_FORMS_H_

#include <stdint.h>

#include <string_view>

namespace lumetra {

struct TrackEventIncrementalState;

namespace interned_index_forms {

// The id of |text| in the string index of |kind|; a new one writes the entry {1 = id,
// 2 = text}.
uint64_t GetString(TrackEventIncrementalState* state, uint64_t kind, std::string_view text);
// Finds |key| in the pointer index of |kind| or inserts it with the next id; sets |id| and
// returns whether it was inserted (the caller then writes the entry).
bool FindOrInsertPointer(TrackEventIncrementalState* state, uint64_t kind, const void* key,
                         uint64_t* id);
// The same for the address index of |kind|.
bool FindOrInsertAddress(TrackEventIncrementalState* state, uint64_t kind, uint64_t address,
                         uint64_t* id);

}  // namespace interned_index_forms
}  // namespace lumetra

#endif  // TRACING_CLIENT_INTERNED_INDEX_FORMS_H_
