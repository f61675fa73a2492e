// Cutting strings into pieces: at any unit of a separator set, at a separator string, and
// into key and value pairs ("a=1,b=2"), with optional whitespace trimming of each piece and
// dropping of empty pieces.
//
//   base::SplitStringViews("1.2.3", ".", base::SplitWhitespace::kKeep,
//                          base::SplitEmpty::kKeepEmpty);  // {"1", "2", "3"}
//
// The `...Views` forms return views into the input and copy nothing: keep the input alive
// while using them.
// Thread-safety: pure functions on the caller's data.

#ifndef BASE_STRINGS_STRING_SPLIT_H_
#define BASE_STRINGS_STRING_SPLIT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Whether each piece is trimmed at both ends (kWhitespaceWide for wide text,
// kWhitespaceASCII for narrow text).
enum class SplitWhitespace {
  kKeep = 0,
  kTrim = 1,
};

// Whether pieces that are empty (after trimming) are returned.
enum class SplitEmpty {
  kKeepEmpty = 0,
  kDropEmpty = 1,
};

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at every unit that occurs in `separators`. An empty input gives no pieces; an empty
// separator set gives the whole input as one piece. "a,," at "," gives "a", "", "".
std::vector<std::wstring> SplitStringWide(std::wstring_view input, std::wstring_view separators,
                                          SplitWhitespace whitespace, SplitEmpty empty);
std::vector<std::wstring_view> SplitStringViewsWide(std::wstring_view input,
                                                    std::wstring_view separators,
                                                    SplitWhitespace whitespace, SplitEmpty empty);
std::vector<std::string_view> SplitStringViews(std::string_view input, std::string_view separators,
                                               SplitWhitespace whitespace, SplitEmpty empty);

// Splits at every occurrence of `separator`. An empty separator gives the whole input,
// untrimmed, as the one piece; an empty input gives one empty piece (dropped by kDropEmpty).
std::vector<std::string_view> SplitStringViewsAtSubstring(std::string_view input,
                                                          std::string_view separator,
                                                          SplitWhitespace whitespace,
                                                          SplitEmpty empty);

// Splits `input` at `pair_delimiter` (pieces trimmed, empty ones dropped) and each piece at
// the first run of `key_value_delimiter` into a key (up to the run, not trimmed further) and
// a value (the rest). Replaces `*output`. Returns false when a piece had no delimiter or no
// value; its pair is then left partly or wholly empty and every other pair is kept.
//   "a=1,b" with '=' and ',' gives {("a", "1"), ("", "")} and false.
bool SplitKeyValuePairs(std::string_view input, char key_value_delimiter, char pair_delimiter,
                        StringPairs* output);
bool SplitKeyValuePairsAtSubstring(std::string_view input, char key_value_delimiter,
                                   std::string_view pair_delimiter, StringPairs* output);
bool SplitKeyValueViewPairs(std::string_view input, char key_value_delimiter,
                            std::string_view pair_delimiter,
                            std::vector<std::pair<std::string_view, std::string_view>>* output);

}  // namespace base

#endif  // BASE_STRINGS_STRING_SPLIT_H_
