/*
 * Shows an HTML page as a modal dialog through the ShowHTMLDialog export of the system HTML
 * renderer. CreateHtmlDialog loads the renderer and returns an HtmlDialogWin, whose ShowModal
 * builds a URL moniker, passes the parameter as a BSTR and turns the dialog's return value into an
 * outcome code. When a customization is given, a message hook on the calling thread hands it the
 * first window with a system menu, communicating through the file's globals. ShowEulaDialog
 * applies this to the licence page and maps the outcome to an acceptance result.
 */
#include "installer/util/html_dialog.h"

#include <urlmon.h>

namespace installer {

namespace {

using ShowHtmlDialogFunction = HRESULT(WINAPI*)(HWND owner, IMoniker* moniker, VARIANT* argument,
                                                wchar_t* options, VARIANT* result);

// The renderer's module, loaded once per process and never released.
HMODULE g_renderer = nullptr;

HtmlRendererApi* g_test_html_renderer_api = nullptr;

// The hook and the customization of the dialog being shown, and whether a dialog window of
// this process was already handed to a customization (only the first one ever is).
HHOOK g_hook = nullptr;
HtmlDialogCustomization* g_customization = nullptr;
bool g_window_customized = false;

// Runs for each message retrieved on the hooked thread; only a window with a system menu is handed
// over, and the next hook is always called so others still see the message.
LRESULT CALLBACK GetMessageHook(int code, WPARAM wparam, LPARAM lparam) {
  const MSG* message = code == HC_ACTION ? reinterpret_cast<const MSG*>(lparam) : nullptr;
  if (message && !g_window_customized && message->hwnd &&
      (::GetWindowLongPtrW(message->hwnd, GWL_STYLE) & WS_SYSMENU) && g_customization) {
    g_window_customized = true;
    g_customization->OnBeforeDisplay(message->hwnd);
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

class HtmlDialogWin : public HtmlDialog {
 public:
  HtmlDialogWin(const std::wstring& url, const std::wstring& parameter)
      : url_(url), parameter_(parameter) {}

  // The parent is ignored and the renderer gets no owner window; without the renderer export or a
  // moniker nothing is shown and the customization is never called.
  int ShowModal(HWND /*parent*/, HtmlDialogCustomization* customization) override {
    int outcome = kNoReturnValue;
    HtmlRendererApi* api = &GetHtmlRendererApi();
    if (!api->HasShowHtmlDialog())
      return kNotShown;
    IMoniker* moniker = nullptr;
    if (FAILED(api->CreateUrlMoniker(url_, &moniker)) || !moniker)
      return kNotShown;

    if (customization) {
      customization->OnBeforeCreation();
      // The hook goes in before the call because the dialog's window is created inside
      // ShowHtmlDialog, which does not return until the dialog closes.
      g_hook = ::SetWindowsHookExW(WH_GETMESSAGE, &GetMessageHook, nullptr, ::GetCurrentThreadId());
      g_customization = customization;
    }

    VARIANT argument;
    ::VariantInit(&argument);
    argument.vt = VT_BSTR;
    argument.bstrVal = ::SysAllocStringLen(parameter_.data(), static_cast<UINT>(parameter_.size()));
    VARIANT result;
    ::VariantInit(&result);

    const HRESULT hr = api->ShowHtmlDialog(moniker, &argument, &result);
    moniker->Release();

    // A string result gives kStringResult and keeps its text for GetExtraResult; an integer is
    // returned as is, so a page returning 1 gives 1; any other type leaves kNoReturnValue.
    if (result.vt == VT_BSTR) {
      outcome = kStringResult;
      extra_result_.assign(result.bstrVal ? result.bstrVal : L"",
                           result.bstrVal ? ::SysStringLen(result.bstrVal) : 0);
    } else if (result.vt == VT_I4) {
      outcome = static_cast<int>(result.lVal);
    }
    ::VariantClear(&result);
    if (g_hook) {
      ::UnhookWindowsHookEx(g_hook);
      g_hook = nullptr;
      g_customization = nullptr;
    }
    ::VariantClear(&argument);
    // A failed call reports kNotShown even when a result was read.
    return SUCCEEDED(hr) ? outcome : kNotShown;
  }

  std::wstring GetExtraResult() override { return extra_result_; }

 private:
  const std::wstring url_;
  const std::wstring parameter_;
  std::wstring extra_result_;
};

// The licence page has no system menu (so no close button) and the information icon.
class EulaCustomization : public HtmlDialogCustomization {
 public:
  void OnBeforeCreation() override {}
  void OnBeforeDisplay(HWND window) override {
    const LONG_PTR style = ::GetWindowLongPtrW(window, GWL_STYLE);
    ::SetWindowLongPtrW(window, GWL_STYLE, style & ~static_cast<LONG_PTR>(WS_SYSMENU));
    // The system information icon is a shared icon, loaded without a module handle.
    HICON icon = ::LoadIconW(nullptr, IDI_INFORMATION);
    ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
};

}  // namespace

void HtmlRendererApi::LoadRenderer() {
  // From the system directory only: setup often runs from a downloads folder, where a
  // planted library of that name would otherwise be found first.
  if (!g_renderer)
    g_renderer = ::LoadLibraryExW(L"MSHTML.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool HtmlRendererApi::HasShowHtmlDialog() {
  // False when LoadRenderer has not run or could not load the module.
  return g_renderer && ::GetProcAddress(g_renderer, "ShowHTMLDialog");
}

HRESULT HtmlRendererApi::CreateUrlMoniker(const std::wstring& url, IMoniker** moniker) {
  return ::CreateURLMonikerEx(nullptr, url.c_str(), moniker, URL_MK_UNIFORM);
}

HRESULT HtmlRendererApi::ShowHtmlDialog(IMoniker* moniker, VARIANT* argument, VARIANT* result) {
  // The export is looked up again on each call, and E_NOTIMPL is returned when it is missing; the
  // dialog gets no owner and no options string.
  auto show = reinterpret_cast<ShowHtmlDialogFunction>(reinterpret_cast<void*>(
      g_renderer ? ::GetProcAddress(g_renderer, "ShowHTMLDialog") : nullptr));
  if (!show)
    return E_NOTIMPL;
  return show(nullptr, moniker, argument, nullptr, result);
}

HtmlRendererApi& GetHtmlRendererApi() {
  static HtmlRendererApi windows_api;
  return g_test_html_renderer_api ? *g_test_html_renderer_api : windows_api;
}

ScopedHtmlRendererApiForTesting::ScopedHtmlRendererApiForTesting(HtmlRendererApi* api)
    : previous_(g_test_html_renderer_api) {
  g_test_html_renderer_api = api;
}

ScopedHtmlRendererApiForTesting::~ScopedHtmlRendererApiForTesting() {
  g_test_html_renderer_api = previous_;
}

std::unique_ptr<HtmlDialog> CreateHtmlDialog(const std::wstring& url,
                                             const std::wstring& parameter) {
  GetHtmlRendererApi().LoadRenderer();
  return std::make_unique<HtmlDialogWin>(url, parameter);
}

EulaOutcome ShowEulaDialog(HtmlDialog* dialog) {
  EulaCustomization customization;
  // Only 1 means plain acceptance; kNotShown, kNoReturnValue and any other number all count as
  // rejection.
  switch (dialog->ShowModal(nullptr, &customization)) {
    case 1:
      return kEulaAccepted;
    case HtmlDialog::kStringResult:
      return kEulaAcceptedOptIn;
    default:
      return kEulaRejected;
  }
}

}  // namespace installer
