// The names that may appear in background dumps: providers that may run in them and the
// absolute dump names they may carry. Tests may install replacement lists.

#ifndef BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
#define BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_

#include <string>
#include <string_view>

namespace base {

bool IsMemoryDumpProviderInAllowlist(std::string_view name);
// "global/" and "shared_memory/" followed by hexadecimal digits pass; any other name passes
// when, with each "0x" and its hexadecimal digits written "0x?", it is in the table.
bool IsMemoryAllocatorDumpNameInAllowlist(const std::string& name);

// Replacement lists (null-terminated arrays that outlive their use); null restores the
// built-in tables.
void SetDumpProviderAllowlistForTesting(const char* const* list);
void SetAllocatorDumpNameAllowlistForTesting(const char* const* list);

}  // namespace base

#endif  // BASE_TRACE_EVENT_MEMORY_INFRA_BACKGROUND_ALLOWLIST_H_
