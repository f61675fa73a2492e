/*
 * Implements FilePath's Windows path rules as pure string work on the UTF-16 value held in path_.
 * Helpers in the unnamed namespace recognise a drive prefix, fold ASCII case, cut text at a 0
 * unit, find separators and locate where an extension starts. StripTrailingSeparatorsInternal is
 * the shared normaliser behind StripTrailingSeparators, DirName, BaseName and Append.
 * GetComponents applies DirName and BaseName until DirName stops changing the value, and
 * ReferencesParent and AppendRelativePath work on those component lists. CompareIgnoreCase calls
 * the system's upper-casing only after checking, through the once-computed Win32kCallsAllowed,
 * that the process may do so.
 */
#include "base/files/file_path.h"

#include <windows.h>

#include <algorithm>
#include <iterator>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

// Double-extension suffixes: "a.tar.gz" has the extension ".tar.gz".
constexpr const char* kDoubleExtensionSuffixes[] = {"bz",  "bz2", "gz", "lz", "lzma",
                                                    "lzo", "xz",  "z",  "zst"};

bool HasDriveLetter(std::wstring_view path) {
  if (path.size() < 2 || path[1] != L':')
    return false;
  // Clearing bit 0x20 maps ASCII lower case onto upper case, so 'c' (0x63) becomes 0x43 and
  // passes, while '1' (0x31) becomes 0x11 and fails, which makes "1:" an ordinary name.
  const unsigned folded = static_cast<unsigned>(static_cast<uint16_t>(path[0])) & ~0x20u;
  return folded >= 0x41 && folded <= 0x5A;
}

wchar_t FoldPathAscii(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 0x20) : c;
}

bool EqualsIgnoreAsciiCase(std::wstring_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Each byte of `b` is widened through unsigned char, so a byte of 0x80 or more becomes a unit
    // in 0x80..0xFF rather than a sign-extended value.
    if (FoldPathAscii(a[i]) !=
        FoldPathAscii(static_cast<wchar_t>(static_cast<unsigned char>(b[i]))))
      return false;
  }
  return true;
}

std::wstring_view CutAtNul(std::wstring_view text) {
  size_t nul = text.find(L'\0');
  return nul == std::wstring_view::npos ? text : text.substr(0, nul);
}

size_t FindLastSeparator(std::wstring_view path) {
  return path.find_last_of(FilePath::kSeparators, std::wstring_view::npos,
                           FilePath::kSeparatorsLength);
}

// The position where the extension of `name` (a base name) starts, or npos.
size_t ExtensionSeparatorPosition(std::wstring_view name) {
  // "." and ".." have no extension even though they contain dots.
  if (name == FilePath::kCurrentDirectory || name == FilePath::kParentDirectory)
    return std::wstring_view::npos;
  const size_t last = name.rfind(FilePath::kExtensionSeparator);
  // No dot gives npos; a dot at position 0 makes the whole name the extension, so ".gz" yields
  // ".gz".
  if (last == std::wstring_view::npos || last == 0)
    return last;
  const size_t penultimate = name.rfind(FilePath::kExtensionSeparator, last - 1);
  if (penultimate == std::wstring_view::npos)
    return last;
  const size_t separator =
      name.find_first_of(FilePath::kSeparators, penultimate + 1, FilePath::kSeparatorsLength);
  // A separator between the two dots puts them in different components, so only the final dot
  // counts.
  if (separator != std::wstring_view::npos && separator < last)
    return last;
  // For "a.b.user.js", last is 8, penultimate is 3 and the text from 4 is "user.js", so the
  // extension starts at 3 (".user.js"); a bare "user.js" has no penultimate dot and already
  // returned ".js".
  if (EqualsIgnoreAsciiCase(name.substr(penultimate + 1), "user.js"))
    return penultimate;
  const std::wstring_view final_part = name.substr(last + 1);
  // distance is the middle part's length plus one, so 2..5 accepts one to four units: "foo.tar.gz"
  // gives 7 - 3 = 4 and ".tar.gz", "a.bcdef.gz" gives 6 and only ".gz", "a..gz" gives 1 and only
  // ".gz".
  const size_t distance = last - penultimate;
  if (distance >= 2 && distance <= 5) {
    for (const char* suffix : kDoubleExtensionSuffixes) {
      if (EqualsIgnoreAsciiCase(final_part, suffix))
        return penultimate;
    }
  }
  return last;
}

}  // namespace

FilePath::FilePath() = default;
// Only the text before the first 0 unit is stored, which keeps the value free of 0 units.
FilePath::FilePath(std::wstring_view path) : path_(CutAtNul(path)) {}
FilePath::FilePath(const FilePath&) = default;
FilePath::FilePath(FilePath&&) noexcept = default;
FilePath& FilePath::operator=(const FilePath&) = default;
FilePath& FilePath::operator=(FilePath&&) noexcept = default;
FilePath::~FilePath() = default;

FilePath FilePath::FromWideView(const wchar_t* data, size_t length) {
  CHECK(data || length == 0);
  return FilePath(std::wstring_view(data, length));
}

FilePath FilePath::FromUTF8Unsafe(std::string_view utf8) {
  return FilePath(UTF8ToWide(utf8));
}

std::string FilePath::AsUTF8Unsafe() const {
  return WideToUTF8(path_);
}

std::string FilePath::MaybeAsASCII() const {
  if (!IsStringAsciiWide(path_))
    return std::string();
  std::string ascii;
  ascii.reserve(path_.size());
  // Every unit is below 0x80 after the check above, so the narrowing cast keeps its value.
  for (wchar_t c : path_)
    ascii.push_back(static_cast<char>(c));
  return ascii;
}

bool FilePath::operator==(const FilePath& other) const {
  // Only the drive letter is folded; the rest compares exactly, so "C:/A" differs from "C:/a" and
  // "C:/a" from "C:\a".
  if (HasDriveLetter(path_) && HasDriveLetter(other.path_)) {
    return FoldPathAscii(path_[0]) == FoldPathAscii(other.path_[0]) &&
           std::wstring_view(path_).substr(2) == std::wstring_view(other.path_).substr(2);
  }
  return path_ == other.path_;
}

void FilePath::StripTrailingSeparatorsInternal() {
  // start is the index just after the first root separator (3 after "C:", 1 otherwise), so "C:/"
  // and "/" survive; a value no longer than start is left alone.
  const size_t start = HasDriveLetter(path_) ? 3 : 1;
  size_t last_stripped = std::wstring::npos;
  // pos steps back over every trailing separator even when one is kept. Trace "//": start 1, pos
  // 2, path_[0] is a separator, so it stays. Trace "///": pos 3 is stripped (last_stripped 3),
  // then pos 2 goes too, leaving "/".
  for (size_t pos = path_.size(); pos > start && IsSeparator(path_[pos - 1]); --pos) {
    // A root of exactly two separators ("//", "C://") is kept; three or more collapse to one.
    if (pos != start + 1 || last_stripped == start + 2 || !IsSeparator(path_[start - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath copy(*this);
  copy.StripTrailingSeparatorsInternal();
  return copy;
}

FilePath FilePath::DirName() const {
  FilePath copy(*this);
  copy.StripTrailingSeparatorsInternal();
  // Stripping first means "a/" searches "a", finds no separator and yields "." rather than "a".
  const size_t last_separator = FindLastSeparator(copy.path_);
  if (last_separator != std::wstring::npos) {
    // The last separator is kept, then stripping again removes repeats ("a//b" gives "a") while a
    // root stays ("/a" gives "/", "C:/a" gives "C:/").
    copy.path_.resize(last_separator + 1);
    copy.StripTrailingSeparatorsInternal();
    return copy;
  }
  // Without a separator, a drive-relative value such as "C:foo" keeps its drive "C:".
  if (HasDriveLetter(copy.path_)) {
    copy.path_.resize(2);
    return copy;
  }
  // Empty and plain relative names give ".", whose own DirName is "." again.
  return FilePath(kCurrentDirectory);
}

FilePath FilePath::BaseName() const {
  FilePath copy(*this);
  copy.StripTrailingSeparatorsInternal();
  // The drive goes first, so "C:a" gives "a" and a bare "C:" gives "".
  if (HasDriveLetter(copy.path_))
    copy.path_.erase(0, 2);
  const size_t last_separator = FindLastSeparator(copy.path_);
  // A separator as the final unit only remains for a root left by stripping ("/", "//"), which is
  // returned whole.
  if (last_separator != std::wstring::npos && last_separator + 1 < copy.path_.size())
    copy.path_.erase(0, last_separator + 1);
  return copy;
}

std::vector<std::wstring> FilePath::GetComponents() const {
  std::vector<std::wstring> components;
  if (empty())
    return components;
  FilePath current = *this;
  // Climbs with DirName until it returns an equal value, collecting names leaf first. Trace
  // "C:/a/b": pushes "b" and "a", then stops at "C:/".
  for (;;) {
    FilePath dir = current.DirName();
    if (current == dir)
      break;
    FilePath base = current.BaseName();
    // Bases made only of separators are not names; the root is added once after the loop.
    if (base.path_.find_first_not_of(kSeparators, 0, kSeparatorsLength) != std::wstring::npos)
      components.push_back(base.path_);
    current = std::move(dir);
  }
  FilePath base = current.BaseName();
  // At the fixed point the base is a root ("/", "//"), "" for a bare drive, or "." for a relative
  // value; only a root is kept, so "a" yields just {"a"}.
  if (!base.empty() && base.path_ != kCurrentDirectory)
    components.push_back(base.path_);
  FilePath dir = current.DirName();
  // The drive is pushed last so it comes first after the reversal, giving {"C:", "/", "a", "b"}.
  if (HasDriveLetter(dir.path_))
    components.push_back(dir.path_.substr(0, 2));
  std::reverse(components.begin(), components.end());
  return components;
}

bool FilePath::IsAbsolute() const {
  if (path_.size() < 2)
    return false;
  if (HasDriveLetter(path_))
    return path_.size() > 2 && IsSeparator(path_[2]);
  // Without a drive only two leading separators count: "/a" is not absolute, "//server" is.
  return IsSeparator(path_[0]) && IsSeparator(path_[1]);
}

bool FilePath::ReferencesParent() const {
  // Runs on every opened file: split only when the text can hold a parent reference.
  if (path_.size() < 2 || path_.find(kParentDirectory) == std::wstring::npos)
    return false;
  // A component counts when it holds only dots, spaces, tabs, CRs and LFs and contains "..": "..."
  // and " .." do, "a..b" and "..a" do not.
  for (const std::wstring& component : GetComponents()) {
    if (component.find_first_not_of(L". \n\r\t") == std::wstring::npos &&
        component.find(kParentDirectory) != std::wstring::npos) {
      return true;
    }
  }
  return false;
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  const std::vector<std::wstring> parent_components = GetComponents();
  const std::vector<std::wstring> child_components = child.GetComponents();
  // The parent needs strictly fewer components, so equal values and "C:/a" against "C:/a/" both
  // fail, as does an empty parent.
  if (parent_components.empty() || parent_components.size() >= child_components.size())
    return false;

  size_t i = 0;
  // Both drive components are two units long, so this prefix test is an equality test ignoring
  // ASCII case: "C:" matches "c:" but not "D:".
  if (HasDriveLetter(parent_components[0]) && HasDriveLetter(child_components[0])) {
    if (!StartsWithWide(parent_components[0], child_components[0], CompareCase::kInsensitiveAscii))
      return false;
    i = 1;
  }
  if (path_.size() >= 2 && IsSeparator(path_[0]) && IsSeparator(path_[1]) &&
      parent_components.size() >= 2) {
    // The network root "//" must match exactly; the server name ignores ASCII case.
    if (parent_components[i] != child_components[i])
      return false;
    ++i;
    if (i < parent_components.size()) {
      // The size check turns the prefix test into equality ignoring ASCII case, so "SERVER"
      // matches "server".
      if (parent_components[i].size() != child_components[i].size() ||
          !StartsWithWide(parent_components[i], child_components[i],
                          CompareCase::kInsensitiveAscii)) {
        return false;
      }
      ++i;
    }
  }
  // The remaining parent components, roots included, must match exactly, so a root "/" does not
  // match "\".
  for (; i < parent_components.size(); ++i) {
    if (parent_components[i] != child_components[i])
      return false;
  }
  // *path changes only here, after every check has passed. For "C:\a" and "c:\a\b\c.txt", i
  // reaches 3 and "b" then "c.txt" are appended.
  if (path) {
    for (; i < child_components.size(); ++i)
      *path = path->Append(child_components[i]);
  }
  return true;
}

bool FilePath::IsParent(const FilePath& child) const {
  return AppendRelativePath(child, nullptr);
}

FilePath FilePath::Append(std::wstring_view component) const {
  component = CutAtNul(component);
  // "." is replaced rather than extended, so "." plus "b" is "b"; an empty component falls through
  // and leaves ".".
  if (path_ == kCurrentDirectory && !component.empty())
    return FilePath(component);
  FilePath result = StripTrailingSeparators();
  // No backslash is added for an empty component, an empty value, a value still ending in a
  // separator (a root such as "C:/" or "//") or a bare drive, so "C:" plus "b" gives "C:b".
  if (!component.empty() && !result.path_.empty() && !IsSeparator(result.path_.back()) &&
      !(result.path_.size() == 2 && HasDriveLetter(result.path_))) {
    result.path_.push_back(kSeparators[0]);
  }
  result.path_.append(component);
  return result;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(std::wstring_view(component.path_));
}

FilePath FilePath::AppendUTF8(std::string_view component) const {
  return Append(std::wstring_view(UTF8ToWide(component)));
}

std::wstring FilePath::Extension() const {
  // Only the base name is searched, so dots in directory names are ignored: "C:/dir.d/file" has no
  // extension.
  const FilePath base = BaseName();
  const size_t position = ExtensionSeparatorPosition(base.path_);
  if (position == std::wstring::npos)
    return std::wstring();
  return base.path_.substr(position);
}

std::wstring FilePath::FinalExtension() const {
  const FilePath base = BaseName();
  // Unlike Extension, two parts are never joined: "foo.tar.gz" gives ".gz", and ".hidden" gives
  // itself.
  if (base.path_ == kCurrentDirectory || base.path_ == kParentDirectory)
    return std::wstring();
  const size_t last = base.path_.rfind(kExtensionSeparator);
  if (last == std::wstring::npos)
    return std::wstring();
  return base.path_.substr(last);
}

FilePath FilePath::RemoveFinalExtension() const {
  if (FinalExtension().empty())
    return *this;
  if (path_ == kCurrentDirectory || path_ == kParentDirectory)
    return *this;
  // The cut works on the whole value, so separators after the base name go too.
  const size_t last = path_.rfind(kExtensionSeparator);
  return FilePath(std::wstring_view(path_).substr(0, last));
}

FilePath FilePath::AddExtension(std::wstring_view extension) const {
  const FilePath base = BaseName();
  // "", "." and ".." cannot take an extension, so the empty path is returned.
  if (base.empty() || base.path_ == kCurrentDirectory || base.path_ == kParentDirectory)
    return FilePath();
  if (extension.empty() || extension == L".")
    return *this;
  std::wstring text = path_;
  // A '.' is inserted only when neither side supplies one, so "a." plus ".txt" gives "a..txt"; the
  // text goes onto the whole value, so "dir/" gives "dir/.txt".
  if (extension[0] != kExtensionSeparator && (text.empty() || text.back() != kExtensionSeparator)) {
    text.push_back(kExtensionSeparator);
  }
  text.append(extension);
  return FilePath(text);
}

bool FilePath::MatchesExtension(std::wstring_view extension) const {
  const std::wstring current = Extension();
  // Different lengths return false without reaching CompareIgnoreCase and its CHECK.
  if (current.size() != extension.size())
    return false;
  return CompareIgnoreCase(current, extension) == 0;
}

int FilePath::CompareIgnoreCase(std::wstring_view a, std::wstring_view b) {
  // Ends the process when the system-call-disable policy forbids the upper-casing call.
  CHECK(Win32kCallsAllowed());
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    // CharUpperW maps the single unit passed in the low word of its argument.
    const auto upper_a = static_cast<uint16_t>(reinterpret_cast<ULONG_PTR>(
        CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<uint16_t>(a[i]))))));
    const auto upper_b = static_cast<uint16_t>(reinterpret_cast<ULONG_PTR>(
        CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(static_cast<uint16_t>(b[i]))))));
    // The first differing upper-cased unit decides: "abc" against "abd" gives -1.
    if (upper_a != upper_b)
      return upper_a < upper_b ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  // With equal common parts the shorter text sorts first: "ab" against "abc" gives -1.
  return a.size() < b.size() ? -1 : 1;
}

std::ostream& operator<<(std::ostream& out, const FilePath& path) {
  return out << path.AsUTF8Unsafe();
}

bool Win32kCallsAllowed() {
  // A function-local static is initialised once, even when the first calls are concurrent.
  static const bool allowed = [] {
    PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy = {};
    if (!GetProcessMitigationPolicy(GetCurrentProcess(), ProcessSystemCallDisablePolicy, &policy,
                                    sizeof(policy))) {
      // When the policy cannot be read, the calls are taken as allowed.
      return true;
    }
    // Bit 0 of Flags is the DisallowWin32kSystemCalls field.
    return (policy.Flags & 1) == 0;
  }();
  return allowed;
}

}  // namespace base
