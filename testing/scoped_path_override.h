// ScopedPathOverride: points a path-service key at another path for one scope and then puts
// back exactly what it found: the earlier override, or none (the provider answers again).
// A test that restored a key by overriding it with its old answer would pin that answer
// for every later test, whatever they override below it.
//
//   testing_support::ScopedPathOverride local(base::LOCAL_APP_DATA_DIR, temp.path());
//
// Test-only; main thread.

#ifndef TESTING_SCOPED_PATH_OVERRIDE_H_
#define TESTING_SCOPED_PATH_OVERRIDE_H_

#include <optional>

#include "base/files/file_path.h"
#include "base/path_service.h"

namespace testing_support {

class ScopedPathOverride {
 public:
  // `create`: make the directory (and its missing parents) first. `ok()` says whether the
  // override is in place.
  ScopedPathOverride(int key, const base::FilePath& path, bool create = true) : key_(key) {
    base::FilePath earlier;
    if (base::PathService::IsOverridden(key) && base::PathService::Get(key, &earlier))
      earlier_ = earlier;
    ok_ = base::PathService::OverrideAndCreateIfNeeded(key, path, /*is_absolute=*/true, create);
  }
  ScopedPathOverride(const ScopedPathOverride&) = delete;
  ScopedPathOverride& operator=(const ScopedPathOverride&) = delete;
  ~ScopedPathOverride() {
    if (earlier_)
      base::PathService::OverrideAndCreateIfNeeded(key_, *earlier_, true, false);
    else
      base::PathService::RemoveOverrideForTesting(key_);
  }

  bool ok() const { return ok_; }

 private:
  const int key_;
  std::optional<base::FilePath> earlier_;
  bool ok_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_PATH_OVERRIDE_H_
