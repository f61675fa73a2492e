/*
 * Decides whether a provider name, or an allocator dump name, may appear in a background dump. It
 * searches two sorted built-in tables or, once a test installs one, a null-terminated replacement
 * list. Before lookup, each "0x" in a dump name and the hex digits after it are replaced by "0x?",
 * so one table entry covers every address.
 */
#include "base/trace_event/memory_infra_background_allowlist.h"

#include <string.h>

#include <algorithm>
#include <iterator>

namespace base {
namespace {

// Sorted: searched by bisection.
constexpr const char* kDumpProviderAllowlist[] = {
    "LevelDB",
    "SharedMemoryTracker",
};

// Sorted: searched by bisection.
constexpr const char* kAllocatorDumpNameAllowlist[] = {
    "leveldatabase",
    "leveldatabase/block_cache/browser",
    "leveldatabase/block_cache/in_memory",
    "leveldatabase/block_cache/unified",
    "leveldatabase/block_cache/web",
    "leveldatabase/db_0x?",
    "leveldatabase/db_0x?/block_cache",
    "leveldatabase/memenv_0x?",
    "malloc",
    "malloc/allocated_objects",
    "malloc/extreme_lud",
    "malloc/extreme_lud/large_objects",
    "malloc/extreme_lud/small_objects",
    "malloc/metadata_fragmentation_caches",
    "malloc/partitions",
    "malloc/partitions/allocator",
    "malloc/partitions/allocator/scheduler_loop_quarantine",
    "malloc/partitions/allocator/thread_cache",
    "malloc/partitions/allocator/thread_cache/main_thread",
    "malloc/partitions/original",
    "malloc/win_heap",
    "sqlite",
};

// Null means the built-in table is searched; only the testing setters below change these.
const char* const* g_provider_override = nullptr;
const char* const* g_name_override = nullptr;

// A replacement list is scanned linearly up to its null entry and fully replaces the table, so a
// list holding only null rejects every name. Otherwise the table must stay sorted in byte order,
// or std::binary_search can miss entries.
bool InList(std::string_view name, const char* const* sorted_begin, const char* const* sorted_end,
            const char* const* override_list) {
  if (override_list) {
    for (const char* const* it = override_list; *it; ++it) {
      if (name == *it)
        return true;
    }
    return false;
  }
  return std::binary_search(sorted_begin, sorted_end, name, [](const auto& a, const auto& b) {
    return std::string_view(a) < std::string_view(b);
  });
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Passes when name starts with prefix and every following character is a hex digit, so
// "global/12AB" passes and "global/12XY" does not. An empty remainder also passes, since all_of
// over no characters is true.
bool HexAfterPrefix(const std::string& name, std::string_view prefix) {
  if (name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), IsHexDigit);
}

}  // namespace

bool IsMemoryDumpProviderInAllowlist(std::string_view name) {
  return InList(name, std::begin(kDumpProviderAllowlist), std::end(kDumpProviderAllowlist),
                g_provider_override);
}

bool IsMemoryAllocatorDumpNameInAllowlist(const std::string& name) {
  if (HexAfterPrefix(name, "global/") || HexAfterPrefix(name, "shared_memory/"))
    return true;
  std::string stripped;
  stripped.reserve(name.size());
  // Worked: "leveldatabase/db_0x12ab/block_cache" becomes "leveldatabase/db_0x?/block_cache",
  // which is in the table. A "0x" with no digits after it still becomes "0x?".
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 2, "0x") == 0) {
      stripped += "0x?";
      i += 2;
      while (i < name.size() && IsHexDigit(name[i]))
        ++i;
      continue;
    }
    stripped += name[i++];
  }
  return InList(stripped, std::begin(kAllocatorDumpNameAllowlist),
                std::end(kAllocatorDumpNameAllowlist), g_name_override);
}

void SetDumpProviderAllowlistForTesting(const char* const* list) {
  g_provider_override = list;
}

void SetAllocatorDumpNameAllowlistForTesting(const char* const* list) {
  g_name_override = list;
}

}  // namespace base
