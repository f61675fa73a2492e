#include "base/win/shortcut.h"

#include <objbase.h>
#include <propvarutil.h>
#include <shlobj.h>
#include <wrl/client.h>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/win_util.h"

namespace base {

namespace {

using Microsoft::WRL::ComPtr;

constexpr size_t kBufferSize = MAX_PATH;  // 260

// Creates a shell link and its IPersistFile, loading `shortcut` into it when a path is
// given. Both outputs are set only when every step succeeded.
void InitializeShortcutInterfaces(const wchar_t* shortcut, DWORD mode,
                                  ComPtr<IShellLinkW>* i_shell_link,
                                  ComPtr<IPersistFile>* i_persist_file) {
  i_shell_link->Reset();
  i_persist_file->Reset();
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> persist;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&link))) ||
      FAILED(link.As(&persist)) || (shortcut && FAILED(persist->Load(shortcut, mode)))) {
    return;
  }
  *i_shell_link = std::move(link);
  *i_persist_file = std::move(persist);
}

// The text of `buffer` up to its NUL.
std::wstring BufferText(const wchar_t* buffer) {
  return std::wstring(buffer, wcsnlen(buffer, kBufferSize));
}

}  // namespace

ShellLinkProperties::ShellLinkProperties() = default;
ShellLinkProperties::ShellLinkProperties(const ShellLinkProperties&) = default;
ShellLinkProperties& ShellLinkProperties::operator=(const ShellLinkProperties&) = default;
ShellLinkProperties::~ShellLinkProperties() = default;

ShellLinkPropertyStoreSource::~ShellLinkPropertyStoreSource() = default;

HRESULT ShellLinkPropertyStoreSource::GetPropertyStore(IShellLinkW* link,
                                                       IPropertyStore** store) {
  return link->QueryInterface(IID_PPV_ARGS(store));
}

bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShellLinkProperties& properties,
                                ShortcutOperation operation) {
  ShellLinkPropertyStoreSource store_source;
  return CreateOrUpdateShortcutLink(shortcut_path, properties, operation, store_source);
}

bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShellLinkProperties& properties,
                                ShortcutOperation operation,
                                ShellLinkPropertyStoreSource& store_source) {
  ScopedBlockingCall scoped_blocking_call(Location("CreateOrUpdateShortcutLink", __FILE__, __LINE__),
                                          BlockingType::kMayBlock);
  const uint32_t options = properties.options;
  const wchar_t* path = shortcut_path.value().c_str();

  ComPtr<IShellLinkW> i_shell_link;
  ComPtr<IPersistFile> i_persist_file;
  ComPtr<IShellLinkW> old_i_shell_link;
  ComPtr<IPersistFile> old_i_persist_file;
  bool shortcut_existed = false;
  switch (operation) {
    case ShortcutOperation::kUpdateExisting:
      shortcut_existed = PathExists(shortcut_path);
      InitializeShortcutInterfaces(path, STGM_READWRITE, &i_shell_link, &i_persist_file);
      break;
    case ShortcutOperation::kCreateAlways:
      if (!CreateDirectoryTree(shortcut_path.DirName()))
        return false;
      CHECK(options & ShellLinkProperties::PROPERTIES_TARGET);
      shortcut_existed = PathExists(shortcut_path);
      InitializeShortcutInterfaces(nullptr, 0, &i_shell_link, &i_persist_file);
      break;
    case ShortcutOperation::kReplaceExisting:
      CHECK(options & ShellLinkProperties::PROPERTIES_TARGET);
      shortcut_existed = PathExists(shortcut_path);
      InitializeShortcutInterfaces(path, STGM_READWRITE, &old_i_shell_link,
                                   &old_i_persist_file);
      if (!old_i_persist_file)
        return false;
      InitializeShortcutInterfaces(nullptr, 0, &i_shell_link, &i_persist_file);
      break;
  }
  if (!i_persist_file)
    return false;

  if ((options & ShellLinkProperties::PROPERTIES_TARGET) &&
      FAILED(i_shell_link->SetPath(properties.target.value().c_str()))) {
    return false;
  }
  if ((options & ShellLinkProperties::PROPERTIES_WORKING_DIR) &&
      FAILED(i_shell_link->SetWorkingDirectory(properties.working_dir.value().c_str()))) {
    return false;
  }
  if (options & ShellLinkProperties::PROPERTIES_ARGUMENTS) {
    if (FAILED(i_shell_link->SetArguments(properties.arguments.c_str())))
      return false;
  } else if (old_i_persist_file) {
    // Replacing keeps the old shortcut's arguments unless new ones are given; a failure
    // here only loses the carried-over arguments.
    wchar_t old_arguments[kBufferSize] = {};
    if (SUCCEEDED(old_i_shell_link->GetArguments(old_arguments, kBufferSize)))
      i_shell_link->SetArguments(old_arguments);
  }
  if ((options & ShellLinkProperties::PROPERTIES_DESCRIPTION) &&
      FAILED(i_shell_link->SetDescription(properties.description.c_str()))) {
    return false;
  }
  if ((options & ShellLinkProperties::PROPERTIES_ICON) &&
      FAILED(i_shell_link->SetIconLocation(properties.icon.value().c_str(),
                                           properties.icon_index))) {
    return false;
  }

  if (options & (ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID)) {
    ComPtr<IPropertyStore> property_store;
    if (FAILED(store_source.GetPropertyStore(i_shell_link.Get(), &property_store)) ||
        !property_store) {
      return false;
    }
    if ((options & ShellLinkProperties::PROPERTIES_APP_ID) &&
        !SetAppUserModelStringProperty(property_store.Get(), properties.app_id.c_str())) {
      return false;
    }
    if ((options & ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID) &&
        !SetClsidPropertyAndCommit(property_store.Get(), kPKeyAppUserModelToastActivatorClsid,
                                   properties.toast_activator_clsid)) {
      return false;
    }
  }

  old_i_persist_file.Reset();
  old_i_shell_link.Reset();
  const HRESULT saved = i_persist_file->Save(path, TRUE);
  i_persist_file.Reset();
  i_shell_link.Reset();
  if (FAILED(saved))
    return false;

  ::SHChangeNotify(shortcut_existed ? SHCNE_UPDATEITEM : SHCNE_CREATE,
                   SHCNF_PATHW | SHCNF_FLUSH, path, nullptr);
  return true;
}

bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShellLinkProperties* properties) {
  ShellLinkPropertyStoreSource store_source;
  return ResolveShortcutProperties(shortcut_path, options, properties, store_source);
}

bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShellLinkProperties* properties,
                               ShellLinkPropertyStoreSource& store_source) {
  ScopedBlockingCall scoped_blocking_call(Location("ResolveShortcutProperties", __FILE__, __LINE__),
                                          BlockingType::kMayBlock);
  CHECK(options <= ShellLinkProperties::PROPERTIES_ALL);

  ComPtr<IShellLinkW> i_shell_link;
  ComPtr<IPersistFile> i_persist_file;
  InitializeShortcutInterfaces(shortcut_path.value().c_str(), STGM_READ, &i_shell_link,
                               &i_persist_file);
  if (!i_persist_file)
    return false;

  properties->options = 0;
  wchar_t buffer[kBufferSize] = {};
  if (options & ShellLinkProperties::PROPERTIES_TARGET) {
    if (FAILED(i_shell_link->GetPath(buffer, kBufferSize, nullptr, SLGP_UNCPRIORITY)))
      return false;
    properties->set_target(FilePath(BufferText(buffer)));
  }
  if (options & ShellLinkProperties::PROPERTIES_WORKING_DIR) {
    if (FAILED(i_shell_link->GetWorkingDirectory(buffer, kBufferSize)))
      return false;
    properties->set_working_dir(FilePath(BufferText(buffer)));
  }
  if (options & ShellLinkProperties::PROPERTIES_ARGUMENTS) {
    if (FAILED(i_shell_link->GetArguments(buffer, kBufferSize)))
      return false;
    properties->set_arguments(BufferText(buffer));
  }
  if (options & ShellLinkProperties::PROPERTIES_DESCRIPTION) {
    if (FAILED(i_shell_link->GetDescription(buffer, kBufferSize)))
      return false;
    properties->set_description(BufferText(buffer));
  }
  if (options & ShellLinkProperties::PROPERTIES_ICON) {
    int index = 0;
    if (FAILED(i_shell_link->GetIconLocation(buffer, kBufferSize, &index)))
      return false;
    properties->set_icon(FilePath(BufferText(buffer)), index);
  }

  if (options & (ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID)) {
    ComPtr<IPropertyStore> property_store;
    if (FAILED(store_source.GetPropertyStore(i_shell_link.Get(), &property_store)) ||
        !property_store) {
      return false;
    }
    if (options & ShellLinkProperties::PROPERTIES_APP_ID) {
      PROPVARIANT value;
      ::PropVariantInit(&value);
      if (FAILED(property_store->GetValue(kPKeyAppUserModelId, &value)))
        return false;
      switch (value.vt) {
        case VT_EMPTY:
          properties->set_app_id(std::wstring());
          break;
        case VT_LPWSTR:
          properties->set_app_id(value.pwszVal ? value.pwszVal : L"");
          break;
        case VT_BSTR:
          properties->set_app_id(std::wstring(value.bstrVal, ::SysStringLen(value.bstrVal)));
          break;
        default:
          LOG(WARNING) << "Unexpected variant type: " << value.vt;
          break;
      }
      ::PropVariantClear(&value);
    }
    if (options & ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID) {
      PROPVARIANT value;
      ::PropVariantInit(&value);
      if (FAILED(property_store->GetValue(kPKeyAppUserModelToastActivatorClsid, &value)))
        return false;
      switch (value.vt) {
        case VT_CLSID:
          properties->set_toast_activator_clsid(*value.puuid);
          break;
        case VT_EMPTY:
          properties->set_toast_activator_clsid(CLSID{});
          break;
        default:
          LOG(WARNING) << "Unexpected variant type: " << value.vt;
          break;
      }
      ::PropVariantClear(&value);
    }
  }
  return true;
}

bool ResolveShortcutTarget(const FilePath& shortcut_path, FilePath* target_path,
                           std::wstring* args) {
  uint32_t options = 0;
  if (target_path)
    options |= ShellLinkProperties::PROPERTIES_TARGET;
  if (args)
    options |= ShellLinkProperties::PROPERTIES_ARGUMENTS;
  ShellLinkProperties properties;
  if (!ResolveShortcutProperties(shortcut_path, options, &properties))
    return false;
  if (target_path)
    *target_path = properties.target;
  if (args)
    *args = properties.arguments;
  return true;
}

}  // namespace base
