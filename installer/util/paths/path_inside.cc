#include "installer/util/paths/path_inside.h"

#include <algorithm>
#include <string>
#include <utility>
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

bool IsLongPathForm(const std::wstring& path) {
  return path.size() >= 4 && base::FilePath::IsSeparator(path[0]) &&
         base::FilePath::IsSeparator(path[1]) && path[2] == L'?' &&
         base::FilePath::IsSeparator(path[3]);
}

// The components of `path` as the file system resolves them, which is how Windows turns a
// path into the name it opens: a "." component goes, a name followed by a separator loses one
// trailing dot, and the last name (unless a separator follows it) loses all its trailing dots
// and spaces, going away when nothing is left. So "C:\App\.", "C:\App\ " and
// "C:\App. " all name C:\App, and "C:\App.\x" lies in it. The root (drive, or server and share) is
// kept as written, and so is every component of a "\\?\" path, which Windows hands on unchanged.
std::vector<std::wstring> ResolvedComponents(const base::FilePath& path) {
  std::vector<std::wstring> components = path.GetComponents();
  const std::wstring& text = path.value();
  if (components.empty() || IsLongPathForm(text))
    return components;
  // A drive path starts with "C:" and "\"; a network path with "\\", server and share.
  const size_t first_name = IsAllSeparators(components[0]) ? 3 : 2;
  const bool ends_in_separator = base::FilePath::IsSeparator(text.back());
  std::vector<std::wstring> resolved(components.begin(),
                                     components.begin() + std::min(first_name, components.size()));
  for (size_t i = first_name; i < components.size(); ++i) {
    std::wstring name = components[i];
    if (name == L".")
      continue;
    if (i + 1 < components.size() || ends_in_separator) {
      if (name.back() == L'.')
        name.pop_back();
    } else {
      name.erase(name.find_last_not_of(L". ") + 1);
    }
    if (!name.empty())
      resolved.push_back(std::move(name));
  }
  return resolved;
}

}  // namespace

bool IsPathInside(const base::FilePath& dir, const base::FilePath& path) {
  if (!dir.IsAbsolute() || !path.IsAbsolute() || path.ReferencesParent() ||
      dir.ReferencesParent()) {
    return false;
  }
  const std::vector<std::wstring> dir_components = ResolvedComponents(dir);
  const std::vector<std::wstring> path_components = ResolvedComponents(path);
  if (dir_components.empty() || dir_components.size() >= path_components.size())
    return false;
  for (size_t i = 0; i < dir_components.size(); ++i) {
    if (!SameComponent(dir_components[i], path_components[i]))
      return false;
  }
  return true;
}

base::FilePath TopLevelEntry(const base::FilePath& dir, const base::FilePath& entry) {
  base::FilePath top = entry;
  for (base::FilePath parent = top.DirName(); parent != top && IsPathInside(dir, parent);
       parent = parent.DirName()) {
    top = parent;
  }
  return top;
}

}  // namespace installer
