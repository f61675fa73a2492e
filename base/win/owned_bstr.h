// OwnedBstr and OwnedVariant: owners of a COM BSTR (freed with SysFreeString) and of a
// VARIANT (cleared with VariantClear), for the code that talks to COM automation objects
// (the HTML dialog, firewall rules).
//
// Plain single-owner values; not thread-safe.

#ifndef BASE_WIN_OWNED_BSTR_H_
#define BASE_WIN_OWNED_BSTR_H_

#include <windows.h>
#include <oleauto.h>

#include <string_view>

namespace base {

class OwnedBstr {
 public:
  OwnedBstr() = default;
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  ~OwnedBstr() { Free(); }

  // Replaces the held string by a copy of `text` (which may hold NULs). A length beyond 32
  // bits is a fatal error; an allocation failure is an out-of-memory crash.
  BSTR AllocateLen(std::wstring_view text);
  // Frees the held string.
  void Free();

  BSTR Get() const { return bstr_; }
  // The length in characters, NULs included.
  size_t Length() const { return bstr_ ? ::SysStringLen(bstr_) : 0; }

 private:
  BSTR bstr_ = nullptr;
};

class OwnedVariant {
 public:
  OwnedVariant() { ::VariantInit(&variant_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  ~OwnedVariant();

  // Clears the held value, then holds a VT_BSTR copy of `text` (VT_EMPTY when the copy
  // cannot be made).
  void SetString(const wchar_t* text);

  const VARIANT& Get() const { return variant_; }
  VARTYPE type() const { return V_VT(&variant_); }

 private:
  VARIANT variant_;
};

// VariantClear of an owned VARIANT.
void VariantClearWrapper(VARIANT* variant);

}  // namespace base

#endif  // BASE_WIN_OWNED_BSTR_H_
