// Version resources for tests of code that reads the versions of executables:
// `VersionResourceBuilder` makes the bytes of a version resource (VS_VERSIONINFO),
// `WriteVersionResource` puts such bytes into a PE file, and `WriteVersionedFile` writes a
// small PE file whose version resource carries a chosen "FileVersion" text. The PE is a copy
// of the stand-in library placed beside every test executable, which has no version resource
// of its own. Test-only.
//
//   testing_support::VersionResourceBuilder builder;
//   builder.SetTranslation(0x0409, 0x04B0);
//   builder.AddStringTable(0x0409, 0x04B0, {{L"ProductName", L"Brelto"}});
//   testing_support::CopyUnversionedPe(path) && testing_support::WriteVersionResource(
//       path, builder.Build());

#ifndef TESTING_VERSIONED_FILE_H_
#define TESTING_VERSIONED_FILE_H_

#include <windows.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"

namespace testing_support {

// Builds the bytes of a version resource: a fixed file info block, string tables keyed by
// "llllcccc" (language and code page in hexadecimal) and an optional translation list.
class VersionResourceBuilder {
 public:
  using Strings = std::vector<std::pair<std::wstring, std::wstring>>;

  void AddStringTable(WORD language, WORD code_page, Strings strings) {
    tables_.push_back({language, code_page, std::move(strings)});
  }
  void SetTranslation(WORD language, WORD code_page) {
    has_translation_ = true;
    translation_ = MAKELONG(language, code_page);
  }
  // The binary file and product versions of the fixed block (0 unless set).
  void SetFixedVersions(DWORD file_ms, DWORD file_ls, DWORD product_ms, DWORD product_ls) {
    fixed_.dwFileVersionMS = file_ms;
    fixed_.dwFileVersionLS = file_ls;
    fixed_.dwProductVersionMS = product_ms;
    fixed_.dwProductVersionLS = product_ls;
  }

  std::vector<uint8_t> Build() const {
    std::vector<std::vector<uint8_t>> children;
    if (!tables_.empty()) {
      std::vector<std::vector<uint8_t>> tables;
      for (const Table& table : tables_) {
        wchar_t key[9];
        swprintf(key, 9, L"%04x%04x", table.language, table.code_page);
        std::vector<std::vector<uint8_t>> strings;
        for (const auto& [name, value] : table.strings) {
          const std::wstring text = value + L'\0';
          strings.push_back(Block(name, text.data(), text.size() * sizeof(wchar_t),
                                  static_cast<WORD>(text.size()), 1, {}));
        }
        tables.push_back(Block(key, nullptr, 0, 0, 1, strings));
      }
      children.push_back(Block(L"StringFileInfo", nullptr, 0, 0, 1, tables));
    }
    if (has_translation_) {
      std::vector<uint8_t> var = Block(L"Translation", &translation_, 4, 4, 0, {});
      children.push_back(Block(L"VarFileInfo", nullptr, 0, 0, 1, {var}));
    }
    return Block(L"VS_VERSION_INFO", &fixed_, sizeof(fixed_), sizeof(fixed_), 0, children);
  }

 private:
  struct Table {
    WORD language;
    WORD code_page;
    Strings strings;
  };

  static VS_FIXEDFILEINFO EmptyFixedInfo() {
    VS_FIXEDFILEINFO fixed = {};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    return fixed;
  }

  static void Pad(std::vector<uint8_t>& bytes) {
    while (bytes.size() % 4)
      bytes.push_back(0);
  }

  // One block: length, value length, type, key, padding, value, padding, children.
  static std::vector<uint8_t> Block(const std::wstring& key, const void* value, size_t value_bytes,
                                    WORD value_length, WORD type,
                                    const std::vector<std::vector<uint8_t>>& children) {
    std::vector<uint8_t> bytes(6, 0);
    const std::wstring key_z = key + L'\0';
    const auto* key_bytes = reinterpret_cast<const uint8_t*>(key_z.data());
    bytes.insert(bytes.end(), key_bytes, key_bytes + key_z.size() * sizeof(wchar_t));
    Pad(bytes);
    if (value_bytes) {
      const auto* v = static_cast<const uint8_t*>(value);
      bytes.insert(bytes.end(), v, v + value_bytes);
    }
    for (const std::vector<uint8_t>& child : children) {
      Pad(bytes);
      bytes.insert(bytes.end(), child.begin(), child.end());
    }
    const WORD length = static_cast<WORD>(bytes.size());
    memcpy(bytes.data(), &length, 2);
    memcpy(bytes.data() + 2, &value_length, 2);
    memcpy(bytes.data() + 4, &type, 2);
    return bytes;
  }

  std::vector<Table> tables_;
  bool has_translation_ = false;
  DWORD translation_ = 0;
  VS_FIXEDFILEINFO fixed_ = EmptyFixedInfo();
};

// The stand-in library beside the running test executable: a PE without a version resource.
inline base::FilePath UnversionedPePath() {
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  return base::FilePath(exe).DirName().Append(L"bcryptprimitives.dll");
}

// Copies the unversioned PE to `path` (replacing what is there). True on success.
inline bool CopyUnversionedPe(const base::FilePath& path) {
  return ::CopyFileW(UnversionedPePath().value().c_str(), path.value().c_str(), FALSE) != FALSE;
}

// Makes `resource` the version resource of the PE file at `path`. True on success.
inline bool WriteVersionResource(const base::FilePath& path, const std::vector<uint8_t>& resource) {
  HANDLE update = ::BeginUpdateResourceW(path.value().c_str(), FALSE);
  if (!update)
    return false;
  const bool ok =
      ::UpdateResourceW(update, RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO),
                        MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                        const_cast<uint8_t*>(resource.data()), static_cast<DWORD>(resource.size()));
  return ::EndUpdateResourceW(update, !ok) && ok;
}

// Writes a PE file at `path` whose "FileVersion" (in one US-English Unicode string table) is
// `file_version`; an empty version writes the file without a version resource. True on
// success.
inline bool WriteVersionedFile(const base::FilePath& path, const std::wstring& file_version) {
  if (!CopyUnversionedPe(path))
    return false;
  if (file_version.empty())
    return true;
  VersionResourceBuilder builder;
  builder.SetTranslation(0x0409, 0x04B0);
  builder.AddStringTable(0x0409, 0x04B0, {{L"FileVersion", file_version}});
  return WriteVersionResource(path, builder.Build());
}

// Gives the PE file at `path` the version resource of this product's executables: one
// US-English Unicode string table naming "Vorelund" as the company, with `file_version`
// (may be empty) as "FileVersion" and "ProductVersion". True on success.
inline bool MarkAsProductExecutable(const base::FilePath& path, const std::wstring& file_version) {
  VersionResourceBuilder builder;
  builder.SetTranslation(0x0409, 0x04B0);
  builder.AddStringTable(0x0409, 0x04B0,
                         {{L"CompanyName", L"Vorelund"},
                          {L"FileVersion", file_version},
                          {L"ProductVersion", file_version}});
  return WriteVersionResource(path, builder.Build());
}

// Writes a PE file at `path` as this product's executables are made (MarkAsProductExecutable).
inline bool WriteProductExecutable(const base::FilePath& path, const std::wstring& file_version) {
  return CopyUnversionedPe(path) && MarkAsProductExecutable(path, file_version);
}

// Rewrites the size that the resource table of the PE file at `path` declares for its
// version resource (the data entry's Size), leaving the resource's bytes as they are: the
// shape of a damaged or hostile file. True when the entry was found and rewritten.
inline bool SetDeclaredVersionResourceSize(const base::FilePath& path, DWORD declared_size) {
  HANDLE file = ::CreateFileW(path.value().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  std::vector<uint8_t> bytes(::GetFileSize(file, nullptr));
  DWORD done = 0;
  bool ok = ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
            done == bytes.size();
  auto u16 = [&bytes](size_t at) -> uint32_t {
    return at + 2 <= bytes.size() ? bytes[at] | (bytes[at + 1] << 8) : 0;
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return at + 4 <= bytes.size() ? u16(at) | (u16(at + 2) << 16) : 0;
  };
  size_t data_entry = 0;
  if (ok) {
    const size_t pe = u32(0x3C);
    const size_t optional = pe + 24;
    const bool pe32_plus = u16(optional) == 0x20B;
    const uint32_t resource_rva = u32(optional + (pe32_plus ? 112 : 96) + 2 * 8);
    const size_t sections = optional + u16(pe + 20);
    size_t resource_base = 0;
    for (uint32_t i = 0; i < u16(pe + 6); ++i) {
      const size_t section = sections + i * 40;
      const uint32_t rva = u32(section + 12);
      if (resource_rva >= rva && resource_rva < rva + u32(section + 8))
        resource_base = u32(section + 20) + (resource_rva - rva);
    }
    // Root (type RT_VERSION) -> name -> language -> data entry.
    size_t directory = resource_base;
    for (int level = 0; resource_base != 0 && level < 3 && directory != 0; ++level) {
      const uint32_t count = u16(directory + 12) + u16(directory + 14);
      size_t next = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = directory + 16 + i * 8;
        if (level == 0 && u32(entry) != 16)  // RT_VERSION
          continue;
        const uint32_t target = u32(entry + 4);
        next = resource_base + (target & 0x7FFFFFFF);
        if (level == 2 && (target & 0x80000000) == 0)
          data_entry = next;
        break;
      }
      directory = level < 2 ? next : 0;
    }
  }
  ok = ok && data_entry != 0 && data_entry + 8 <= bytes.size();
  if (ok) {
    memcpy(bytes.data() + data_entry + 4, &declared_size, 4);
    ok = ::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
         ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
         done == bytes.size();
  }
  ::CloseHandle(file);
  return ok;
}

}  // namespace testing_support

#endif  // TESTING_VERSIONED_FILE_H_
