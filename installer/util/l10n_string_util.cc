/*
 * Chooses the UI language once per process and loads localized strings and the license page from
 * the running executable's resources. GetLanguageCandidates lists the update client's language,
 * followed by the thread's preferred Windows UI languages. GetLanguageSelection passes these to
 * SelectLanguage on first use and caches the result. GetLocalizedString adds the selected row to a
 * message's base id and reads that string-table entry through LoadStringResource; if the entry is
 * missing, StringResourceMissing ends the run. The InstallUtil getters are fixed message ids
 * passed to GetLocalizedString.
 */
#include "installer/util/l10n_string_util.h"

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/check.h"
#include "base/strings/string_util.h"
#include "installer/util/client_state_values.h"
#include "installer/util/install_util.h"
#include "installer/util/installer_util_strings.h"
#include "installer/util/internal/language_selector.h"

namespace installer {

namespace {

constexpr WORD kStringTableType = 6;    // RT_STRING
constexpr WORD kHtmlResourceType = 23;  // RT_HTML

const internal::LanguageSelection& GetLanguageSelection() {
  // A function-local static is initialized once and thread-safely, so later changes to the
  // language settings are not picked up.
  static const internal::LanguageSelection selection =
      internal::SelectLanguage(GetLanguageCandidates());
  return selection;
}

// Keeps a value alive on the stack of a crashing frame, where the crash report finds it.
void KeepOnStack(const void* p) {
  // The empty asm takes the pointer as an input and clobbers memory, so the compiler must keep the
  // pointed-to stores.
  asm volatile("" : : "r"(p) : "memory");
}

// The last error is read first, before other calls can change it. The tag copy keeps at most 16
// units in a zero-filled 17-unit array, so it stays terminated.
[[noreturn]] void StringResourceMissing(int message_id, int resource_id, const std::wstring& tag) {
  DWORD last_error = ::GetLastError();
  wchar_t tag_copy[17] = {};
  tag.copy(tag_copy, 16);
  KeepOnStack(&last_error);
  KeepOnStack(&message_id);
  KeepOnStack(&resource_id);
  KeepOnStack(tag_copy);
  NOTREACHED();
}

}  // namespace

std::vector<std::wstring> GetLanguageCandidates() {
  std::vector<std::wstring> candidates;
  std::wstring client_language;
  // A client language that is empty or cannot be read adds no candidate.
  if (GetUpdateClientLanguage(&client_language) && !client_language.empty())
    candidates.push_back(client_language);

  const DWORD flags = MUI_LANGUAGE_NAME | MUI_MERGE_USER_FALLBACK | MUI_MERGE_SYSTEM_FALLBACK;
  ULONG count = 0;
  ULONG size = 0;
  // The first call passes no buffer and only asks for the size in units. The result is a list of
  // names separated by 0 units and ended by an extra 0.
  if (::GetThreadPreferredUILanguages(flags, &count, nullptr, &size) && size > 0) {
    std::wstring buffer(size, L'\0');
    if (::GetThreadPreferredUILanguages(flags, &count, buffer.data(), &size)) {
      buffer.resize(std::min<size_t>(size, buffer.size()));
      size_t start = 0;
      while (start < buffer.size()) {
        size_t end = buffer.find(L'\0', start);
        if (end == std::wstring::npos)
          end = buffer.size();
        // Empty pieces, such as the one left by the closing double 0, are skipped.
        if (end > start)
          candidates.push_back(buffer.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  return candidates;
}

std::optional<std::wstring> LoadStringResource(int resource_id) {
  if (resource_id < 0)
    return std::nullopt;
  HMODULE module = ::GetModuleHandleW(nullptr);
  // String tables are stored in blocks of 16. The block is id / 16 + 1 and the entry is id % 16;
  // for example, 2928 (IDS_PRODUCT_NAME_BASE plus "en-us" row 16) is entry 0 of block 184.
  const int block_id = resource_id / 16 + 1;
  HRSRC info =
      ::FindResourceW(module, MAKEINTRESOURCEW(block_id), MAKEINTRESOURCEW(kStringTableType));
  if (!info)
    return std::nullopt;
  HGLOBAL handle = ::LoadResource(module, info);
  if (!handle)
    return std::nullopt;
  const auto* data = static_cast<const wchar_t*>(::LockResource(handle));
  if (!data)
    return std::nullopt;
  const size_t units = ::SizeofResource(module, info) / sizeof(wchar_t);

  size_t position = 0;
  // Each entry is a length unit followed by that many units with no terminator, so earlier entries
  // are skipped by their lengths.
  for (int index = resource_id % 16; index > 0; --index) {
    if (position >= units)
      return std::nullopt;
    const size_t length = data[position];
    // Each length must fit in the units after its length unit, so a malformed block can never be
    // read past its end.
    if (length > units - position - 1)
      return std::nullopt;
    position += 1 + length;
  }
  if (position >= units)
    return std::nullopt;
  const size_t length = data[position];
  if (length > units - position - 1)
    return std::nullopt;
  // A zero-length entry gives an empty string, which differs from std::nullopt (not found).
  return std::wstring(data + position + 1, length);
}

std::wstring GetSelectedLanguageTag() {
  return GetLanguageSelection().tag;
}

std::wstring GetEulaPageUrl() {
  return GetEulaPageUrlForLanguage(GetLanguageSelection().tag);
}

std::wstring GetEulaPageUrlForLanguage(const std::wstring& tag) {
  wchar_t exe_path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, exe_path, MAX_PATH);
  // If the path cannot be read, or fills the buffer and may be cut short, the result is an empty
  // URL.
  if (length == 0 || length >= MAX_PATH)
    return std::wstring();

  // The tag becomes a resource name by upper-casing letters and turning hyphens into underscores:
  // "es-419" gives "IDR_OEMPG_ES_419.HTML".
  std::wstring resource = L"IDR_OEMPG_";
  for (wchar_t c : tag) {
    if (c == L'-')
      resource.push_back(L'_');
    else if (c >= L'a' && c <= L'z')
      resource.push_back(static_cast<wchar_t>(c - L'a' + L'A'));
    else
      resource.push_back(c);
  }
  resource.append(L".HTML");
  // Without a page for the selected language, the English page is used.
  if (!::FindResourceW(nullptr, resource.c_str(), MAKEINTRESOURCEW(kHtmlResourceType)))
    resource = L"IDR_OEMPG_EN.HTML";

  std::wstring url =
      std::wstring(L"res://").append(exe_path, length).append(L"/#23/").append(resource);
  // The buffer allows three units per URL unit; if canonicalization fails, the unescaped URL is
  // returned.
  DWORD size = static_cast<DWORD>(url.size() * 3);
  std::wstring canonical(size, L'\0');
  if (SUCCEEDED(::UrlCanonicalizeW(url.c_str(), canonical.data(), &size, URL_ESCAPE_UNSAFE))) {
    canonical.resize(size);
    return canonical;
  }
  return url;
}

std::wstring InstallUtil::GetLocalizedString(int message_id) {
  const internal::LanguageSelection& selection = GetLanguageSelection();
  // This keeps message_id + offset from overflowing int.
  CHECK(message_id <= std::numeric_limits<int>::max() - selection.offset);
  const int resource_id = message_id + selection.offset;
  std::optional<std::wstring> text = LoadStringResource(resource_id);
  if (!text.has_value())
    StringResourceMissing(message_id, resource_id, selection.tag);
  return *text;
}

std::wstring InstallUtil::GetLocalizedStringF(int message_id,
                                              const std::vector<std::wstring>& replacements) {
  // Placeholders such as $1 in the loaded text are replaced by `replacements` in order.
  return base::ReplaceStringPlaceholdersWide(GetLocalizedString(message_id), replacements, nullptr);
}

std::wstring InstallUtil::GetProductName() {
  return GetLocalizedString(IDS_PRODUCT_NAME_BASE);
}
std::wstring InstallUtil::GetCompanyDisplayName() {
  return GetLocalizedString(IDS_ABOUT_VERSION_COMPANY_NAME_BASE);
}
std::wstring InstallUtil::GetAppsFolderName() {
  return GetLocalizedString(IDS_APP_SHORTCUTS_SUBDIR_NAME_BASE);
}
std::wstring InstallUtil::GetFullDescription() {
  return GetLocalizedString(IDS_PRODUCT_DESCRIPTION_BASE);
}
std::wstring InstallUtil::GetBriefDescription() {
  return GetLocalizedString(IDS_SHORTCUT_TOOLTIP_BASE);
}

}  // namespace installer
