/*
 * Splits text with two scanning loops: one cuts at any unit of a separator set, the other at a
 * whole separator string. Both loops pass each raw piece to EmitPiece, which trims first and then
 * applies the empty-piece rule, so a whitespace-only piece counts as empty when trimming is on.
 * The key/value functions build on the substring splitter. They produce views first and copy them
 * into owned strings only in SplitKeyValuePairsAtSubstring.
 */
#include "base/strings/string_split.h"

#include "base/strings/string_util.h"

namespace base {

namespace {

// Narrow pieces lose ASCII whitespace only, so multi-byte UTF-8 spaces survive.
std::string_view TrimPiece(std::string_view piece) {
  return TrimWhitespaceASCII(piece, kTrimBoth);
}

std::wstring_view TrimPiece(std::wstring_view piece) {
  return TrimWhitespacePieceWide(piece, kTrimBoth);
}

// Applies the trimming and empty-piece options to one piece and hands it to `out`.
template <typename View, typename Out>
void EmitPiece(View piece, SplitWhitespace whitespace, SplitEmpty empty, Out& out) {
  // Trimming runs before the empty check, so " " becomes "" and is then dropped under kDropEmpty.
  if (whitespace == SplitWhitespace::kTrim)
    piece = TrimPiece(piece);
  if (empty == SplitEmpty::kDropEmpty && piece.empty())
    return;
  out.emplace_back(piece);
}

template <typename Result, typename View>
std::vector<Result> SplitAtAnyOf(View input, View separators, SplitWhitespace whitespace,
                                 SplitEmpty empty) {
  std::vector<Result> result;
  // An empty input yields no pieces at all, unlike the substring splitter, which yields one empty
  // piece.
  if (input.empty())
    return result;
  size_t start = 0;
  while (true) {
    // With no separators, end is npos on the first pass and the whole input becomes the single
    // piece.
    const size_t end = separators.empty() ? View::npos : input.find_first_of(separators, start);
    if (end == View::npos) {
      EmitPiece(input.substr(start), whitespace, empty, result);
      break;
    }
    EmitPiece(input.substr(start, end - start), whitespace, empty, result);
    // Every separator closes a piece, so n separators give n + 1 pieces before dropping: "a,,"
    // gives "a", "", "".
    start = end + 1;
  }
  return result;
}

}  // namespace

std::vector<std::wstring> SplitStringWide(std::wstring_view input, std::wstring_view separators,
                                          SplitWhitespace whitespace, SplitEmpty empty) {
  return SplitAtAnyOf<std::wstring>(input, separators, whitespace, empty);
}

std::vector<std::wstring_view> SplitStringViewsWide(std::wstring_view input,
                                                    std::wstring_view separators,
                                                    SplitWhitespace whitespace, SplitEmpty empty) {
  return SplitAtAnyOf<std::wstring_view>(input, separators, whitespace, empty);
}

std::vector<std::string_view> SplitStringViews(std::string_view input, std::string_view separators,
                                               SplitWhitespace whitespace, SplitEmpty empty) {
  return SplitAtAnyOf<std::string_view>(input, separators, whitespace, empty);
}

std::vector<std::string_view> SplitStringViewsAtSubstring(std::string_view input,
                                                          std::string_view separator,
                                                          SplitWhitespace whitespace,
                                                          SplitEmpty empty) {
  std::vector<std::string_view> result;
  // An empty separator would be found at start on every pass, and start would never advance. The
  // input is therefore returned as it is, untrimmed, and kept even if empty.
  if (separator.empty()) {
    result.push_back(input);
    return result;
  }
  size_t start = 0;
  while (true) {
    const size_t end = input.find(separator, start);
    if (end == std::string_view::npos) {
      EmitPiece(input.substr(start), whitespace, empty, result);
      break;
    }
    EmitPiece(input.substr(start, end - start), whitespace, empty, result);
    // Skips the whole separator, so "a:::b" split at "::" gives "a" and then ":b".
    start = end + separator.size();
  }
  return result;
}

bool SplitKeyValueViewPairs(std::string_view input, char key_value_delimiter,
                            std::string_view pair_delimiter,
                            std::vector<std::pair<std::string_view, std::string_view>>* output) {
  output->clear();
  const std::vector<std::string_view> pieces = SplitStringViewsAtSubstring(
      input, pair_delimiter, SplitWhitespace::kTrim, SplitEmpty::kDropEmpty);
  bool success = true;
  for (const std::string_view piece : pieces) {
    // The pair is added before parsing, so a malformed piece still holds its slot and later pairs
    // keep their positions.
    output->emplace_back();
    const size_t delimiter = piece.find(key_value_delimiter);
    if (delimiter == std::string_view::npos) {
      success = false;  // No key and value: the pair stays empty.
      continue;
    }
    // Skips the whole run of delimiters: "a==1" gives value start 3 and value "1". "b=x=y" keeps
    // "x=y" because only the first run is skipped.
    const size_t value_start = piece.find_first_not_of(key_value_delimiter, delimiter);
    if (value_start == std::string_view::npos) {
      success = false;  // A key without a value.
      output->back().first = piece.substr(0, delimiter);
      continue;
    }
    output->back().first = piece.substr(0, delimiter);
    output->back().second = piece.substr(value_start);
  }
  return success;
}

bool SplitKeyValuePairsAtSubstring(std::string_view input, char key_value_delimiter,
                                   std::string_view pair_delimiter, StringPairs* output) {
  std::vector<std::pair<std::string_view, std::string_view>> views;
  const bool success = SplitKeyValueViewPairs(input, key_value_delimiter, pair_delimiter, &views);
  output->clear();
  output->reserve(views.size());
  for (const auto& [key, value] : views)
    output->emplace_back(key, value);
  return success;
}

bool SplitKeyValuePairs(std::string_view input, char key_value_delimiter, char pair_delimiter,
                        StringPairs* output) {
  return SplitKeyValuePairsAtSubstring(input, key_value_delimiter,
                                       std::string_view(&pair_delimiter, 1), output);
}

}  // namespace base
