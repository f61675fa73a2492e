#include "installer/util/paths/path_inside.h"

#include <string>
#include <vector>

namespace installer {

namespace {

bool IsAllSeparators(const std::wstring& component) {
  for (wchar_t c : component) {
    if (!base::FilePath::IsSeparator(c))
      return false;
  }
  return !component.empty();
}

// Roots ("\", "/", "\\", "//") match by their length; names ignore case.
bool SameComponent(const std::wstring& a, const std::wstring& b) {
  if (IsAllSeparators(a) || IsAllSeparators(b))
    return IsAllSeparators(a) && IsAllSeparators(b) && a.size() == b.size();
  return base::FilePath::CompareEqualIgnoreCase(a, b);
}

}  // namespace

bool IsPathInside(const base::FilePath& dir, const base::FilePath& path) {
  if (!dir.IsAbsolute() || !path.IsAbsolute() || path.ReferencesParent() ||
      dir.ReferencesParent()) {
    return false;
  }
  const std::vector<std::wstring> dir_components = dir.GetComponents();
  const std::vector<std::wstring> path_components = path.GetComponents();
  if (dir_components.empty() || dir_components.size() >= path_components.size())
    return false;
  for (size_t i = 0; i < dir_components.size(); ++i) {
    if (!SameComponent(dir_components[i], path_components[i]))
      return false;
  }
  return true;
}

}  // namespace installer
