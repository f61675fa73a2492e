/*
 * Parses dotted version text into unsigned 32-bit components and orders versions. The constructor
 * keeps the parsed components only when ParseVersionNumbers accepts the whole text, so any failure
 * leaves the version empty and invalid. CompareTo is the one ordering that all six operators use,
 * and streaming goes through GetString.
 */
#include "base/version.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/strings/number_conversions.h"
#include "base/strings/string_split.h"

namespace base {

namespace {

// Fills `parsed` with the components of `text`; false (and `parsed` unspecified) when any
// piece is not a strict unsigned 32-bit decimal number.
bool ParseVersionNumbers(std::string_view text, std::vector<uint32_t>* parsed) {
  std::vector<std::string_view> pieces =
      SplitStringViews(text, ".", SplitWhitespace::kKeep, SplitEmpty::kKeepEmpty);
  if (pieces.empty())
    return false;
  parsed->clear();
  parsed->reserve(pieces.size());
  bool first = true;
  for (std::string_view piece : pieces) {
    if (!piece.empty() && piece.front() == '+')
      return false;
    unsigned value = 0;
    // Also rejects values above 4294967295, such as "4294967296".
    if (!StringToUint(piece, &value))
      return false;
    // The decimal parser accepts whitespace and signs that a version must not carry: only
    // digits may remain.
    for (char c : piece) {
      if (c < '0' || c > '9')
        return false;
    }
    // The leading component must be written canonically (no "01").
    if (first && piece != UintToString(value))
      return false;
    first = false;
    parsed->push_back(value);
  }
  return true;
}

}  // namespace

Version::Version(std::string_view text) {
  std::vector<uint32_t> parsed;
  // `components_` stays empty unless the whole text parses.
  if (ParseVersionNumbers(text, &parsed))
    components_ = std::move(parsed);
}

Version::Version(std::vector<uint32_t> components) : components_(std::move(components)) {}

int Version::CompareTo(const Version& other) const {
  const std::vector<uint32_t>& a = components_;
  const std::vector<uint32_t>& b = other.components_;
  const size_t shared = std::min(a.size(), b.size());
  for (size_t i = 0; i < shared; ++i) {
    if (a[i] > b[i])
      return 1;
    if (a[i] < b[i])
      return -1;
  }
  // Any nonzero extra component makes the longer version greater; trailing zeros do not.
  for (size_t i = shared; i < a.size(); ++i) {
    if (a[i] != 0)
      return 1;
  }
  for (size_t i = shared; i < b.size(); ++i) {
    if (b[i] != 0)
      return -1;
  }
  return 0;
}

std::string Version::GetString() const {
  // An empty component list prints as "invalid".
  if (!IsValid())
    return "invalid";
  std::string text;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i)
      text.push_back('.');
    text += UintToString(components_[i]);
  }
  return text;
}

bool operator==(const Version& a, const Version& b) {
  // Because equality goes through CompareTo, Version("1.2") == Version("1.2.0") holds.
  return a.CompareTo(b) == 0;
}
bool operator!=(const Version& a, const Version& b) {
  return a.CompareTo(b) != 0;
}
bool operator<(const Version& a, const Version& b) {
  return a.CompareTo(b) < 0;
}
bool operator<=(const Version& a, const Version& b) {
  return a.CompareTo(b) <= 0;
}
bool operator>(const Version& a, const Version& b) {
  return a.CompareTo(b) > 0;
}
bool operator>=(const Version& a, const Version& b) {
  return a.CompareTo(b) >= 0;
}

std::ostream& AppendVersionString(std::ostream& out, const Version& version) {
  return out << version.GetString();
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return AppendVersionString(out, version);
}

}  // namespace base
