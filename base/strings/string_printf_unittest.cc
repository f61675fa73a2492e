/*
 * Checks that StringPrintf and StringAppendF give the expected text for fixed-width hex, decimal,
 * literal percent and std::string arguments, and do not cut long output.
 */
#include "base/strings/string_printf.h"

#include <cstdint>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(StringPrintfTest, FormatsTheSystemsFormats) {
  // Width 16 with the 0 flag pads each value on the left: 0x2A becomes fourteen zeros followed by
  // "2A".
  EXPECT_EQ("000000000000002A00000000000000FF",
            StringPrintf("%016llX%016llX", 0x2Aull, static_cast<unsigned long long>(0xFF)));
  EXPECT_EQ("0000000a-000b-000c-000d-00000000000e",
            StringPrintf("%08x-%04x-%04x-%04x-%012llx", 10u, 11u, 12u, 13u, 14ull));
  EXPECT_EQ(" (0x80070005)", StringPrintf(" (0x%lX)", 0x80070005ul));
  EXPECT_EQ("10.0.19045", StringPrintf("%d.%d.%d", 10, 0, 19045));
  EXPECT_EQ("", StringPrintf(""));
  // "%%" emits one literal percent sign.
  EXPECT_EQ("100%", StringPrintf("%d%%", 100));
  EXPECT_EQ("s=abc", StringPrintf("s=%s", std::string("abc")));
}

TEST(StringPrintfTest, LongOutputIsNotCut) {
  const std::string big(5000, 'x');
  EXPECT_EQ(big + "!", StringPrintf("%s!", big));
}

TEST(StringAppendFTest, Appends) {
  std::string s = "pid ";
  StringAppendF(&s, "%lu", 1234ul);
  StringAppendF(&s, "%s", "");
  EXPECT_EQ("pid 1234", s);
}

}  // namespace
}  // namespace base
