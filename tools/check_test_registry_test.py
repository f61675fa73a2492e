"""Tests of check_test_registry.py on small planted trees (plain Python, no Wine)."""

import os
import tempfile
import unittest

import check_test_registry

# A test-support header with one function that writes a product key and one that does not.
HELPER = r'''
#include "base/win/registry.h"
inline bool WriteFolder(const wchar_t* path) { return CreateDirectoryW(path, nullptr); }

inline bool RecordState(HKEY root) {
  base::RegistryKey key;
  return key.Create(root, L"Software\\Vorelund", KEY_SET_VALUE) == ERROR_SUCCESS;
}
'''

WRITES_PRODUCT_KEY = r'''
TEST(T, A) {
  base::RegistryKey key(HKEY_LOCAL_MACHINE, L"Software\\Vorelund\\Own", KEY_SET_VALUE);
}
'''

# (name, path of the planted file, its text, the faults expected for it)
CASES = [
    ("a product key written without a guard", "installer/util/a_unittest.cc",
     WRITES_PRODUCT_KEY, 1),
    ("the policies key, another case", "installer/util/a_unittest.cc",
     r'void F() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\POLICIES\\Vorelund"); }', 1),
    ("a product key written under ScopedProductKeys", "installer/util/a_unittest.cc",
     "testing_support::ScopedProductKeys keys_;\n" + WRITES_PRODUCT_KEY, 0),
    ("a product key written under ScopedRegistryOverride", "installer/setup/a_unittest.cc",
     'testing_support::ScopedRegistryOverride registry_{L"A"};\n' + WRITES_PRODUCT_KEY, 0),
    ("a guard named only in a comment", "installer/util/a_unittest.cc",
     "// ScopedProductKeys is not needed here.\n" + WRITES_PRODUCT_KEY, 1),
    ("a product key only compared as text", "installer/util/a_unittest.cc",
     r'TEST(T, A) { EXPECT_EQ(L"Software\\Vorelund", GetClientStateKeyPath()); }', 0),
    ("a key of the test's own", "installer/util/a_unittest.cc",
     r'TEST(T, A) { base::RegistryKey k(HKEY_LOCAL_MACHINE, L"Software\\BreltoTests\\A_1",'
     r' KEY_SET_VALUE); }', 0),
    ("a helper that writes a product key, called without a guard",
     "installer/util/a_unittest.cc",
     '#include "testing/helper.h"\nTEST(T, A) { RecordState(HKEY_CURRENT_USER); }', 1),
    ("a helper that writes a product key, called under a guard",
     "installer/util/a_unittest.cc",
     '#include "testing/helper.h"\ntesting_support::ScopedProductKeys keys_;\n'
     'TEST(T, A) { RecordState(HKEY_CURRENT_USER); }', 0),
    ("only the helper's other function called", "installer/util/a_unittest.cc",
     '#include "testing/helper.h"\nTEST(T, A) { WriteFolder(L"C:\\\\x"); }', 0),
    ("product code is not test code", "installer/util/a.cc", WRITES_PRODUCT_KEY, 0),
    ("a file in a test folder is test code", "crash/test/a.cc", WRITES_PRODUCT_KEY, 1),
]


class CheckTestRegistryTest(unittest.TestCase):
    def test_planted_cases(self):
        for name, path, text, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for relative, body in (("testing/helper.h", HELPER), (path, text)):
                    full = os.path.join(root, relative)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    with open(full, "w", encoding="utf-8") as f:
                        f.write(body)
                faults = check_test_registry.check(root)
                self.assertEqual(expected, len(faults), faults)
                for fault in faults:
                    self.assertTrue(fault.startswith(path + ": "), fault)

    def test_the_tree_passes(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        self.assertEqual([], check_test_registry.check(root))


if __name__ == "__main__":
    unittest.main()
