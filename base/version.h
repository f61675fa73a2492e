// Version: a dotted numeric version ("1.2.3.4", any number of unsigned 32-bit components).
// Setup compares archive, installed and threshold versions with it; missing trailing
// components count as zero, so 1.2 == 1.2.0.0 < 1.2.0.1.
//
//   base::Version v("120.0.6099.71");
//   if (!v.IsValid()) ...;
//   if (v < base::Version("120.1")) ...;
//
// A plain value without internal locking.

#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Version {
 public:
  // An invalid version (no components).
  Version() = default;
  // Parses `text` strictly: decimal components of at most 4294967295 separated by single
  // dots; no sign, no whitespace, no empty component, and no leading zero in the first
  // component (later ones may carry them: "1.02" is 1.2). Anything else gives an invalid
  // version.
  explicit Version(std::string_view text);
  // A version with exactly these components (empty means invalid).
  explicit Version(std::vector<uint32_t> components);

  Version(const Version&) = default;
  Version(Version&&) = default;
  Version& operator=(const Version&) = default;
  Version& operator=(Version&&) = default;

  // True when the version has at least one component.
  bool IsValid() const { return !components_.empty(); }

  // -1, 0 or 1. Shared components decide first; then the longer version is greater only
  // when one of its extra components is not zero. Validity is not checked: an invalid
  // version compares like 0.
  int CompareTo(const Version& other) const;

  // The components in decimal joined by "."; "invalid" for an invalid version.
  std::string GetString() const;

  const std::vector<uint32_t>& components() const { return components_; }

 private:
  std::vector<uint32_t> components_;
};

bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);
bool operator<(const Version& a, const Version& b);
bool operator<=(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);
bool operator>=(const Version& a, const Version& b);

// Writes `version.GetString()` to `out`.
std::ostream& AppendVersionString(std::ostream& out, const Version& version);
std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace base

#endif  // BASE_VERSION_H_
