/*
 * Makes hidden message-only windows whose messages go to a callback. One window class per process
 * is registered on first use and unregistered by the at-exit manager. Create passes the object as
 * the creation parameter. WindowProc binds that object to the handle on WM_CREATE in the calling
 * thread's map, forwards every message to the callback with the default procedure as fallback, and
 * on WM_DESTROY clears both the handle and the map entry.
 */
#include "base/win/message_window.h"

#include <map>
#include <utility>

#include "base/immediate_crash.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/process/memory.h"
#include "base/threading/thread_local_storage.h"
#include "base/win/resource_exhaustion.h"

namespace base {
namespace win {
namespace {

// The tests look up the class by this same literal, so the two must match.
constexpr wchar_t kMessageWindowClassName[] = L"Brelto_MessageWindow";

// The window class, registered once per process and unregistered by the at-exit manager.
class WindowClass {
 public:
  // If registration fails, atom_ stays 0: Create then fails to make a window, and the destructor
  // skips unregistering.
  WindowClass() {
    instance_ = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.style = 0;
    window_class.lpfnWndProc = &MessageWindow::WindowProc;
    window_class.cbClsExtra = 0;
    window_class.cbWndExtra = 0;
    window_class.hInstance = instance_;
    window_class.lpszClassName = kMessageWindowClassName;
    atom_ = ::RegisterClassExW(&window_class);
    if (atom_ == 0) {
      PLOG(ERROR) << "Failed to register the window class for a message-only window";
      OnResourceExhausted();
    }
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;
  ~WindowClass() {
    if (atom_ != 0)
      ::UnregisterClassW(MAKEINTATOM(atom_), instance_);
  }

  ATOM atom() const { return atom_; }
  HINSTANCE instance() const { return instance_; }

 private:
  ATOM atom_ = 0;
  HINSTANCE instance_ = nullptr;
};

// Built on the first Create and destroyed by the at-exit manager, which unregisters the class.
DestroyedAtExitLazyInstance<WindowClass> g_window_class;

// Each thread's windows, by handle. The window procedure runs on the thread that created the
// window, so the map needs no lock.
using WindowMap = std::map<HWND, MessageWindow*>;

void DestroyWindowMap(void* map) {
  delete static_cast<WindowMap*>(map);
}

ThreadLocalStorage::Slot& WindowMapSlot() {
  // Made on first use and kept for the process; its destructor function deletes a thread's map
  // when that thread ends.
  static ThreadLocalStorage::Slot* const slot = new ThreadLocalStorage::Slot(&DestroyWindowMap);
  return *slot;
}

// The map is created on a thread's first window message.
WindowMap& CurrentThreadWindowMap() {
  auto* map = static_cast<WindowMap*>(WindowMapSlot().Get());
  if (!map) {
    map = new WindowMap;
    WindowMapSlot().Set(map);
  }
  return *map;
}

}  // namespace

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() {
  if (window_) {
    // The handle is copied because WM_DESTROY, sent during DestroyWindow, nulls window_.
    HWND window = window_;
    ::DestroyWindow(window);  // WM_DESTROY clears window_ and the map entry.
  }
  // The callback is released only after destruction, because WM_DESTROY must still reach it and
  // WindowProc crashes on a null callback.
  message_callback_.Reset();
}

bool MessageWindow::Create(MessageCallback message_callback) {
  // Stored before CreateWindowExW because WM_CREATE arrives during that call, and `this` is passed
  // as the creation parameter.
  message_callback_ = std::move(message_callback);
  const WindowClass& window_class = *g_window_class.Get();

  window_ = ::CreateWindowExW(0, MAKEINTATOM(window_class.atom()), nullptr, 0, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, window_class.instance(), this);
  if (!window_) {
    if (::GetLastError() == ERROR_NOT_ENOUGH_MEMORY)
      CrashOnOutOfMemory(0);
    PLOG(ERROR) << "Failed to create a message-only window";
  }
  return window_ != nullptr;
}

// static
LRESULT CALLBACK MessageWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages sent before WM_CREATE have no map entry yet and go straight to the default procedure.
  WindowMap& windows = CurrentThreadWindowMap();
  MessageWindow* self = nullptr;
  auto it = windows.find(hwnd);
  if (it != windows.end()) {
    self = it->second;
  } else if (message == WM_CREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    self = static_cast<MessageWindow*>(create->lpCreateParams);
    if (!self)
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    self->window_ = hwnd;
    if (!windows.emplace(hwnd, self).second)
      ImmediateCrash();
  } else {
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  if (!self->message_callback_)
    ImmediateCrash();
  LRESULT result = 0;
  if (!self->message_callback_.Run(message, wparam, lparam, &result))
    result = ::DefWindowProcW(hwnd, message, wparam, lparam);

  // Handled after the callback so it sees WM_DESTROY. Erasing the entry keeps a reused handle from
  // finding this object.
  if (message == WM_DESTROY) {
    self->window_ = nullptr;
    if (windows.erase(hwnd) != 1)
      ImmediateCrash();
  }
  return result;
}

}  // namespace win
}  // namespace base
