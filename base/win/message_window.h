// MessageWindow: a hidden message-only window whose messages go to a callback. Used where a
// component needs a window handle to receive messages (the UI message pump, session-end
// notifications) without showing anything. A MessageWindow belongs to the thread that created
// it: messages are delivered there and the object must be destroyed there.
//
//   MessageWindow window;
//   window.Create(BindRepeating(&Handler::OnMessage, Unretained(&handler)));
//   ::PostMessageW(window.hwnd(), WM_USER, 0, 0);

#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

#include <windows.h>

#include "base/callback.h"

namespace base {
namespace win {

class MessageWindow {
 public:
  // Runs for each message of the window, including WM_CREATE and WM_DESTROY. Returns true when
  // it handled the message and stored the message's result; otherwise the message goes to
  // the default window procedure.
  using MessageCallback =
      RepeatingCallback<bool(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result)>;

  MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  // Destroys the window, if any, and releases the callback.
  ~MessageWindow();

  // Creates the window (no title) on the calling thread and routes its messages to
  // `message_callback`. Returns whether a window exists. Ends the process when the window
  // class cannot be registered (resource exhaustion) or memory runs out.
  bool Create(MessageCallback message_callback);

  // The window's handle; null before Create succeeds and after WM_DESTROY.
  HWND hwnd() const { return window_; }

  // The window procedure of the class (named by the class registration; not for callers).
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  MessageCallback message_callback_;
  HWND window_ = nullptr;
};

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
