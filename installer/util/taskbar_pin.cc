/*
 * Pins or unpins a shortcut on the Windows taskbar by creating the shell's taskband pin COM object
 * and calling its modify method through a raw table slot, using item lists built by shell32
 * helpers looked up by ordinal. PinToTaskbar and UnpinFromTaskbar go through ModifyTaskbarPin,
 * which checks the Windows build and then calls whichever TaskbarPinApi GetTaskbarPinApi returns.
 * ScopedTaskbarPinApiForTesting installs a global override and restores the previous one on
 * destruction, so overrides nest. RecordInstallerPinned writes a per-user registry flag on its
 * own.
 */
#include "installer/util/taskbar_pin.h"

#include <objbase.h>
#include <shtypes.h>

#include "base/win/registry.h"
#include "base/win/windows_version.h"
#include "installer/util/install_details.h"

namespace installer {

namespace {

// The taskband pin object and its pinned-list interface. Neither is declared by the SDK.
constexpr CLSID kTaskbandPinClsid = {
    0x90aa3a4e, 0x1cba, 0x4233, {0xb8, 0xbb, 0x53, 0x57, 0x73, 0xd4, 0x84, 0x49}};
constexpr IID kPinnedListIid = {
    0x0dd79ae2, 0xd156, 0x45d4, {0x9e, 0xeb, 0x3b, 0x54, 0x97, 0x69, 0xe9, 0x40}};

// The modify method is the 17th entry of the pinned list's table.
constexpr size_t kModifyMethodIndex = 16;
// The caller value the installer passes to the modify method.
constexpr int kPinCallerInstaller = 4;

// shell32 exports the item-list helpers by ordinal.
constexpr WORD kILCreateFromPathOrdinal = 190;
constexpr WORD kILFreeOrdinal = 155;

using ModifyFunction = HRESULT(STDMETHODCALLTYPE*)(IUnknown* self, LPCITEMIDLIST unpin,
                                                   LPCITEMIDLIST pin, int caller);
using ILCreateFromPathFunction = LPITEMIDLIST(WINAPI*)(PCWSTR path);
using ILFreeFunction = void(WINAPI*)(LPITEMIDLIST list);

// Adds nothing, so its ModifyPinnedList is the base implementation; it gives GetTaskbarPinApi a
// concrete default.
class WindowsTaskbarPinApi : public TaskbarPinApi {};

// While null, the Windows implementation is used.
TaskbarPinApi* g_test_taskbar_pin_api = nullptr;

// The build check comes first, so older builds return false without loading shell32. If both
// arguments are null, the call yields E_FAIL and therefore false.
bool ModifyTaskbarPin(const base::FilePath* unpin, const base::FilePath* pin) {
  if (!IsWin10Build17763OrLater())
    return false;
  return SUCCEEDED(GetTaskbarPinApi().ModifyPinnedList(unpin, pin));
}

}  // namespace

HRESULT TaskbarPinApi::ModifyPinnedList(const base::FilePath* unpin, const base::FilePath* pin) {
  // Loaded once and kept: the shell holds on to it anyway once a pinned list exists.
  static const HMODULE shell32 =
      ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!shell32)
    return E_NOTIMPL;
  auto create_list = reinterpret_cast<ILCreateFromPathFunction>(reinterpret_cast<void*>(
      ::GetProcAddress(shell32, MAKEINTRESOURCEA(kILCreateFromPathOrdinal))));
  auto free_list = reinterpret_cast<ILFreeFunction>(
      reinterpret_cast<void*>(::GetProcAddress(shell32, MAKEINTRESOURCEA(kILFreeOrdinal))));
  if (!create_list || !free_list)
    return E_NOTIMPL;

  IUnknown* pinned_list = nullptr;
  HRESULT hr = ::CoCreateInstance(kTaskbandPinClsid, nullptr, CLSCTX_INPROC_SERVER, kPinnedListIid,
                                  reinterpret_cast<void**>(&pinned_list));
  // A success code with a null pointer maps to E_NOINTERFACE, so success is never reported without
  // a call.
  if (FAILED(hr) || !pinned_list)
    return FAILED(hr) ? hr : E_NOINTERFACE;

  // One item list serves both roles and pin wins: unpin=A, pin=B calls modify(list_B, list_B).
  const base::FilePath* shortcut = pin ? pin : unpin;
  LPITEMIDLIST item = shortcut ? create_list(shortcut->value().c_str()) : nullptr;
  if (!item) {
    pinned_list->Release();
    return E_FAIL;
  }
  // A COM object's first pointer is its table, and slot 16 is read from it.
  auto modify = reinterpret_cast<ModifyFunction>(
      (*reinterpret_cast<void***>(pinned_list))[kModifyMethodIndex]);
  // Cleanup runs whatever modify returns, and its result is returned afterwards.
  hr = modify(pinned_list, unpin ? item : nullptr, pin ? item : nullptr, kPinCallerInstaller);
  free_list(item);
  pinned_list->Release();
  return hr;
}

TaskbarPinApi& GetTaskbarPinApi() {
  static WindowsTaskbarPinApi windows_api;
  // The override, when set, wins on every call.
  return g_test_taskbar_pin_api ? *g_test_taskbar_pin_api : windows_api;
}

ScopedTaskbarPinApiForTesting::ScopedTaskbarPinApiForTesting(TaskbarPinApi* api)
    : previous_(g_test_taskbar_pin_api) {
  g_test_taskbar_pin_api = api;
}

ScopedTaskbarPinApiForTesting::~ScopedTaskbarPinApiForTesting() {
  g_test_taskbar_pin_api = previous_;
}

bool IsWin10Build17763OrLater() {
  return base::GetWindowsVersion() >= base::WindowsVersion::Win10Build17763;
}

bool PinToTaskbar(const base::FilePath& shortcut) {
  return ModifyTaskbarPin(nullptr, &shortcut);
}

bool UnpinFromTaskbar(const base::FilePath& shortcut) {
  return ModifyTaskbarPin(&shortcut, nullptr);
}

bool RecordInstallerPinned(bool pinned) {
  base::RegistryKey key;
  if (key.Create(HKEY_CURRENT_USER, GetRegistryPath().c_str(), KEY_SET_VALUE) != ERROR_SUCCESS)
    return false;
  return key.WriteValueDW(L"InstallerPinned", pinned ? 1 : 0) == ERROR_SUCCESS;
}

}  // namespace installer
