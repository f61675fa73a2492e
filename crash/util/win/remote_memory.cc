/*
 * Reads another process's memory through a replaceable reader and serves small reads from kept
 * copies of whole pages. GetRemoteMemoryApi hands out the installed test reader, or else a
 * function-local static system reader. RemotePageCache::Read finds which of a request's one or two
 * pages are missing and fetches them, with any read-ahead, in one system read. It keeps those
 * pages with least-recently-used eviction driven by clock_, then copies the request out of the
 * kept pages.
 */
#include "crash/util/win/remote_memory.h"

#include <string.h>

namespace snagwell {
namespace {

RemoteMemoryApi* g_test_remote_memory_api = nullptr;

}  // namespace

bool RemoteMemoryApi::ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                                        size_t* bytes_read) {
  SIZE_T read = 0;
  const BOOL ok =
      ::ReadProcessMemory(process, reinterpret_cast<const void*>(address), buffer, size, &read);
  *bytes_read = read;
  return ok != FALSE;
}

RemoteMemoryApi& GetRemoteMemoryApi() {
  static RemoteMemoryApi system_api;
  return g_test_remote_memory_api ? *g_test_remote_memory_api : system_api;
}

ScopedRemoteMemoryApiForTesting::ScopedRemoteMemoryApiForTesting(RemoteMemoryApi* api)
    : previous_(g_test_remote_memory_api) {
  g_test_remote_memory_api = api;
}

ScopedRemoteMemoryApiForTesting::~ScopedRemoteMemoryApiForTesting() {
  g_test_remote_memory_api = previous_;
}

RemotePageCache::RemotePageCache(HANDLE process) : process_(process) {}

RemotePageCache::~RemotePageCache() = default;

bool RemotePageCache::Fits(uint64_t address, size_t size) {
  if (size == 0 || address + size < address)
    return false;
  // Example: address 0x1FF0 with size 0x20 touches pages 0x1000 and 0x2000, one page apart, so it
  // fits; size 0x1020 reaches page 0x3000, two pages apart, and does not fit.
  const uint64_t first = address & ~(kPageSize - 1);
  const uint64_t last = (address + size - 1) & ~(kPageSize - 1);
  return (last - first) / kPageSize < kMaxRequestPages;
}

RemotePageCache::Page* RemotePageCache::Find(uint64_t page_address) {
  for (Page& page : pages_) {
    if (page.address == page_address) {
      // A hit counts as a use, so the pages Read has just found rank newest and are not the ones
      // Keep evicts.
      page.last_use = ++clock_;
      return &page;
    }
  }
  return nullptr;
}

void RemotePageCache::Keep(uint64_t page_address, const uint8_t* bytes) {
  Page* slot = nullptr;
  if (pages_.size() < kMaxPages) {
    pages_.emplace_back();
    slot = &pages_.back();
    slot->bytes = std::make_unique<uint8_t[]>(kPageSize);
  } else {
    // When the cache is full, the buffer of the page with the smallest last_use is reused; on a
    // tie, the earliest page in pages_ is chosen.
    slot = &pages_.front();
    for (Page& page : pages_) {
      if (page.last_use < slot->last_use)
        slot = &page;
    }
  }
  slot->address = page_address;
  slot->last_use = ++clock_;
  memcpy(slot->bytes.get(), bytes, kPageSize);
}

bool RemotePageCache::Read(uint64_t address, size_t size, void* buffer, size_t readable_after) {
  if (!Fits(address, size))
    return false;
  const uint64_t first = address & ~(kPageSize - 1);
  const uint64_t last = (address + size - 1) & ~(kPageSize - 1);

  // The missing pages of the request form one run (it touches at most two pages).
  uint64_t missing_first = 0;
  size_t missing_count = 0;
  for (uint64_t page = first;; page += kPageSize) {
    if (!Find(page)) {
      if (missing_count == 0)
        missing_first = page;
      ++missing_count;
    }
    if (page == last)
      break;
  }
  if (missing_count != 0) {
    // A run that ends at the request's last page may take the readable pages after it along.
    if (missing_first + (missing_count - 1) * kPageSize == last) {
      const size_t ahead = readable_after < kMaxReadAhead ? readable_after : kMaxReadAhead;
      for (size_t i = 1; i <= ahead; ++i) {
        const uint64_t next = last + i * kPageSize;
        // Stops when the next address wraps past the top of the address space or reaches a page
        // that is already kept.
        if (next < last || Find(next))
          break;
        ++missing_count;
      }
    }
    const size_t length = missing_count * kPageSize;
    // Holds kMaxRequestPages plus kMaxReadAhead pages, the most that missing_count can reach.
    uint8_t read[(kMaxRequestPages + kMaxReadAhead) * kPageSize];
    size_t got = 0;
    // A short read fails the whole request, and because Keep runs only after a successful read,
    // nothing is kept.
    if (!GetRemoteMemoryApi().ReadProcessMemory(process_, missing_first, read, length, &got) ||
        got != length) {
      return false;
    }
    for (size_t i = 0; i < missing_count; ++i)
      Keep(missing_first + i * kPageSize, read + i * kPageSize);
  }

  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t at = address;
  size_t left = size;
  // Example: address 0x1FF0 with size 0x20 copies 16 bytes from offset 0xFF0 of page 0x1000, then
  // 16 bytes from offset 0 of page 0x2000.
  while (left != 0) {
    const uint64_t page_address = at & ~(kPageSize - 1);
    const Page* page = Find(page_address);
    if (!page)
      return false;  // Not reached: the request's pages were just kept.
    const size_t offset = static_cast<size_t>(at - page_address);
    const size_t chunk = left < kPageSize - offset ? left : static_cast<size_t>(kPageSize - offset);
    memcpy(out, page->bytes.get() + offset, chunk);
    out += chunk;
    at += chunk;
    left -= chunk;
  }
  return true;
}

}  // namespace snagwell
