/*
 * Concatenates narrow and wide strings through one template that sizes the result once and copies
 * each piece in with memcpy. The initializer_list overloads only wrap their list in a span.
 * StrAppend keeps the destination's existing text and appends after it.
 */
#include "base/strings/strcat.h"

#include <cstring>
#include <limits>

#include "base/immediate_crash.h"

namespace base {

namespace {

// Resizes `*dest` once to hold the pieces after its current text and copies them into place.
template <typename Char>
void AppendPieces(std::basic_string<Char>* dest,
                  std::span<const std::basic_string_view<Char>> pieces) {
  size_t total = dest->size();
  for (const auto& piece : pieces) {
    // The comparison is written as a subtraction so that the running total cannot wrap size_t. Too
    // large a total crashes instead.
    if (piece.size() > dest->max_size() - total)
      ImmediateCrash();
    total += piece.size();
  }
  size_t pos = dest->size();
  // A single resize, so the string reallocates at most once.
  dest->resize(total);
  Char* const out = dest->data();
  for (const auto& piece : pieces) {
    // Empty pieces are skipped because their data() may be null, and memcpy with a null pointer is
    // undefined even for zero bytes.
    if (!piece.empty())
      std::memcpy(out + pos, piece.data(), piece.size() * sizeof(Char));
    pos += piece.size();
  }
}

}  // namespace

std::string StrCat(std::span<const std::string_view> pieces) {
  std::string result;
  AppendPieces(&result, pieces);
  return result;
}

std::string StrCat(std::initializer_list<std::string_view> pieces) {
  return StrCat(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

std::wstring StrCatWide(std::span<const std::wstring_view> pieces) {
  std::wstring result;
  AppendPieces(&result, pieces);
  return result;
}

std::wstring StrCatWide(std::initializer_list<std::wstring_view> pieces) {
  return StrCatWide(std::span<const std::wstring_view>(pieces.begin(), pieces.size()));
}

void StrAppend(std::string* dest, std::span<const std::string_view> pieces) {
  AppendPieces(dest, pieces);
}

void StrAppend(std::string* dest, std::initializer_list<std::string_view> pieces) {
  AppendPieces(dest, std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

void StrAppendWide(std::wstring* dest, std::span<const std::wstring_view> pieces) {
  AppendPieces(dest, pieces);
}

void StrAppendWide(std::wstring* dest, std::initializer_list<std::wstring_view> pieces) {
  AppendPieces(dest, std::span<const std::wstring_view>(pieces.begin(), pieces.size()));
}

}  // namespace base
