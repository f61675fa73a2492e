/*
 * Implements the process's heap entry points by reading the dispatch chain head on each call and
 * invoking one slot, passing null for the trailing words. The checked allocators loop: while the
 * new mode is non-zero, a null result consults the runtime's new handler. The global new then
 * falls back to the language's new handler, or ends the process as out of memory. Unchecked forms
 * go to the _or_null slots and return null without any handler. Runtime functions that hand out
 * heap blocks are rebuilt so that the block comes from the pool: the runtime fills a scratch or
 * runtime-owned string, which is then copied into a pool block.
 */
#include "allocator/allocator_shim.h"

#include <windows.h>

#include <new>

#include "allocator/allocator_dispatch.h"
#include "base/immediate_crash.h"
#include "base/process/memory.h"

namespace slabwick {

namespace {

// Only ShimSetNewMode writes these. g_new_handler_flag is the mode reduced to a bool, and it is
// what the retry loops read.
int g_new_mode = 0;
bool g_new_handler_flag = false;

// The head is read afresh on every call rather than cached per entry point.
inline const AllocatorDispatch* Head() {
  return GetChainHead();
}

// The runtime's own function of that name, for the few the shim wraps.
template <typename Function>
Function RuntimeFunction(const char* name) {
  // This is static per template instantiation, so each function-pointer type looks the module up
  // once. GetModuleHandleW does not load the runtime. When the runtime is not loaded, or the name
  // is not exported, the result is null and callers return null.
  static HMODULE runtime = ::GetModuleHandleW(L"msvcrt.dll");
  return runtime
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(runtime, name)))
             : nullptr;
}

// Copies a runtime-made string in `scratch` into a pool block of exactly its length.
template <typename Char>
Char* CopyToPool(const Char* scratch) {
  // Counts characters up to the terminator, then allocates length + 1 through the checked path, so
  // "brelto" needs 7 bytes. Returns null on failure, with nothing copied.
  size_t length = 0;
  while (scratch[length])
    ++length;
  Char* result = static_cast<Char*>(ShimMalloc((length + 1) * sizeof(Char)));
  if (result)
    __builtin_memcpy(result, scratch, (length + 1) * sizeof(Char));
  return result;
}

// Capacity of every scratch block in characters; the wide scratch is therefore 65536 bytes.
constexpr size_t kLongPathChars = 32768;

}  // namespace

bool CallNewHandler(size_t size) {
  using Handler = int(__cdecl*)(size_t);
  using QueryHandler = Handler(__cdecl*)();
  // Resolved once. The runtime's query returns the installed handler or null, and a non-zero
  // handler result means the caller retries the allocation.
  static const QueryHandler query =
      RuntimeFunction<QueryHandler>("?_query_new_handler@@YAP6AH_K@ZXZ");
  Handler handler = query ? query() : nullptr;
  return handler && handler(size) != 0;
}

int ShimSetNewMode(int mode) {
  const int previous = g_new_mode;
  g_new_mode = mode;
  g_new_handler_flag = mode != 0;
  return previous;
}

void* ShimMalloc(size_t size) {
  const AllocatorDispatch* head = Head();
  for (;;) {
    if (void* block = head->allocate(size, nullptr, nullptr))
      return block;
    // With new mode 0, the first null is returned at once.
    if (!g_new_handler_flag || !CallNewHandler(size))
      return nullptr;
  }
}

void* ShimCalloc(size_t count, size_t size) {
  const AllocatorDispatch* head = Head();
  for (;;) {
    if (void* block = head->allocate_zeroed(count, size, nullptr, nullptr))
      return block;
    if (!g_new_handler_flag || !CallNewHandler(size))
      return nullptr;
  }
}

void* ShimRealloc(void* block, size_t size) {
  const AllocatorDispatch* head = Head();
  for (;;) {
    void* result = head->reallocate(block, size, nullptr, nullptr);
    // A zero size with a null result means the block was freed, not that the call failed, so it
    // returns without consulting the handler.
    if (result || size == 0)
      return result;
    if (!g_new_handler_flag || !CallNewHandler(size))
      return nullptr;
  }
}

void* ShimRecalloc(void* block, size_t count, size_t size) {
  const AllocatorDispatch* head = Head();
  // The old size is the usable size, not the size first requested. A 100-byte block has 112 usable
  // bytes, so recalloc to 10 x 30 = 300 zero-fills bytes 112 to 299, and shrinking zero-fills
  // nothing.
  const size_t old_size = block ? head->estimate_size(block, nullptr) : 0;
  size_t total;
  // The product is checked before anything is allocated or moved, so an overflow crashes with the
  // block untouched.
  if (__builtin_mul_overflow(count, size, &total))
    base::ImmediateCrash();
  void* result = block ? ShimRealloc(block, total) : ShimMalloc(total);
  if (result && total > old_size)
    __builtin_memset(static_cast<char*>(result) + old_size, 0, total - old_size);
  return result;
}

void* ShimAlignedMalloc(size_t size, size_t alignment) {
  const AllocatorDispatch* head = Head();
  for (;;) {
    if (void* block = head->allocate_aligned(size, alignment, nullptr, nullptr))
      return block;
    if (!g_new_handler_flag || !CallNewHandler(size))
      return nullptr;
  }
}

// Unlike the other checked forms, this goes straight to the slot with no handler loop.
void* ShimAlignedRealloc(void* block, size_t size, size_t alignment) {
  return Head()->reallocate_aligned(block, size, alignment, nullptr, nullptr);
}

void* ShimAlignedRecalloc(void* block, size_t count, size_t size, size_t alignment) {
  // Takes the old size as the usable size, as ShimRecalloc does. A null block starts at 0, so the
  // whole count x size is zero-filled.
  const size_t old_size = block ? ShimSizeEstimate(block) : 0;
  size_t total;
  if (__builtin_mul_overflow(count, size, &total))
    base::ImmediateCrash();
  void* result = ShimAlignedRealloc(block, total, alignment);
  if (result && total > old_size)
    __builtin_memset(static_cast<char*>(result) + old_size, 0, total - old_size);
  return result;
}

void ShimFree(void* block) {
  Head()->release(block, nullptr);
}
void ShimAlignedFree(void* block) {
  Head()->release_aligned(block, nullptr);
}
void ShimFreeWithSize(void* block, size_t size) {
  Head()->release_with_size(block, size, nullptr);
}
void ShimFreeWithAlignment(void* block, size_t alignment) {
  Head()->release_with_alignment(block, alignment, nullptr);
}
void ShimFreeWithSizeAndAlignment(void* block, size_t size, size_t alignment) {
  Head()->release_with_size_and_alignment(block, size, alignment, nullptr);
}
size_t ShimSizeEstimate(void* block) {
  return Head()->estimate_size(block, nullptr);
}

// The unchecked forms use the _or_null slots and never consult either new handler.
void* ShimMallocUnchecked(size_t size) {
  return Head()->allocate_or_null(size, nullptr, nullptr);
}
void* ShimReallocUnchecked(void* block, size_t size) {
  return Head()->reallocate_or_null(block, size, nullptr, nullptr);
}
void* ShimAlignedMallocUnchecked(size_t size, size_t alignment) {
  return Head()->allocate_aligned_or_null(size, alignment, nullptr, nullptr);
}
void* ShimAlignedReallocUnchecked(void* block, size_t size, size_t alignment) {
  return Head()->reallocate_aligned_or_null(block, size, alignment, nullptr, nullptr);
}

// ShimMalloc has already tried the runtime handler if the new mode is set. After that,
// std::new_handler is called and the allocation retried; with no handler installed, the process
// ends as out of memory with the requested size.
void* ShimNew(size_t size) {
  for (;;) {
    if (void* block = ShimMalloc(size))
      return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      base::TerminateBecauseOutOfMemory(size);
    handler();
  }
}

void* ShimNewAligned(size_t size, size_t alignment) {
  for (;;) {
    if (void* block = ShimAlignedMalloc(size, alignment))
      return block;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      base::TerminateBecauseOutOfMemory(size);
    handler();
  }
}

// Null text gives null without allocating.
char* ShimStrdup(const char* text) {
  return text ? CopyToPool(text) : nullptr;
}

wchar_t* ShimWcsdup(const wchar_t* text) {
  return text ? CopyToPool(text) : nullptr;
}

// The path functions below let the runtime fill a scratch block of the longest path and
// copy the result into a block of its own length; with a caller's buffer they are the
// runtime's own.
char* ShimFullpath(char* buffer, const char* path, size_t size) {
  using Function = char*(__cdecl*)(char*, const char*, size_t);
  static const Function real = RuntimeFunction<Function>("_fullpath");
  // A caller's buffer is filled by the runtime's function, and with no runtime function found
  // either case yields null.
  if (buffer || !real)
    return real ? real(buffer, path, size) : nullptr;
  // The scratch comes from the unchecked path, so a failure gives null without handler retries.
  // The runtime sees the full 32768-character capacity, and the result is copied into a block of
  // its own length before the scratch is freed.
  char* scratch = static_cast<char*>(ShimMallocUnchecked(kLongPathChars));
  if (!scratch)
    return nullptr;
  char* result = real(scratch, path, kLongPathChars) ? CopyToPool(scratch) : nullptr;
  ShimFree(scratch);
  return result;
}

wchar_t* ShimWfullpath(wchar_t* buffer, const wchar_t* path, size_t size) {
  using Function = wchar_t*(__cdecl*)(wchar_t*, const wchar_t*, size_t);
  static const Function real = RuntimeFunction<Function>("_wfullpath");
  if (buffer || !real)
    return real ? real(buffer, path, size) : nullptr;
  wchar_t* scratch = static_cast<wchar_t*>(ShimMallocUnchecked(kLongPathChars * sizeof(wchar_t)));
  if (!scratch)
    return nullptr;
  wchar_t* result = real(scratch, path, kLongPathChars) ? CopyToPool(scratch) : nullptr;
  ShimFree(scratch);
  return result;
}

namespace {

// `_getcwd`-style functions with a null buffer: a block of at least `size` characters.
template <typename Char, typename Fill>
Char* DirectoryToPool(int size, Fill fill) {
  Char* scratch = static_cast<Char*>(ShimMallocUnchecked(kLongPathChars * sizeof(Char)));
  if (!scratch)
    return nullptr;
  Char* result = nullptr;
  if (fill(scratch, static_cast<int>(kLongPathChars))) {
    size_t length = 0;
    while (scratch[length])
      ++length;
    size_t count = length + 1;
    // A positive size sets a minimum: a 20-character directory with size 1000 gets a
    // 1000-character block, with only the first 21 characters written. A size of 0 or less gives
    // the exact length.
    if (size > 0 && static_cast<size_t>(size) > count)
      count = static_cast<size_t>(size);
    result = static_cast<Char*>(ShimMalloc(count * sizeof(Char)));
    if (result)
      __builtin_memcpy(result, scratch, (length + 1) * sizeof(Char));
  }
  ShimFree(scratch);
  return result;
}

}  // namespace

char* ShimGetcwd(char* buffer, int size) {
  using Function = char*(__cdecl*)(char*, int);
  static const Function real = RuntimeFunction<Function>("_getcwd");
  if (buffer || !real)
    return real ? real(buffer, size) : nullptr;
  // `real` is a static local, so the lambda can call it without a capture.
  return DirectoryToPool<char>(size, [](char* b, int n) { return real(b, n) != nullptr; });
}

wchar_t* ShimWgetcwd(wchar_t* buffer, int size) {
  using Function = wchar_t*(__cdecl*)(wchar_t*, int);
  static const Function real = RuntimeFunction<Function>("_wgetcwd");
  if (buffer || !real)
    return real ? real(buffer, size) : nullptr;
  return DirectoryToPool<wchar_t>(size, [](wchar_t* b, int n) { return real(b, n) != nullptr; });
}

char* ShimGetdcwd(int drive, char* buffer, int size) {
  using Function = char*(__cdecl*)(int, char*, int);
  static const Function real = RuntimeFunction<Function>("_getdcwd");
  if (buffer || !real)
    return real ? real(drive, buffer, size) : nullptr;
  return DirectoryToPool<char>(size,
                               [drive](char* b, int n) { return real(drive, b, n) != nullptr; });
}

wchar_t* ShimWgetdcwd(int drive, wchar_t* buffer, int size) {
  using Function = wchar_t*(__cdecl*)(int, wchar_t*, int);
  static const Function real = RuntimeFunction<Function>("_wgetdcwd");
  if (buffer || !real)
    return real ? real(drive, buffer, size) : nullptr;
  return DirectoryToPool<wchar_t>(
      size, [drive](wchar_t* b, int n) { return real(drive, b, n) != nullptr; });
}

char* ShimTempnam(const char* directory, const char* prefix) {
  using Function = char*(__cdecl*)(const char*, const char*);
  using FreeFunction = void(__cdecl*)(void*);
  static const Function real = RuntimeFunction<Function>("_tempnam");
  static const FreeFunction runtime_free = RuntimeFunction<FreeFunction>("free");
  // The runtime allocates the name itself. Once it is copied into the pool, it goes back to the
  // runtime's own free, which is resolved by name.
  char* name = real ? real(directory, prefix) : nullptr;
  if (!name)
    return nullptr;
  char* result = CopyToPool(name);
  runtime_free(name);
  return result;
}

wchar_t* ShimWtempnam(const wchar_t* directory, const wchar_t* prefix) {
  using Function = wchar_t*(__cdecl*)(const wchar_t*, const wchar_t*);
  using FreeFunction = void(__cdecl*)(void*);
  static const Function real = RuntimeFunction<Function>("_wtempnam");
  static const FreeFunction runtime_free = RuntimeFunction<FreeFunction>("free");
  wchar_t* name = real ? real(directory, prefix) : nullptr;
  if (!name)
    return nullptr;
  wchar_t* result = CopyToPool(name);
  runtime_free(name);
  return result;
}

void* ShimExpand(void* block, size_t size) {
  // Never moves or grows a block. A null block, or a size above the usable size, gives null; a
  // size that fits returns the block unchanged.
  return block && size <= ShimSizeEstimate(block) ? block : nullptr;
}

}  // namespace slabwick
