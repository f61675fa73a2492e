// The process's heap functions under the runtime's own names, over the shim. Linked as an
// object into every executable, so that these definitions win over the C runtime's import
// library for direct calls and, through the __imp_ pointers below, for calls the runtime's
// headers mark as imports (_CRTIMP).
//
// Blocks the C runtime DLL allocates itself can never reach the pool's free: the runtime
// functions that hand out heap blocks to their caller (the strdup family, the full-path and
// current-directory functions with a null buffer, tempnam) are defined here as well and
// serve their blocks from the pool. A pointer outside the pools given to free ends the
// process.
//
// No system header is included: the runtime's headers declare several of these names as
// imports, which a definition here may not contradict.

#include <stddef.h>

#include "allocator/allocator_shim.h"

namespace std {
struct nothrow_t;
enum class align_val_t : size_t;
}  // namespace std

extern "C" {

void* malloc(size_t size) {
  return slabwick::ShimMalloc(size);
}
void free(void* block) {
  slabwick::ShimFree(block);
}
void* calloc(size_t count, size_t size) {
  return slabwick::ShimCalloc(count, size);
}
void* realloc(void* block, size_t size) {
  return slabwick::ShimRealloc(block, size);
}
void* _recalloc(void* block, size_t count, size_t size) {
  return slabwick::ShimRecalloc(block, count, size);
}
size_t _msize(void* block) {
  return slabwick::ShimSizeEstimate(block);
}
void* _expand(void* block, size_t size) {
  return slabwick::ShimExpand(block, size);
}
void* _aligned_malloc(size_t size, size_t alignment) {
  return slabwick::ShimAlignedMalloc(size, alignment);
}
void* _aligned_realloc(void* block, size_t size, size_t alignment) {
  return slabwick::ShimAlignedRealloc(block, size, alignment);
}
void* _aligned_recalloc(void* block, size_t count, size_t size, size_t alignment) {
  return slabwick::ShimAlignedRecalloc(block, count, size, alignment);
}
void _aligned_free(void* block) {
  slabwick::ShimAlignedFree(block);
}
int _set_new_mode(int mode) {
  return slabwick::ShimSetNewMode(mode);
}
char* _strdup(const char* text) {
  return slabwick::ShimStrdup(text);
}
char* strdup(const char* text) {
  return slabwick::ShimStrdup(text);
}
wchar_t* _wcsdup(const wchar_t* text) {
  return slabwick::ShimWcsdup(text);
}
wchar_t* wcsdup(const wchar_t* text) {
  return slabwick::ShimWcsdup(text);
}
char* _fullpath(char* buffer, const char* path, size_t size) {
  return slabwick::ShimFullpath(buffer, path, size);
}
wchar_t* _wfullpath(wchar_t* buffer, const wchar_t* path, size_t size) {
  return slabwick::ShimWfullpath(buffer, path, size);
}
char* _getcwd(char* buffer, int size) {
  return slabwick::ShimGetcwd(buffer, size);
}
char* getcwd(char* buffer, int size) {
  return slabwick::ShimGetcwd(buffer, size);
}
wchar_t* _wgetcwd(wchar_t* buffer, int size) {
  return slabwick::ShimWgetcwd(buffer, size);
}
char* _getdcwd(int drive, char* buffer, int size) {
  return slabwick::ShimGetdcwd(drive, buffer, size);
}
wchar_t* _wgetdcwd(int drive, wchar_t* buffer, int size) {
  return slabwick::ShimWgetdcwd(drive, buffer, size);
}
char* _tempnam(const char* directory, const char* prefix) {
  return slabwick::ShimTempnam(directory, prefix);
}
char* tempnam(const char* directory, const char* prefix) {
  return slabwick::ShimTempnam(directory, prefix);
}
wchar_t* _wtempnam(const wchar_t* directory, const wchar_t* prefix) {
  return slabwick::ShimWtempnam(directory, prefix);
}

// Import-table pointers: code compiled against the runtime's import declarations calls
// through these.
#define SLABWICK_IMPORT_POINTER(name) decltype(&name) __imp_##name = &name
SLABWICK_IMPORT_POINTER(malloc);
SLABWICK_IMPORT_POINTER(free);
SLABWICK_IMPORT_POINTER(calloc);
SLABWICK_IMPORT_POINTER(realloc);
SLABWICK_IMPORT_POINTER(_recalloc);
SLABWICK_IMPORT_POINTER(_msize);
SLABWICK_IMPORT_POINTER(_expand);
SLABWICK_IMPORT_POINTER(_aligned_malloc);
SLABWICK_IMPORT_POINTER(_aligned_realloc);
SLABWICK_IMPORT_POINTER(_aligned_recalloc);
SLABWICK_IMPORT_POINTER(_aligned_free);
SLABWICK_IMPORT_POINTER(_set_new_mode);
SLABWICK_IMPORT_POINTER(_strdup);
SLABWICK_IMPORT_POINTER(strdup);
SLABWICK_IMPORT_POINTER(_wcsdup);
SLABWICK_IMPORT_POINTER(wcsdup);
SLABWICK_IMPORT_POINTER(_fullpath);
SLABWICK_IMPORT_POINTER(_wfullpath);
SLABWICK_IMPORT_POINTER(_getcwd);
SLABWICK_IMPORT_POINTER(getcwd);
SLABWICK_IMPORT_POINTER(_wgetcwd);
SLABWICK_IMPORT_POINTER(_getdcwd);
SLABWICK_IMPORT_POINTER(_wgetdcwd);
SLABWICK_IMPORT_POINTER(_tempnam);
SLABWICK_IMPORT_POINTER(tempnam);
SLABWICK_IMPORT_POINTER(_wtempnam);
#undef SLABWICK_IMPORT_POINTER

}  // extern "C"

// The replaceable global new and delete.
void* operator new(size_t size) {
  return slabwick::ShimNew(size);
}
void* operator new[](size_t size) {
  return slabwick::ShimNew(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return slabwick::ShimMalloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return slabwick::ShimMalloc(size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return slabwick::ShimNewAligned(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return slabwick::ShimNewAligned(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return slabwick::ShimAlignedMalloc(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return slabwick::ShimAlignedMalloc(size, static_cast<size_t>(alignment));
}
void operator delete(void* block) noexcept {
  slabwick::ShimFree(block);
}
void operator delete[](void* block) noexcept {
  slabwick::ShimFree(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  slabwick::ShimFree(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  slabwick::ShimFree(block);
}
void operator delete(void* block, size_t size) noexcept {
  slabwick::ShimFreeWithSize(block, size);
}
void operator delete[](void* block, size_t size) noexcept {
  slabwick::ShimFreeWithSize(block, size);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
  slabwick::ShimFreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  slabwick::ShimFreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  slabwick::ShimFreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  slabwick::ShimFreeWithAlignment(block, static_cast<size_t>(alignment));
}
void operator delete(void* block, size_t size, std::align_val_t alignment) noexcept {
  slabwick::ShimFreeWithSizeAndAlignment(block, size, static_cast<size_t>(alignment));
}
void operator delete[](void* block, size_t size, std::align_val_t alignment) noexcept {
  slabwick::ShimFreeWithSizeAndAlignment(block, size, static_cast<size_t>(alignment));
}
