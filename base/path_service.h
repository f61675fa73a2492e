// PathService: where a well-known file or directory is, by small integer key (see
// base_paths.h). Keys are resolved by a chain of provider functions (the newest registered
// first, then the built-in ones), results are cached, and any key can be overridden by a
// fixed path. A path with a ".." component is never returned: such a result is made
// absolute first.
//
//   base::FilePath temp;
//   if (base::PathService::Get(base::TEMP_DIR, &temp)) ...
//
// Thread-safe: any thread may call any function. Providers run without the service's lock,
// so a provider may itself ask for other keys.

#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

#include "base/files/file_path.h"

namespace base {

class PathService {
 public:
  // True when it knows the key and writes the path.
  using ProviderFunc = bool (*)(int key, FilePath* result);

  PathService() = delete;

  // Writes the path of `key` to `result`; false (and `result` untouched) when no provider
  // knows the key or its path cannot be made absolute.
  static bool Get(int key, FilePath* result);

  // From now on `key` answers `path`. With `create`, the directory and its missing
  // ancestors are created first; without `is_absolute`, the path is made absolute. Either
  // failing returns false and changes nothing. Empties the whole cache, so keys derived
  // from `key` are computed anew.
  static bool OverrideAndCreateIfNeeded(int key, const FilePath& path, bool is_absolute,
                                        bool create);

  // Whether `key` has an override.
  static bool IsOverridden(int key);

  // Drops the override of `key`, if any, and empties the cache (tests only: an override
  // a test made must not outlive it). Whether there was one.
  static bool RemoveOverrideForTesting(int key);

  // Puts `provider` in front of the chain: it is asked before every earlier provider. The
  // key range is documentation only.
  static void RegisterProvider(ProviderFunc provider, int key_start, int key_end);
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
