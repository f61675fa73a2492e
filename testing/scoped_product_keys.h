// ScopedProductKeys: for tests of code that reads and writes the product's fixed registry
// locations ("Software\Vorelund" and friends) in the real hives of the test prefix. It
// deletes those keys, in both registry views, when it is made and again when it goes away,
// together with any extra key a test names through `DeleteAtEnd`. Test-only; not
// thread-safe.
//
// It works on the real hives rather than overriding the predefined keys because an override
// merges the two registry views, and the code under test must read the 32-bit view where it
// says so (HKEY_LOCAL_MACHINE\Software\Wow6432Node under a 64-bit process).
//
// Those keys are the same for every test process of the prefix, so it also holds a lock
// across processes for its lifetime: a test in another process (another shard, another test
// program) that uses ScopedProductKeys waits rather than deleting or rewriting the keys under
// this test. The lock is a mutex: make and destroy it on one thread.

#ifndef TESTING_SCOPED_PRODUCT_KEYS_H_
#define TESTING_SCOPED_PRODUCT_KEYS_H_

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/scoped_cross_process_lock.h"

namespace testing_support {

class ScopedProductKeys {
 public:
  ScopedProductKeys() { DeleteAll(); }
  ScopedProductKeys(const ScopedProductKeys&) = delete;
  ScopedProductKeys& operator=(const ScopedProductKeys&) = delete;
  ~ScopedProductKeys() { DeleteAll(); }

  // Whether the lock of the product keys is held (a test should assert it).
  bool ok() const { return lock_.held(); }

  // Also deletes `root`\`path` (both views) at the end.
  void DeleteAtEnd(HKEY root, const std::wstring& path) { extra_.emplace_back(root, path); }

 private:
  void DeleteAll() {
    const std::pair<HKEY, const wchar_t*> kKeys[] = {
        {HKEY_CURRENT_USER, L"Software\\Vorelund"},
        {HKEY_LOCAL_MACHINE, L"Software\\Vorelund"},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Policies\\Vorelund"},
    };
    for (const auto& [root, path] : kKeys)
      Delete(root, path);
    for (const auto& [root, path] : extra_)
      Delete(root, path.c_str());
  }
  static void Delete(HKEY root, const wchar_t* path) {
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
      HKEY key = nullptr;
      if (::RegOpenKeyExW(root, path, 0, KEY_ALL_ACCESS | view, &key) != ERROR_SUCCESS)
        continue;
      ::RegDeleteTreeW(key, nullptr);
      ::RegCloseKey(key);
      ::RegDeleteKeyExW(root, path, view, 0);
    }
  }

  // Taken before the keys are first deleted, released after they are last deleted.
  ScopedCrossProcessLock lock_{L"BreltoTestProductRegistryKeys"};
  std::vector<std::pair<HKEY, std::wstring>> extra_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_PRODUCT_KEYS_H_
