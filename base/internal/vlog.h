// The verbose-level table of logging, built once from the switches "v" and "vmodule".
//
// "vmodule" is a comma-separated list of pattern=level entries; a pattern without a slash
// is matched against a source file's module name (its base name without extension and
// without a final "-inl"), one with a slash against the whole path. Immutable once built;
// read from any thread.

#ifndef BASE_INTERNAL_VLOG_H_
#define BASE_INTERNAL_VLOG_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace internal {

struct VerbosePattern {
  std::string pattern;
  int32_t level = 0;
  // 0: the module name of the source file; 1: the whole source path.
  int32_t match_target = 0;
};

class VerboseLevelTable {
 public:
  // Parses `vmodule` into patterns and, when `v` is a whole decimal number, sets
  // *min_log_level to its negation.
  VerboseLevelTable(std::string_view v, std::string_view vmodule, int32_t* min_log_level);

  // The level of the first pattern that matches `file`, else -*min_log_level.
  int32_t GetVlogLevel(std::string_view file) const;

  const std::vector<VerbosePattern>& patterns() const { return patterns_; }

 private:
  std::vector<VerbosePattern> patterns_;
  int32_t* min_log_level_;
};

// The module name of a source path: the part after the last "/" or "\", cut at its last ".",
// with a final "-inl" removed.
std::string_view GetModuleName(std::string_view file);

// True when all of `text` matches all of `pattern`: "*" matches any run (slashes included),
// "?" any one character, "/" and "\" in the pattern either separator; case-sensitive.
bool MatchVerbosePattern(std::string_view text, std::string_view pattern);

}  // namespace internal
}  // namespace base

#endif  // BASE_INTERNAL_VLOG_H_
