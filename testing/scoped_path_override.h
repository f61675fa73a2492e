// Overrides one path-service key for the life of the object and then puts the key back as
// it was: overridden with the earlier path when it had an override, else not overridden at
// all (an override "restored" with the key's computed path would outlive the test and pin
// every later test of the process to it).
//
//   testing_support::ScopedPathOverride user_data(installer::DIR_USER_DATA, temp.path());
//   ASSERT_TRUE(user_data.ok());
//
// Header-only.

#ifndef TESTING_SCOPED_PATH_OVERRIDE_H_
#define TESTING_SCOPED_PATH_OVERRIDE_H_

#include "base/files/file_path.h"
#include "base/path_service.h"

namespace testing_support {

class ScopedPathOverride {
 public:
  // `path` is absolute; with `create` its directory tree is created first.
  ScopedPathOverride(int key, const base::FilePath& path, bool create = false)
      : key_(key), had_override_(base::PathService::IsOverridden(key)) {
    if (had_override_)
      base::PathService::Get(key, &previous_);
    ok_ = base::PathService::OverrideAndCreateIfNeeded(key, path, true, create);
  }
  ScopedPathOverride(const ScopedPathOverride&) = delete;
  ScopedPathOverride& operator=(const ScopedPathOverride&) = delete;
  ~ScopedPathOverride() {
    if (had_override_)
      base::PathService::OverrideAndCreateIfNeeded(key_, previous_, true, false);
    else
      base::PathService::RemoveOverrideForTesting(key_);
  }

  // Whether the override was made.
  bool ok() const { return ok_; }

 private:
  const int key_;
  const bool had_override_;
  base::FilePath previous_;
  bool ok_ = false;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_PATH_OVERRIDE_H_
