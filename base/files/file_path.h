// FilePath: a file-system path held as one UTF-16 string, with the rules of Windows paths.
//
// Both separators ("\" and "/") are accepted anywhere; only "\" is inserted. Drive letters
// ("C:") and the network form ("//server/share") are recognised. Every operation is pure
// text manipulation (nothing touches the file system) and returns a new value; the value
// never holds a 0 unit. Distinct values may be used on any threads; one value may be read
// concurrently.
//
//   FilePath dir(L"C:\\Program Files\\Brelto");
//   FilePath exe = dir.Append(L"brelto.exe");      // "C:\Program Files\Brelto\brelto.exe"
//   exe.Extension();                              // ".exe"
//   FilePath(L"a.tar.gz").Extension();            // ".tar.gz": a double extension

#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <stddef.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FilePath {
 public:
  using CharType = wchar_t;
  using StringType = std::wstring;
  using StringViewType = std::wstring_view;

  // The separators, preferred one first.
  static constexpr wchar_t kSeparators[] = L"\\/";
  static constexpr size_t kSeparatorsLength = 2;
  static constexpr wchar_t kCurrentDirectory[] = L".";
  static constexpr wchar_t kParentDirectory[] = L"..";
  static constexpr wchar_t kExtensionSeparator = L'.';

  // The empty path (stands for no path).
  FilePath();
  // A copy of `path` up to its first 0 unit.
  explicit FilePath(std::wstring_view path);
  FilePath(const FilePath&);
  FilePath(FilePath&&) noexcept;
  FilePath& operator=(const FilePath&);
  FilePath& operator=(FilePath&&) noexcept;
  ~FilePath();

  // As the constructor; a null pointer with a non-zero length ends the process.
  static FilePath FromWideView(const wchar_t* data, size_t length);
  // The UTF-8 text converted to UTF-16, then as the constructor.
  static FilePath FromUTF8Unsafe(std::string_view utf8);

  const std::wstring& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // The value in UTF-8.
  std::string AsUTF8Unsafe() const;
  // The value's low bytes when every unit is ASCII; otherwise empty.
  std::string MaybeAsASCII() const;

  // Equal values; drive prefixes compare without ASCII case ("C:/a" == "c:/a").
  bool operator==(const FilePath& other) const;
  bool operator!=(const FilePath& other) const { return !(*this == other); }
  // Ordering of the values unit by unit (for ordered containers).
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

  // Without trailing separators; the root stays ("/" and "C:/"; "//" and "C://" too).
  FilePath StripTrailingSeparators() const;
  // The parent directory: never empty; "." for a path without separator and drive.
  FilePath DirName() const;
  // The last component; "/" for a root, "" for "" and for a bare drive.
  FilePath BaseName() const;
  // The components in order: the drive, the root ("/", "//") and each name.
  std::vector<std::wstring> GetComponents() const;
  // True for "C:\..." and for "\\server..." forms; a single leading separator is not.
  bool IsAbsolute() const;
  // True when some component is made of dots and blanks and contains "..".
  bool ReferencesParent() const;

  // True when this path is a proper parent of `child`; then, when `path` is given, the
  // child's components below this path are appended to *path (left unchanged on false).
  bool AppendRelativePath(const FilePath& child, FilePath* path) const;
  bool IsParent(const FilePath& child) const;

  // The path with `component` appended after one backslash (where one is needed). The
  // component is cut at its first 0 unit and not examined otherwise.
  [[nodiscard]] FilePath Append(std::wstring_view component) const;
  [[nodiscard]] FilePath Append(const FilePath& component) const;
  [[nodiscard]] FilePath AppendUTF8(std::string_view component) const;

  // The extension of the base name with its leading '.', two-part for the double
  // extensions ("tar.gz", "user.js"); empty when there is none.
  std::wstring Extension() const;
  // The base name from its last '.' on; empty when there is none.
  std::wstring FinalExtension() const;
  // The value cut before its last '.' (when the base name has one).
  [[nodiscard]] FilePath RemoveFinalExtension() const;
  // The path with `extension` added ('.' inserted where needed); empty for a base name of
  // "", "." or "..".
  [[nodiscard]] FilePath AddExtension(std::wstring_view extension) const;
  // True when Extension() equals `extension` ignoring case.
  bool MatchesExtension(std::wstring_view extension) const;

  // -1, 0 or 1: the two texts compared unit by unit after the system's upper-casing.
  static int CompareIgnoreCase(std::wstring_view a, std::wstring_view b);
  static bool CompareEqualIgnoreCase(std::wstring_view a, std::wstring_view b) {
    return CompareIgnoreCase(a, b) == 0;
  }

  // True when `c` is "\" or "/".
  static bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

 private:
  void StripTrailingSeparatorsInternal();

  std::wstring path_;
};

// Writes the value in UTF-8.
std::ostream& operator<<(std::ostream& out, const FilePath& path);

// True when the process may call the window-manager system functions: false only when the
// process's system-call-disable mitigation policy forbids them. Computed once.
bool Win32kCallsAllowed();

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
