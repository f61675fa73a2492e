#include "installer/util/base32.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace installer {
namespace {

std::wstring Encode(std::string_view text, bool omit_padding) {
  return Base32Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      omit_padding);
}

// The test vectors of RFC 4648, section 10, with and without padding.
TEST(Base32EncodeTest, MatchesTheRfcVectors) {
  struct Case {
    std::string_view input;
    std::wstring_view padded;
  };
  const Case kCases[] = {
      {"", L""},
      {"f", L"MY======"},
      {"fo", L"MZXQ===="},
      {"foo", L"MZXW6==="},
      {"foob", L"MZXW6YQ="},
      {"fooba", L"MZXW6YTB"},
      {"foobar", L"MZXW6YTBOI======"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(Encode(c.input, /*omit_padding=*/false), c.padded);
    std::wstring unpadded(c.padded.substr(0, c.padded.find(L'=')));
    EXPECT_EQ(Encode(c.input, /*omit_padding=*/true), unpadded);
  }
}

// High bits of every byte reach the text: all-ones bytes use the alphabet's last letter, and
// the zero-filled tail of the last group keeps only the real bits.
TEST(Base32EncodeTest, EncodesHighBitsAndFillsTheTailWithZeros) {
  const uint8_t kOnes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Base32Encode(kOnes, true), L"77777777");
  const uint8_t kOne[] = {0xFF};
  EXPECT_EQ(Base32Encode(kOne, true), L"74");
  const uint8_t kSixteen[16] = {0x80};
  std::wstring text = Base32Encode(kSixteen, true);
  EXPECT_EQ(text.size(), 26u);  // ceil(128 / 5)
  EXPECT_EQ(text, L"QAAAAAAAAAAAAAAAAAAAAAAAAA");
}

}  // namespace
}  // namespace installer
