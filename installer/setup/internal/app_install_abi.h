// The binary interfaces of the Windows store installer ("Windows.ApplicationModel.Store.
// Preview.InstallControl") that setup calls, declared here by their vtable order since the
// toolchain's headers have none. Only the methods setup calls are named; the slots before
// them are kept by placeholders so every named method sits at its place in the vtable.
// Also the few string functions of the WinRT runtime, looked up at run time.

#ifndef INSTALLER_SETUP_INTERNAL_APP_INSTALL_ABI_H_
#define INSTALLER_SETUP_INTERNAL_APP_INSTALL_ABI_H_

#include <windows.h>
#include <inspectable.h>
#include <winstring.h>

#include <string>

namespace installer::internal {

// AsyncStatus values.
inline constexpr int kAsyncStarted = 0;
inline constexpr int kAsyncCompleted = 1;
inline constexpr int kAsyncCanceled = 2;
inline constexpr int kAsyncError = 3;

// {C9E7D408-F27A-4471-B2F4-E76EFCBEBCCA}
inline constexpr IID kIidAppInstallManager6 = {
    0xC9E7D408, 0xF27A, 0x4471, {0xB2, 0xF4, 0xE7, 0x6E, 0xFC, 0xBE, 0xBC, 0xCA}};
// {8A04C0D7-C94B-425E-95B4-BF27FAEAEE89}
inline constexpr IID kIidAppInstallOptions2 = {
    0x8A04C0D7, 0xC94B, 0x425E, {0x95, 0xB4, 0xBF, 0x27, 0xFA, 0xEA, 0xEE, 0x89}};
// {F92BFE4E-CF96-54CF-AB89-388CA004B5A9}: completion handler of an operation whose result is
// a vector view of app-install items.
inline constexpr IID kIidAppInstallItemsCompletedHandler = {
    0xF92BFE4E, 0xCF96, 0x54CF, {0xAB, 0x89, 0x38, 0x8C, 0xA0, 0x04, 0xB5, 0xA9}};
// {94EA2B94-E9CC-49E0-C0FF-EE64CA8F5B90}
inline constexpr IID kIidAgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
// {AF86E2E0-B12D-4C6A-9C5A-D7AA65101E90}
inline constexpr IID kIidInspectable = {
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
// {00000036-0000-0000-C000-000000000046}
inline constexpr IID kIidAsyncInfo = {
    0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct AppInstallItemAbi : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_ProductId(HSTRING* value) = 0;
};

struct AppInstallItemVectorViewAbi : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetAt(unsigned index, AppInstallItemAbi** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(unsigned* size) = 0;
};

struct AppInstallItemsCompletedHandlerAbi;

struct AppInstallItemsOperationAbi : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(AppInstallItemsCompletedHandlerAbi* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(AppInstallItemsCompletedHandlerAbi** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(AppInstallItemVectorViewAbi** results) = 0;
};

struct AppInstallItemsCompletedHandlerAbi : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(AppInstallItemsOperationAbi* operation, int status) = 0;
};

struct AsyncInfoAbi : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(unsigned* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* error) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct AppInstallManager6Abi : public IInspectable {
  // SearchForAllUpdatesAsync, SearchForAllUpdatesForUserAsync, SearchForUpdatesAsync,
  // SearchForUpdatesForUserAsync.
  virtual HRESULT STDMETHODCALLTYPE Slot6() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot7() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot8() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot9() = 0;
  virtual HRESULT STDMETHODCALLTYPE StartProductInstallAsync(
      HSTRING product_id, HSTRING flight_id, HSTRING client_id, HSTRING correlation_vector,
      IInspectable* install_options, AppInstallItemsOperationAbi** operation) = 0;
};

struct AppInstallOptions2Abi : public IInspectable {
  // The pin, toast-mode and other properties that come first.
  virtual HRESULT STDMETHODCALLTYPE Slot6() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot7() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot8() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot9() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot10() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot11() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot12() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot13() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot14() = 0;
  virtual HRESULT STDMETHODCALLTYPE Slot15() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_InstallForAllUsers(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_InstallForAllUsers(boolean value) = 0;
};

// The runtime's string functions from "combase.dll"; each fails with E_NOTIMPL (or gives an
// empty text) when the runtime is missing.
HRESULT CreateHString(const std::wstring& text, HSTRING* string);
void DeleteHString(HSTRING string);
std::wstring HStringText(HSTRING string);
HRESULT ActivateRuntimeClass(const wchar_t* class_name, IInspectable** instance);

}  // namespace installer::internal

#endif  // INSTALLER_SETUP_INTERNAL_APP_INSTALL_ABI_H_
