/*
 * Builds an ordered list of verbose-level patterns from a comma-separated vmodule string. For a
 * source path it answers the level of the first matching pattern, or falls back to the negated
 * minimum log level that the v switch may set. Slash-free patterns are matched against
 * GetModuleName's result and the others against the whole path, both through the backtracking glob
 * MatchVerbosePattern.
 */
#include "base/internal/vlog.h"

#include "base/strings/number_conversions.h"
#include "base/strings/string_split.h"

namespace base {
namespace internal {

VerboseLevelTable::VerboseLevelTable(std::string_view v, std::string_view vmodule,
                                     int32_t* min_log_level)
    : min_log_level_(min_log_level) {
  for (std::string_view piece :
       SplitStringViews(vmodule, ",", SplitWhitespace::kTrim, SplitEmpty::kDropEmpty)) {
    VerbosePattern entry;
    size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      entry.pattern.assign(piece.substr(0, equals));
      // Skipping every '=' makes "foo==3" read as level 3; with nothing after the '=', the level
      // stays 0.
      size_t level_start = piece.find_first_not_of('=', equals);
      if (level_start != std::string_view::npos) {
        int level = 0;
        // The value parsed so far counts also when the text does not parse as a whole.
        StringToInt(piece.substr(level_start), &level);
        entry.level = level;
      }
    }
    entry.match_target = entry.pattern.find_first_of("/\\") != std::string::npos ? 1 : 0;
    patterns_.push_back(std::move(entry));
  }
  int level = 0;
  // Only a v that parses in full changes the shared level, stored negated: v=2 stores -2, so the
  // fallback in GetVlogLevel returns 2.
  if (!v.empty() && StringToInt(v, &level))
    *min_log_level_ = -level;
}

int32_t VerboseLevelTable::GetVlogLevel(std::string_view file) const {
  std::string_view module = GetModuleName(file);
  // Patterns are tried in vmodule order and the first match wins, so an earlier broad pattern
  // hides a later one.
  for (const VerbosePattern& entry : patterns_) {
    std::string_view target = entry.match_target == 1 ? file : module;
    if (MatchVerbosePattern(target, entry.pattern))
      return entry.level;
  }
  return -*min_log_level_;
}

std::string_view GetModuleName(std::string_view file) {
  size_t last_separator = file.find_last_of("/\\");
  std::string_view module =
      last_separator == std::string_view::npos ? file : file.substr(last_separator + 1);
  // Only the last dot is cut, so "a.b.cc" gives "a.b"; "x/bar-inl.h" gives "bar-inl" and then
  // "bar".
  size_t last_dot = module.rfind('.');
  if (last_dot != std::string_view::npos)
    module = module.substr(0, last_dot);
  constexpr std::string_view kInlSuffix = "-inl";
  if (module.size() >= kInlSuffix.size() &&
      module.substr(module.size() - kInlSuffix.size()) == kInlSuffix) {
    module.remove_suffix(kInlSuffix.size());
  }
  return module;
}

bool MatchVerbosePattern(std::string_view text, std::string_view pattern) {
  size_t t = 0;
  size_t p = 0;
  // Where to resume after the most recent "*": the pattern just past it and the text
  // position it has taken so far.
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      bool separator = (pc == '/' || pc == '\\') && (text[t] == '/' || text[t] == '\\');
      if (pc == '?' || separator || pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the most recent star absorbs one more character and matching resumes just
    // after it. For text "abcd" against "a*d", 'd' is tried at b, then c, and matches at d.
    if (star_p == std::string_view::npos)
      return false;
    p = star_p;
    t = ++star_t;
  }
  // Trailing stars match an empty rest, so "ab" matches "ab**".
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

}  // namespace internal
}  // namespace base
