#include "installer/util/html_dialog.h"

#include <windows.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace installer {
namespace {

// What the page hands back when it closes.
struct PageAnswer {
  VARTYPE type = VT_EMPTY;
  LONG number = 0;
  std::wstring text;
};

// Plays the renderer: takes the real URL moniker, records what reaches ShowHTMLDialog and
// answers as the page would.
class FakeRenderer : public HtmlRendererApi {
 public:
  void LoadRenderer() override { ++loads; }
  bool HasShowHtmlDialog() override { return available; }
  HRESULT CreateUrlMoniker(const std::wstring& url, IMoniker** moniker) override {
    if (FAILED(moniker_result))
      return moniker_result;
    return HtmlRendererApi::CreateUrlMoniker(url, moniker);
  }
  HRESULT ShowHtmlDialog(IMoniker* moniker, VARIANT* argument, VARIANT* result) override {
    ++shows;
    wchar_t* name = nullptr;
    if (SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &name))) {
      shown_url = name;
      ::CoTaskMemFree(name);
    }
    if (argument->vt == VT_BSTR)
      shown_argument.assign(argument->bstrVal, ::SysStringLen(argument->bstrVal));
    if (while_showing)
      while_showing();
    result->vt = answer.type;
    if (answer.type == VT_I4)
      result->lVal = answer.number;
    if (answer.type == VT_BSTR)
      result->bstrVal =
          ::SysAllocStringLen(answer.text.data(), static_cast<UINT>(answer.text.size()));
    if (answer.type == VT_R8)
      result->dblVal = 1.0;
    return show_result;
  }

  int loads = 0;
  int shows = 0;
  bool available = true;
  HRESULT moniker_result = S_OK;
  HRESULT show_result = S_OK;
  PageAnswer answer;
  std::wstring shown_url;
  std::wstring shown_argument;
  void (*while_showing)() = nullptr;
};

constexpr wchar_t kUrl[] = L"res://C:/Brelto/setup.exe/IDR_OEMPG_EN.HTML";

TEST(HtmlDialogTest, PageAnswerBecomesTheOutcome) {
  const struct {
    PageAnswer answer;
    HRESULT show_result;
    int outcome;
  } kCases[] = {
      {{VT_EMPTY, 0, L""}, S_OK, HtmlDialog::kNoReturnValue},
      {{VT_I4, 1, L""}, S_OK, 1},
      {{VT_I4, -7, L""}, S_OK, -7},
      {{VT_I4, 6, L""}, S_OK, HtmlDialog::kStringResult},
      {{VT_BSTR, 0, L"opt-in"}, S_OK, HtmlDialog::kStringResult},
      {{VT_BSTR, 0, std::wstring(L"a\0b", 3)}, S_OK, HtmlDialog::kStringResult},
      {{VT_BSTR, 0, L""}, S_OK, HtmlDialog::kStringResult},
      {{VT_R8, 0, L""}, S_OK, HtmlDialog::kNoReturnValue},
      // A failing renderer wins over whatever the page left behind.
      {{VT_I4, 1, L""}, E_FAIL, HtmlDialog::kNotShown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.answer.type << " " << c.answer.number);
    FakeRenderer renderer;
    renderer.answer = c.answer;
    renderer.show_result = c.show_result;
    ScopedHtmlRendererApiForTesting scoped(&renderer);
    std::unique_ptr<HtmlDialog> dialog = CreateHtmlDialog(kUrl, L"param");
    EXPECT_EQ(dialog->ShowModal(nullptr, nullptr), c.outcome);
    EXPECT_EQ(renderer.shown_url, kUrl);
    EXPECT_EQ(renderer.shown_argument, L"param");
    // Only a string answer fills the extra result, embedded nulls included.
    EXPECT_EQ(dialog->GetExtraResult(), c.answer.type == VT_BSTR ? c.answer.text : L"");
  }
}

TEST(HtmlDialogTest, MissingRendererOrPageIsNotShown) {
  FakeRenderer renderer;
  ScopedHtmlRendererApiForTesting scoped(&renderer);
  std::unique_ptr<HtmlDialog> dialog = CreateHtmlDialog(kUrl, L"");
  EXPECT_EQ(renderer.loads, 1);

  renderer.available = false;
  EXPECT_EQ(dialog->ShowModal(nullptr, nullptr), HtmlDialog::kNotShown);
  renderer.available = true;
  renderer.moniker_result = MK_E_SYNTAX;
  EXPECT_EQ(dialog->ShowModal(nullptr, nullptr), HtmlDialog::kNotShown);
  EXPECT_EQ(renderer.shows, 0);
  // Nothing was shown, so the EULA counts as rejected.
  EXPECT_EQ(ShowEulaDialog(dialog.get()), kEulaRejected);
}

TEST(HtmlDialogTest, RendererComesFromTheSystemDirectory) {
  HtmlRendererApi* api = &GetHtmlRendererApi();
  api->LoadRenderer();
  ASSERT_TRUE(api->HasShowHtmlDialog());
  HMODULE renderer = ::GetModuleHandleW(L"mshtml.dll");
  ASSERT_NE(renderer, nullptr);
  wchar_t module_path[MAX_PATH] = {};
  wchar_t system_dir[MAX_PATH] = {};
  ASSERT_NE(::GetModuleFileNameW(renderer, module_path, MAX_PATH), 0u);
  const UINT length = ::GetSystemDirectoryW(system_dir, MAX_PATH);
  ASSERT_NE(length, 0u);
  EXPECT_EQ(::CompareStringOrdinal(module_path, static_cast<int>(length), system_dir,
                                   static_cast<int>(length), TRUE),
            CSTR_EQUAL)
      << module_path;
  EXPECT_EQ(module_path[length], L'\\');
}

// A dialog whose ShowModal answers a fixed outcome and records the customization it got.
class CannedDialog : public HtmlDialog {
 public:
  explicit CannedDialog(int outcome) : outcome_(outcome) {}
  int ShowModal(HWND parent, HtmlDialogCustomization* customization) override {
    parent_ = parent;
    customization_ = customization;
    return outcome_;
  }
  std::wstring GetExtraResult() override { return L"ignored"; }

  HWND parent_ = reinterpret_cast<HWND>(1);
  HtmlDialogCustomization* customization_ = nullptr;

 private:
  const int outcome_;
};

TEST(HtmlDialogTest, EulaOutcomeMapping) {
  const struct {
    int dialog_outcome;
    EulaOutcome eula;
  } kCases[] = {
      {1, kEulaAccepted}, {6, kEulaAcceptedOptIn}, {0, kEulaRejected},          {2, kEulaRejected},
      {3, kEulaRejected}, {-1, kEulaRejected},     {0x7fffffff, kEulaRejected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dialog_outcome);
    CannedDialog dialog(c.dialog_outcome);
    EXPECT_EQ(ShowEulaDialog(&dialog), c.eula);
    EXPECT_EQ(dialog.parent_, nullptr);
    EXPECT_NE(dialog.customization_, nullptr);
  }
}

// Records what the dialog window looked like after the hook ran. The window plays the
// renderer's dialog: it has a system menu and receives a message through the thread's queue.
// It is message-only because the test prefix has no display for a top-level window.
struct ShownWindow {
  LONG_PTR style_after = 0;
  HICON small_icon = nullptr;
};
ShownWindow g_shown;

void ShowWindowWithMessage() {
  HWND window = ::CreateWindowExW(0, L"STATIC", L"EULA", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(::PostMessageW(window, WM_NULL, 0, 0));
  MSG message;
  while (::PeekMessageW(&message, window, 0, 0, PM_REMOVE))
    ::DispatchMessageW(&message);
  g_shown.style_after = ::GetWindowLongPtrW(window, GWL_STYLE);
  g_shown.small_icon = reinterpret_cast<HICON>(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
  ::DestroyWindow(window);
}

// The only test that shows a window with a system menu: the first such window of a process
// is restyled, and only that one.
void CheckEulaRestylesOnlyTheFirstDialogWindow() {
  FakeRenderer renderer;
  renderer.answer = {VT_I4, 1, L""};
  renderer.while_showing = &ShowWindowWithMessage;
  ScopedHtmlRendererApiForTesting scoped(&renderer);

  // Without a customization nothing is restyled, and the chance is not used up.
  g_shown = {};
  EXPECT_EQ(CreateHtmlDialog(kUrl, L"")->ShowModal(nullptr, nullptr), 1);
  EXPECT_NE(g_shown.style_after & WS_SYSMENU, 0);

  g_shown = {};
  EXPECT_EQ(ShowEulaDialog(CreateHtmlDialog(kUrl, L"").get()), kEulaAccepted);
  EXPECT_EQ(g_shown.style_after & WS_SYSMENU, 0);
  EXPECT_EQ(g_shown.small_icon, ::LoadIconW(nullptr, IDI_INFORMATION));

  g_shown = {};
  EXPECT_EQ(ShowEulaDialog(CreateHtmlDialog(kUrl, L"").get()), kEulaAccepted);
  EXPECT_NE(g_shown.style_after & WS_SYSMENU, 0);
  EXPECT_EQ(g_shown.small_icon, nullptr);
}

// The restyling chance is once per process: the test runs in a child process of its own, so
// that it holds however often this process runs it.
TEST(HtmlDialogTest, EulaRestylesOnlyTheFirstDialogWindowOfTheProcess) {
  EXPECT_EXIT(
      {
        CheckEulaRestylesOnlyTheFirstDialogWindow();
        ::ExitProcess(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace installer
