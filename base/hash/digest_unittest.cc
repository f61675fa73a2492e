// SHA-1, CRC-32 and query escaping.

#include <string>
#include <string_view>

#include "gtest/gtest.h"

#include "base/hash/crc32.h"
#include "base/hash/sha1.h"
#include "base/strings/escape.h"
#include "base/task/sha1_hash_string.h"

namespace base {
namespace {

// Views the string's bytes without copying them, so the string must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes each digest byte as two lower-case hex digits, high nibble first, so 0xa9 becomes "a9" as
// in the expected strings.
std::string Hex(const SHA1Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(Sha1Test, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters so the million-byte input does not flood the failure
    // output.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(Hex(SHA1HashSpan(Bytes(c.input))), c.digest);
    // Both entry points hash each input, so they must agree with each other and with the expected
    // digest.
    EXPECT_EQ(Hex(SHA1HashString(c.input)), c.digest);
  }
}

TEST(Crc32Test, EmptySpanReturnsTheRegisterUnchanged) {
  for (uint32_t v : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu})
    EXPECT_EQ(Crc32(v, {}), v);
}

TEST(Crc32Test, ComplementGivesStandardCrc32AndSplitsCompose) {
  // Starting from all ones and inverting the result gives standard CRC-32, whose check value for
  // "123456789" is 0xCBF43926.
  EXPECT_EQ(~Crc32(0xFFFFFFFF, Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(~Crc32(0xFFFFFFFF, Bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
  const std::string_view text = "The quick brown fox jumps over the lazy dog";
  // The cuts 0, 7, ..., 42 span the 43-byte text. Cut 0 gives an empty first part, which leaves
  // 0xFFFFFFFF unchanged, so the second call does all the work.
  for (size_t cut = 0; cut <= text.size(); cut += 7) {
    const uint32_t first = Crc32(0xFFFFFFFF, Bytes(text.substr(0, cut)));
    EXPECT_EQ(~Crc32(first, Bytes(text.substr(cut))), 0x414FA339u) << cut;
  }
  // Without the final inversion, a zero register over zero bytes stays zero.
  const uint8_t zeros[16] = {};
  EXPECT_EQ(Crc32(0, zeros), 0u);
}

TEST(EscapeQueryParamValueTest, Examples) {
  struct Case {
    std::string input;
    bool use_plus;
    const char* escaped;
  } cases[] = {
      {"a b&c", true, "a+b%26c"},
      {"a b&c", false, "a%20b%26c"},
      {"~*!'()-._", false, "~*!'()-._"},
      {"\xE9", false, "%E9"},
      {"100%", false, "100%25"},
      {"100%25", false, "100%2525"},  // escaping twice escapes again
      {std::string("a\0b", 3), false, "a%00b"},
      {"x=1;y=2/3?", true, "x%3D1%3By%3D2%2F3%3F"},
      {"\x7F\x1F", false, "%7F%1F"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(EscapeQueryParamValue(c.input, c.use_plus), c.escaped);
  }
}

TEST(EscapeQueryParamValueTest, EscapeSetHas185Bytes) {
  int escaped = 0;
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = EscapeQueryParamValue(in, false);
    if (out != in) {
      ++escaped;
      // Every escaped byte becomes exactly one "%XX" triple.
      ASSERT_EQ(out.size(), 3u) << b;
      ASSERT_EQ(out[0], '%');
    } else {
      const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      EXPECT_TRUE(alnum || std::string_view("!'()*-._~").find(static_cast<char>(b)) !=
                               std::string_view::npos)
          << b;
    }
  }
  // 256 byte values minus 62 alphanumerics and the 9 marks left as they are gives 185.
  EXPECT_EQ(escaped, 185);
}

}  // namespace
}  // namespace base
