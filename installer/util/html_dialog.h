// HtmlDialog: a modal dialog of the system's HTML renderer ("MSHTML.DLL", ShowHTMLDialog)
// showing one page, handed a parameter string, and reporting what the page returned. The
// EULA wrapper shows the licence page without a system menu and turns its answer into
// rejected, accepted, or accepted with opt-in.
//
//   std::unique_ptr<HtmlDialog> dialog = CreateHtmlDialog(eula_url, L"");
//   EulaOutcome outcome = ShowEulaDialog(dialog.get());
//
// Thread-safety: the dialog runs a modal message loop on the calling thread; its message
// hook and the renderer's module are process-wide and assume one dialog at a time.

#ifndef INSTALLER_UTIL_HTML_DIALOG_H_
#define INSTALLER_UTIL_HTML_DIALOG_H_

#include <windows.h>
#include <oaidl.h>
#include <objidl.h>

#include <memory>
#include <string>

namespace installer {

// Lets the caller restyle the dialog's window.
class HtmlDialogCustomization {
 public:
  // Called before the dialog is created.
  virtual void OnBeforeCreation() = 0;
  // Called once, with the dialog's window, before it is first displayed.
  virtual void OnBeforeDisplay(HWND window) = 0;
  virtual ~HtmlDialogCustomization() = default;
};

class HtmlDialog {
 public:
  // Outcomes of ShowModal other than an integer the page returned.
  enum Outcome : int {
    kNotShown = 0,       // The renderer, its ShowHTMLDialog or the page's moniker is missing,
                         // or ShowHTMLDialog failed.
    kNoReturnValue = 2,  // The page closed without a usable return value.
    kStringResult = 6,   // The page returned a string; see GetExtraResult.
  };

  virtual ~HtmlDialog() = default;
  // Shows the page modally (without an owner window; `parent` is not used) and returns the
  // outcome: one of the above, or the 32-bit integer the page returned (a page returning
  // 0, 2 or 6 cannot be told apart from them). `customization` may be null.
  virtual int ShowModal(HWND parent, HtmlDialogCustomization* customization) = 0;
  // The string the page returned; empty until it returns one.
  virtual std::wstring GetExtraResult() = 0;
};

// A dialog for the page at `url`, handed `parameter`. The first creation in the process
// loads the renderer; it stays loaded.
std::unique_ptr<HtmlDialog> CreateHtmlDialog(const std::wstring& url,
                                             const std::wstring& parameter);

enum EulaOutcome : int {
  kEulaRejected = 0,  // Also every failure to show the page.
  kEulaAccepted = 1,
  kEulaAcceptedOptIn = 2,
};

// Shows `dialog` with the EULA restyling (no system menu, information icon) and maps its
// outcome: 1 accepted, 6 (any string) accepted with opt-in, anything else rejected.
EulaOutcome ShowEulaDialog(HtmlDialog* dialog);

// The renderer calls. Seam: the test emulator's renderer needs a browser engine that a test
// prefix does not have and cannot show a page headless, so tests play the renderer (and
// the page's answer) here. The default loads "MSHTML.DLL" and calls it.
class HtmlRendererApi {
 public:
  virtual ~HtmlRendererApi() = default;
  // Loads the renderer from the system directory unless this process already did; the
  // module is never released.
  virtual void LoadRenderer();
  // Whether the renderer is loaded and exports ShowHTMLDialog.
  virtual bool HasShowHtmlDialog();
  // CreateURLMonikerEx(no base, `url`, URL_MK_UNIFORM).
  virtual HRESULT CreateUrlMoniker(const std::wstring& url, IMoniker** moniker);
  // The renderer's ShowHTMLDialog(no owner, `moniker`, `argument`, no options, `result`).
  virtual HRESULT ShowHtmlDialog(IMoniker* moniker, VARIANT* argument, VARIANT* result);
};

// The process-wide instance (the Windows one unless a test replaced it).
HtmlRendererApi& GetHtmlRendererApi();

// Installs `api` for the scope's lifetime; the caller keeps ownership.
class ScopedHtmlRendererApiForTesting {
 public:
  explicit ScopedHtmlRendererApiForTesting(HtmlRendererApi* api);
  ScopedHtmlRendererApiForTesting(const ScopedHtmlRendererApiForTesting&) = delete;
  ScopedHtmlRendererApiForTesting& operator=(const ScopedHtmlRendererApiForTesting&) = delete;
  ~ScopedHtmlRendererApiForTesting();

 private:
  HtmlRendererApi* previous_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_HTML_DIALOG_H_
