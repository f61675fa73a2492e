// PeImage: read-only access to the headers of a 64-bit Portable Executable image mapped in
// its loaded layout (a module loaded by the loader, or a file mapped as an image), used for
// the image size of mapped images and the debug identity (CodeView GUID, age and program
// database name) of loaded modules.
//
// A PeImage owns nothing; the image must stay mapped while it is used. It keeps no state of
// its own, so const use from several threads is safe.

#ifndef BASE_WIN_PE_IMAGE_H_
#define BASE_WIN_PE_IMAGE_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace base {

class PeImage {
 public:
  // `module` points at the first byte (the DOS header) of an image in loaded layout.
  explicit PeImage(const void* module) : module_(static_cast<const uint8_t*>(module)) {}
  explicit PeImage(HMODULE module) : PeImage(static_cast<const void*>(module)) {}
  PeImage(const PeImage&) = default;
  PeImage& operator=(const PeImage&) = default;
  virtual ~PeImage() = default;

  // Address of the NT headers: the module plus the signed e_lfanew of the DOS header.
  const IMAGE_NT_HEADERS64* GetNTHeaders() const;

  // Address of relative virtual address `rva` in the loaded image; null for rva 0.
  virtual const void* RVAToAddr(uint64_t rva) const;

  // Finds the first CodeView ("RSDS") record of the debug directory and reports its GUID,
  // age and program-database name (pointer into the image, length up to the first 0 byte or
  // the end of the record). Any output may be null. False when the image has no debug
  // directory or no such record.
  bool GetDebugId(GUID* guid, uint32_t* age, const char** pdb_name, size_t* pdb_name_length) const;

  const void* module() const { return module_; }

 private:
  const uint8_t* module_;
};

}  // namespace base

#endif  // BASE_WIN_PE_IMAGE_H_
