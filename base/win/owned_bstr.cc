/*
 * Frees the string it already holds before allocating a new one. OwnedVariant clears its VARIANT
 * on destruction and before each SetString.
 */
#include "base/win/owned_bstr.h"

#include <cstdint>

#include "base/check.h"
#include "base/process/memory.h"

namespace base {

BSTR OwnedBstr::AllocateLen(std::wstring_view text) {
  CHECK(text.size() <= UINT32_MAX);
  Free();
  bstr_ = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (!bstr_)
    CrashOnOutOfMemory(2 * text.size() + 2);
  return bstr_;
}

void OwnedBstr::Free() {
  if (bstr_) {
    ::SysFreeString(bstr_);
    bstr_ = nullptr;
  }
}

OwnedVariant::~OwnedVariant() {
  VariantClearWrapper(&variant_);
}

void OwnedVariant::SetString(const wchar_t* text) {
  VariantClearWrapper(&variant_);
  V_BSTR(&variant_) = ::SysAllocString(text);
  V_VT(&variant_) = V_BSTR(&variant_) ? VT_BSTR : VT_EMPTY;
}

void VariantClearWrapper(VARIANT* variant) {
  ::VariantClear(variant);
}

}  // namespace base
