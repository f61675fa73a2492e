/*
 * Tests OwnedBstr and OwnedVariant. A BSTR copy keeps embedded NULs and a terminator after its
 * length. An empty text still allocates a string, and freeing twice does nothing. A VARIANT starts
 * as VT_EMPTY, holds VT_BSTR after SetString, and VariantClearWrapper returns it to VT_EMPTY.
 */
#include "base/win/owned_bstr.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(OwnedBstrTest, CopiesTheWholeTextIncludingNuls) {
  OwnedBstr bstr;
  EXPECT_EQ(nullptr, bstr.Get());
  const std::wstring text(L"Bre\0lto", 7);
  BSTR result = bstr.AllocateLen(text);
  EXPECT_EQ(result, bstr.Get());
  EXPECT_EQ(7u, bstr.Length());
  EXPECT_EQ(text, std::wstring(bstr.Get(), ::SysStringLen(bstr.Get())));
  // Index 7 is one past the length of 7, where the BSTR keeps a terminating NUL.
  EXPECT_EQ(L'\0', bstr.Get()[7]);

  // Empty text still yields a non-null BSTR whose length is 0.
  bstr.AllocateLen(L"");
  ASSERT_NE(nullptr, bstr.Get());
  EXPECT_EQ(0u, bstr.Length());
  bstr.Free();
  EXPECT_EQ(nullptr, bstr.Get());
  bstr.Free();  // Freeing nothing is harmless.
}

TEST(OwnedVariantTest, HoldsAStringUntilReplaced) {
  OwnedVariant variant;
  EXPECT_EQ(VT_EMPTY, variant.type());
  variant.SetString(L"vorelund.com");
  ASSERT_EQ(VT_BSTR, variant.type());
  EXPECT_STREQ(L"vorelund.com", V_BSTR(&variant.Get()));
  variant.SetString(L"");
  ASSERT_EQ(VT_BSTR, variant.type());
  EXPECT_EQ(0u, ::SysStringLen(V_BSTR(&variant.Get())));

  VARIANT raw;
  ::VariantInit(&raw);
  V_VT(&raw) = VT_BSTR;
  V_BSTR(&raw) = ::SysAllocString(L"x");
  VariantClearWrapper(&raw);
  EXPECT_EQ(VT_EMPTY, V_VT(&raw));
}

}  // namespace
}  // namespace base
