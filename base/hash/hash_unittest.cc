// CityHash64, the SHA-1 prefix identifier, hex text, tokens and UUIDs.

#include "base/hash/hash.h"

#include <set>
#include <string>

#include "absl/hash/internal/city.h"
#include "gtest/gtest.h"

#include "base/token.h"
#include "base/uuid.h"

namespace base {
namespace {

// Inputs of |n| bytes with byte i = (7i + 3) mod 256, one per length class of the
// algorithm (0, 1-3, 4-7, 8-16, 17-32, 33-64, longer with one, two and several chunks).
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i)
    s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  return s;
}

TEST(CityHash64Test, EmptyInputIsTheSeedConstant) {
  EXPECT_EQ(CityHash64(nullptr, 0), 0x9AE16A3B2F90404FULL);
  EXPECT_EQ(CityHash64("", 0), 0x9AE16A3B2F90404FULL);
}

TEST(CityHash64Test, VectorsForEveryLengthClass) {
  struct Case {
    size_t length;
    uint64_t hash;
  } cases[] = {
      {1, 0xbec09cc447469d8bULL},   {3, 0x40b4412e33eefd64ULL},   {4, 0xf3c7ee05197a7b92ULL},
      {7, 0x4fef0b39c12aa9a4ULL},   {8, 0x0c97ecbc1e9d2626ULL},   {16, 0x7eda0ed8c837a168ULL},
      {17, 0xc9518fe63ebf6127ULL},  {32, 0xa53f806f23a314e8ULL},  {33, 0x0d861240f8a6c64bULL},
      {64, 0x1ccefea99389ae75ULL},  {65, 0xacf6a69f1f078342ULL},  {128, 0x899e1a09acbba491ULL},
      {129, 0x511fb0cf56a6e561ULL}, {300, 0x04954d84a69f0ea2ULL},
  };
  for (const Case& c : cases) {
    const std::string input = Pattern(c.length);
    EXPECT_EQ(CityHash64(input.data(), input.size()), c.hash) << c.length;
  }
}

TEST(CityHash64Test, AgreesWithTheDependencysCityHash) {
  // abseil carries an independent CityHash64 (version 1.1, unseeded): it must agree for
  // every length, across all length classes and chunk counts.
  for (size_t length = 0; length <= 300; ++length) {
    const std::string input = Pattern(length);
    ASSERT_EQ(CityHash64(input.data(), input.size()),
              absl::hash_internal::CityHash64(input.data(), input.size()))
        << length;
  }
}

TEST(CityHash64Test, EveryByteMatters) {
  // Flipping any single bit of a 200-byte input changes the hash, whichever chunk holds it.
  std::string input = Pattern(200);
  const uint64_t base_hash = CityHash64(input.data(), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    input[i] ^= 1;
    EXPECT_NE(CityHash64(input.data(), input.size()), base_hash) << i;
    input[i] ^= 1;
  }
}

TEST(Sha1PrefixHash64Test, FirstEightDigestBytesLittleEndian) {
  // SHA-1("abc") = a9993e36 4706816a ...
  EXPECT_EQ(Sha1PrefixHash64("abc"), 0x6A810647363E99A9ULL);
  // SHA-1("") = da39a3ee 5e6b4b0d ...
  EXPECT_EQ(Sha1PrefixHash64(""), 0x0D4B6B5EEEA339DAULL);
}

TEST(Uint64ToHexStringTest, LowerCaseWithoutLeadingZeros) {
  struct Case {
    uint64_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {255, "ff"},
               {0x10, "10"},
               {0xFFFFFFFFFFFFFFFFULL, "ffffffffffffffff"},
               {0x0123456789ABCDEFULL, "123456789abcdef"}};
  for (const Case& c : cases)
    EXPECT_EQ(Uint64ToHexString(c.value), c.text);
}

TEST(TokenTest, TextIsUpperCaseHighThenLow) {
  EXPECT_EQ(Token(1, 0x0A).ToString(), "0000000000000001000000000000000A");
  EXPECT_EQ(Token(0xFEDCBA9876543210ULL, 0).ToString(), "FEDCBA98765432100000000000000000");
  EXPECT_TRUE(Token().is_zero());
}

TEST(TokenTest, RandomTokensAreNonEmptyAndDistinct) {
  std::set<Token> seen;
  for (int i = 0; i < 100; ++i) {
    const Token t = Token::CreateRandom();
    EXPECT_FALSE(t.is_zero());
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, VersionAndVariantAndShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string guid = GenerateRandomGuidV4String();
    ASSERT_EQ(guid.size(), 36u);
    for (size_t pos = 0; pos < guid.size(); ++pos) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        ASSERT_EQ(guid[pos], '-') << guid;
      } else {
        ASSERT_TRUE((guid[pos] >= '0' && guid[pos] <= '9') ||
                    (guid[pos] >= 'a' && guid[pos] <= 'f'))
            << guid;
      }
    }
    EXPECT_EQ(guid[14], '4') << guid;
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace base
