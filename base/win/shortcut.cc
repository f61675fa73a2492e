// Shell link files written and read through IShellLinkW, IPersistFile and IPropertyStore.

#include "base/win/shortcut.h"

#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>
#include <shlobj.h>

#include <atomic>
#include <cwchar>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/win_util.h"

namespace base {

namespace {

// The shell-link class and the interfaces taken from it. Spelled out here so that the
// library does not depend on the import libraries that define them.
constexpr CLSID kShellLinkClsid = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kShellLinkWIid = {
    0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kPersistFileIid = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID kPropertyStoreIid = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

// The text fields of a link are read through a buffer of MAX_PATH units.
constexpr int kFieldBufferLength = MAX_PATH;
// Arguments are not bound by MAX_PATH: a link holds up to a full command line. Reading them
// through the small buffer would cut them, and a replace that carries them over would then
// write the cut text back into the shortcut.
constexpr int kArgumentsBufferLength = 32768;

// An owned COM interface pointer.
template <typename Interface>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // Releases the held reference, if any, when the wrapper goes out of scope, including on every
  // early return in the callers.
  ~ComRef() { Reset(); }

  void Reset() {
    // The pointer is nulled after Release so that a second Reset, or the destructor after a Reset,
    // does not release the same reference twice.
    if (ptr_) {
      ptr_->Release();
      ptr_ = nullptr;
    }
  }
  Interface* get() const { return ptr_; }
  Interface* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Releases what is held and hands out the slot for a call that fills it.
  Interface** Receive() {
    // Resetting first releases any pointer already held, so a fill through the returned slot
    // cannot overwrite and leak it.
    Reset();
    return &ptr_;
  }
  // Adapts the slot to the void** out-parameter that CoCreateInstance and QueryInterface fill.
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }

 private:
  Interface* ptr_ = nullptr;
};

// Null selects the system implementation; only ScopedShortcutShellApiForTesting writes it. Being
// atomic, a reader on another thread sees either the old pointer or the new one, never a torn
// value.
std::atomic<ShortcutShellApi*> g_test_shortcut_shell_api{nullptr};

// Creates a shell link and its persist-file interface and, when `shortcut` is given, loads
// the file into it with `mode`. Both outputs are filled only when every step succeeded.
void InitializeShortcutInterfaces(const wchar_t* shortcut, DWORD mode, ComRef<IShellLinkW>* link,
                                  ComRef<IPersistFile>* persist) {
  // The outputs are emptied first, so any early return leaves them null; callers detect failure by
  // testing the output instead of an error code.
  link->Reset();
  persist->Reset();
  // Work happens in locals so that a failure part way releases whatever was already created.
  ComRef<IShellLinkW> new_link;
  if (FAILED(::CoCreateInstance(kShellLinkClsid, nullptr, CLSCTX_INPROC_SERVER, kShellLinkWIid,
                                new_link.ReceiveVoid()))) {
    return;
  }
  ComRef<IPersistFile> new_persist;
  if (FAILED(new_link->QueryInterface(kPersistFileIid, new_persist.ReceiveVoid())))
    return;
  // A null `shortcut` yields a fresh, unloaded link. On success each output is AddRef'd from its
  // local, and the local then drops its own reference at scope end, so each output holds exactly
  // one.
  if (shortcut && FAILED(new_persist->Load(shortcut, mode)))
    return;
  *link->Receive() = new_link.get();
  (*link)->AddRef();
  *persist->Receive() = new_persist.get();
  (*persist)->AddRef();
}

void LogUnexpectedVariantType(VARTYPE type) {
  LOG(WARNING) << "Unexpected variant type: " << type;
}

}  // namespace

void ShellLinkProperties::set_target(const FilePath& value) {
  target = value;
  options |= PROPERTIES_TARGET;
}

void ShellLinkProperties::set_working_dir(const FilePath& value) {
  working_dir = value;
  options |= PROPERTIES_WORKING_DIR;
}

void ShellLinkProperties::set_arguments(std::wstring_view value) {
  arguments.assign(value);
  options |= PROPERTIES_ARGUMENTS;
}

void ShellLinkProperties::set_description(std::wstring_view value) {
  description.assign(value);
  options |= PROPERTIES_DESCRIPTION;
}

void ShellLinkProperties::set_icon(const FilePath& value, int32_t index) {
  icon = value;
  icon_index = index;
  options |= PROPERTIES_ICON;
}

void ShellLinkProperties::set_app_id(std::wstring_view value) {
  app_id.assign(value);
  options |= PROPERTIES_APP_ID;
}

void ShellLinkProperties::set_toast_activator_clsid(const GUID& value) {
  toast_activator_clsid = value;
  options |= PROPERTIES_TOAST_ACTIVATOR_CLSID;
}

// QueryInterface adds the reference that the caller then owns; callers pass the slot from
// ComRef::Receive so it is released with the ComRef.
HRESULT ShortcutShellApi::GetPropertyStore(IShellLinkW* link, IPropertyStore** store) {
  return link->QueryInterface(kPropertyStoreIid, reinterpret_cast<void**>(store));
}

// SHCNF_FLUSH makes SHChangeNotify wait until the notification has been delivered before
// returning.
void ShortcutShellApi::NotifyShell(LONG event_id, const FilePath& path) {
  ::SHChangeNotify(event_id, SHCNF_PATHW | SHCNF_FLUSH, path.value().c_str(), nullptr);
}

ShortcutShellApi::~ShortcutShellApi() = default;

// The function-local static is built once, on first use, with thread-safe initialisation. The
// acquire load pairs with the release stores of the test scopes.
ShortcutShellApi& GetShortcutShellApi() {
  static ShortcutShellApi system_api;
  ShortcutShellApi* api = g_test_shortcut_shell_api.load(std::memory_order_acquire);
  return api ? *api : system_api;
}

// The exchange returns the pointer installed before, kept so the destructor can restore it.
// Nesting therefore works only when scopes end in reverse order of creation.
ScopedShortcutShellApiForTesting::ScopedShortcutShellApiForTesting(ShortcutShellApi* api)
    : previous_(g_test_shortcut_shell_api.exchange(api, std::memory_order_acq_rel)) {}

ScopedShortcutShellApiForTesting::~ScopedShortcutShellApiForTesting() {
  g_test_shortcut_shell_api.store(previous_, std::memory_order_release);
}

// The operation decides which link object receives the properties. Update loads the file into
// `link` itself. Create starts an empty link. Replace loads the file into `old_link` only to
// recover its arguments, then builds a new link. Set fields are then applied in a fixed order,
// stopping at the first failure, and the link is saved and announced.
bool CreateOrUpdateShortcutLink(const FilePath& shortcut_path,
                                const ShellLinkProperties& properties,
                                ShortcutOperation operation) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  const uint32_t options = properties.options;
  const wchar_t* const path = shortcut_path.value().c_str();

  // Recorded before the save, this picks the event sent at the end; for example, create-always
  // over an existing file sends SHCNE_UPDATEITEM.
  bool existed = false;
  ComRef<IShellLinkW> link;
  ComRef<IPersistFile> persist;
  ComRef<IShellLinkW> old_link;
  ComRef<IPersistFile> old_persist;
  switch (operation) {
    case SHORTCUT_UPDATE_EXISTING:
      // Existence is not required here; if the file does not load, `persist` stays null and the
      // check after the switch returns false.
      existed = PathExists(shortcut_path);
      InitializeShortcutInterfaces(path, STGM_READWRITE, &link, &persist);
      break;
    case SHORTCUT_CREATE_ALWAYS:
      // Directories are made before any link exists and are not removed if a later step fails.
      if (!CreateDirectoryTree(shortcut_path.DirName()))
        return false;
      CHECK(options & ShellLinkProperties::PROPERTIES_TARGET);
      existed = PathExists(shortcut_path);
      InitializeShortcutInterfaces(nullptr, 0, &link, &persist);
      break;
    case SHORTCUT_REPLACE_EXISTING:
      CHECK(options & ShellLinkProperties::PROPERTIES_TARGET);
      existed = PathExists(shortcut_path);
      InitializeShortcutInterfaces(path, STGM_READWRITE, &old_link, &old_persist);
      // A path that does not load as a shortcut fails here, before a new link is created.
      if (!old_link)
        return false;
      InitializeShortcutInterfaces(nullptr, 0, &link, &persist);
      break;
    default:
      return false;
  }
  // The helper fills both outputs or neither, so testing `persist` also covers `link`.
  if (!persist)
    return false;

  // A field whose bit is clear is left untouched: empty in a new link, or as loaded for an update.
  if ((options & ShellLinkProperties::PROPERTIES_TARGET) &&
      FAILED(link->SetPath(properties.target.value().c_str()))) {
    return false;
  }
  if ((options & ShellLinkProperties::PROPERTIES_WORKING_DIR) &&
      FAILED(link->SetWorkingDirectory(properties.working_dir.value().c_str()))) {
    return false;
  }
  if (options & ShellLinkProperties::PROPERTIES_ARGUMENTS) {
    if (FAILED(link->SetArguments(properties.arguments.c_str())))
      return false;
  } else if (old_link) {
    // A replaced shortcut keeps its arguments unless new ones are given; a failure here
    // leaves the new shortcut without them.
    std::wstring old_arguments(kArgumentsBufferLength, L'\0');
    // wcsnlen finds the terminator, capped at the buffer length if there is none, and resize trims
    // the zero padding. For example, stored arguments L"--a" leave a string of length 3 for
    // SetArguments.
    if (SUCCEEDED(old_link->GetArguments(old_arguments.data(), kArgumentsBufferLength))) {
      old_arguments.resize(::wcsnlen(old_arguments.data(), kArgumentsBufferLength));
      link->SetArguments(old_arguments.c_str());
    }
  }
  if ((options & ShellLinkProperties::PROPERTIES_DESCRIPTION) &&
      FAILED(link->SetDescription(properties.description.c_str()))) {
    return false;
  }
  if ((options & ShellLinkProperties::PROPERTIES_ICON) &&
      FAILED(link->SetIconLocation(properties.icon.value().c_str(), properties.icon_index))) {
    return false;
  }

  // The app id and the toast activator live in the link's property store, which is fetched only
  // when one of them is requested. It goes through the seam so tests can see what is written.
  if (options & (ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID)) {
    ComRef<IPropertyStore> store;
    // A success code with a null store is also treated as failure.
    if (FAILED(GetShortcutShellApi().GetPropertyStore(link.get(), store.Receive())) || !store)
      return false;
    if ((options & ShellLinkProperties::PROPERTIES_APP_ID) &&
        !SetAppUserModelStringProperty(store.get(), properties.app_id.c_str())) {
      return false;
    }
    if ((options & ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID) &&
        !SetClsidPropertyAndCommit(store.get(), kPKeyAppUserModelToastActivatorClsid,
                                   properties.toast_activator_clsid)) {
      return false;
    }
  }

  // The old interfaces are released before the save, because the old link was loaded read-write
  // from the same path the new link is saved to.
  old_persist.Reset();
  old_link.Reset();
  // TRUE makes `path` the link's current file. The result is kept so both interfaces can be
  // released before it is examined.
  const HRESULT saved = persist->Save(path, TRUE);
  persist.Reset();
  link.Reset();
  if (FAILED(saved))
    return false;

  // The shell is notified only after a successful save.
  GetShortcutShellApi().NotifyShell(existed ? SHCNE_UPDATEITEM : SHCNE_CREATE, shortcut_path);
  return true;
}

bool ResolveShortcutProperties(const FilePath& shortcut_path, uint32_t options,
                               ShellLinkProperties* properties) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  // PROPERTIES_ALL, 0x7F, is all seven bits set, so every value up to it is a combination of known
  // fields; 0x80 or more ends the process.
  CHECK(options <= ShellLinkProperties::PROPERTIES_ALL);

  ComRef<IShellLinkW> link;
  ComRef<IPersistFile> persist;
  InitializeShortcutInterfaces(shortcut_path.value().c_str(), STGM_READ, &link, &persist);
  if (!persist)
    return false;

  // This is cleared only after the file loads, so a failed load leaves `properties` untouched.
  // Fields outside `options` keep their old values but lose their bits, and each setter below adds
  // its bit back.
  properties->options = 0;
  // One zeroed MAX_PATH buffer is reused for every short field.
  wchar_t buffer[kFieldBufferLength] = {};
  // Capping at `capacity` means a buffer with no terminator yields at most `capacity` characters
  // instead of a read past its end.
  auto text_of = [](const wchar_t* data, size_t capacity) {
    return std::wstring(data, ::wcsnlen(data, capacity));
  };
  if (options & ShellLinkProperties::PROPERTIES_TARGET) {
    // SLGP_UNCPRIORITY asks for the UNC form of the path; the null argument skips the find-data
    // output.
    if (FAILED(link->GetPath(buffer, kFieldBufferLength, nullptr, SLGP_UNCPRIORITY)))
      return false;
    properties->set_target(FilePath(text_of(buffer, kFieldBufferLength)));
  }
  if (options & ShellLinkProperties::PROPERTIES_WORKING_DIR) {
    if (FAILED(link->GetWorkingDirectory(buffer, kFieldBufferLength)))
      return false;
    properties->set_working_dir(FilePath(text_of(buffer, kFieldBufferLength)));
  }
  if (options & ShellLinkProperties::PROPERTIES_ARGUMENTS) {
    std::wstring arguments(kArgumentsBufferLength, L'\0');
    if (FAILED(link->GetArguments(arguments.data(), kArgumentsBufferLength)))
      return false;
    properties->set_arguments(text_of(arguments.data(), kArgumentsBufferLength));
  }
  if (options & ShellLinkProperties::PROPERTIES_DESCRIPTION) {
    if (FAILED(link->GetDescription(buffer, kFieldBufferLength)))
      return false;
    properties->set_description(text_of(buffer, kFieldBufferLength));
  }
  if (options & ShellLinkProperties::PROPERTIES_ICON) {
    // GetIconLocation fills an int, which is then stored as the int32_t icon index.
    int index = 0;
    if (FAILED(link->GetIconLocation(buffer, kFieldBufferLength, &index)))
      return false;
    properties->set_icon(FilePath(text_of(buffer, kFieldBufferLength)), index);
  }

  if (options & (ShellLinkProperties::PROPERTIES_APP_ID |
                 ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID)) {
    ComRef<IPropertyStore> store;
    if (FAILED(GetShortcutShellApi().GetPropertyStore(link.get(), store.Receive())) || !store)
      return false;
    if (options & ShellLinkProperties::PROPERTIES_APP_ID) {
      // PropVariantInit sets VT_EMPTY, so PropVariantClear is valid even when GetValue stores
      // nothing.
      PROPVARIANT value;
      ::PropVariantInit(&value);
      if (FAILED(store->GetValue(kPKeyAppUserModelId, &value)))
        return false;
      // A null LPWSTR and VT_EMPTY both set an empty app id with its bit. A BSTR is measured with
      // SysStringLen, which uses its length prefix rather than a terminator. Any other type logs a
      // warning, leaves the bit clear, and still lets the call succeed.
      switch (value.vt) {
        case VT_LPWSTR:
          properties->set_app_id(value.pwszVal ? std::wstring_view(value.pwszVal)
                                               : std::wstring_view());
          break;
        case VT_BSTR:
          properties->set_app_id(
              value.bstrVal ? std::wstring_view(value.bstrVal, ::SysStringLen(value.bstrVal))
                            : std::wstring_view());
          break;
        case VT_EMPTY:
          properties->set_app_id(std::wstring_view());
          break;
        default:
          LogUnexpectedVariantType(value.vt);
          break;
      }
      ::PropVariantClear(&value);
    }
    if (options & ShellLinkProperties::PROPERTIES_TOAST_ACTIVATOR_CLSID) {
      PROPVARIANT value;
      ::PropVariantInit(&value);
      if (FAILED(store->GetValue(kPKeyAppUserModelToastActivatorClsid, &value)))
        return false;
      switch (value.vt) {
        case VT_CLSID:
          // Both a null puuid and VT_EMPTY store GUID{} and still set the bit, so the bit alone
          // does not show that the shortcut held a class id.
          properties->set_toast_activator_clsid(value.puuid ? *value.puuid : GUID{});
          break;
        case VT_EMPTY:
          properties->set_toast_activator_clsid(GUID{});
          break;
        default:
          LogUnexpectedVariantType(value.vt);
          break;
      }
      ::PropVariantClear(&value);
    }
  }
  return true;
}

// The options are built from the non-null outputs. With both null, options is 0 and the call only
// reports whether the file loads as a shortcut. Outputs are written only when the read succeeds.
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
