// ScopedTempDir: a fresh directory under the temporary directory for one test, deleted with
// everything in it when the object goes away. Test-only; not thread-safe.

#ifndef TESTING_SCOPED_TEMP_DIR_H_
#define TESTING_SCOPED_TEMP_DIR_H_

#include "base/files/file_path.h"
#include "base/files/file_util.h"

namespace testing_support {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    base::FilePath temp;
    if (base::GetTempDirectory(&temp))
      base::CreateTemporaryDirInDir(temp, L"brelto_test", &path_);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir() {
    if (!path_.empty())
      base::DeletePathRecursively(path_);
  }

  bool IsValid() const { return !path_.empty(); }
  const base::FilePath& path() const { return path_; }

 private:
  base::FilePath path_;
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_TEMP_DIR_H_
