#include "installer/util/internal/registry_value_saver.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

#include "testing/scratch_registry_key.h"

namespace installer::internal {
namespace {

class RegistryValueSaverTest : public testing_support::ScratchKeyTest {};

// A string value stored without its terminator must come back without one, even when the
// memory after the saved bytes happens to hold 0 (which makes the registry append one).
TEST_P(RegistryValueSaverTest, StringsAreWrittenExactlyWhateverFollowsInMemory) {
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS | view_));
  for (const DWORD type : {DWORD{REG_SZ}, DWORD{REG_EXPAND_SZ}, DWORD{REG_MULTI_SZ}}) {
    std::vector<uint8_t> bytes = testing_support::Utf16Bytes(L"abc!", /*terminate=*/true);
    bytes.resize(bytes.size() - 2);  // The 0 unit stays in memory right after the data.
    ASSERT_EQ(ERROR_SUCCESS, WriteRegistryValueBytes(key.Handle(), L"v", type, bytes));
    DWORD read_type = 0;
    std::vector<uint8_t> read;
    ASSERT_EQ(ERROR_SUCCESS, ReadRegistryValueBytes(key, L"v", 2, &read_type, &read));
    EXPECT_EQ(type, read_type);
    EXPECT_EQ(bytes, read) << type;
  }
  const std::vector<uint8_t> odd = {'a', 0, 'b'};
  ASSERT_EQ(ERROR_SUCCESS, WriteRegistryValueBytes(key.Handle(), L"odd", REG_SZ, odd));
  DWORD read_type = 0;
  std::vector<uint8_t> read;
  ASSERT_EQ(ERROR_SUCCESS, ReadRegistryValueBytes(key, L"odd", 1, &read_type, &read));
  EXPECT_EQ(odd, read);
}

TEST_P(RegistryValueSaverTest, ReadGrowsItsBufferAndReportsMissingValues) {
  base::RegistryKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS | view_));
  const std::vector<uint8_t> big(5000, 0x5A);
  ASSERT_EQ(ERROR_SUCCESS, WriteRegistryValueBytes(key.Handle(), L"big", REG_BINARY, big));
  DWORD type = 0;
  std::vector<uint8_t> read;
  // Sizes below the value's (a stale size asked earlier) still read it whole.
  for (const DWORD start : {DWORD{0}, DWORD{1}, DWORD{4999}, DWORD{8000}}) {
    ASSERT_EQ(ERROR_SUCCESS, ReadRegistryValueBytes(key, L"big", start, &type, &read));
    EXPECT_EQ(big, read) << start;
  }
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRegistryValueBytes(key, L"missing", 4, &type, &read));
  EXPECT_TRUE(read.empty());
}

INSTANTIATE_TEST_SUITE_P(BothViews, RegistryValueSaverTest,
                         testing::Values(KEY_WOW64_32KEY, KEY_WOW64_64KEY));

}  // namespace
}  // namespace installer::internal
