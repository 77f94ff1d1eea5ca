// What the two forms share in place of a class library: density scaling,
// owned GDI handles, the window class with the main icon, centring, and the
// error raised when the system refuses a window or a timer.
#pragma once
#include <windows.h>

#include <memory>
#include <type_traits>

#include "errors.h"
#include "text.h"

// The forms are laid out at 96 pixels per inch; at another density every
// position, size and font height is scaled by dpi / 96, as the form resources'
// PixelsPerInch 96 asks. The manifest declares no DPI awareness, so on a
// scaled desktop Windows reports 96 and stretches the window itself.
int ScreenDpi();
inline int Scale(int designValue, int dpi) { return MulDiv(designValue, dpi, 96); }

struct GdiObjectDeleter {
  void operator()(void* handle) const { if (handle) DeleteObject(static_cast<HGDIOBJ>(handle)); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;
using BitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

// Tahoma at a stored font height (negative: character height in pixels at
// 96 dpi, without internal leading), DEFAULT_CHARSET.
FontHandle MakeTahoma(int designHeight, bool bold, int dpi);

// Registers a form's window class once: button-face background, arrow cursor
// and the program's "MAINICON" (none where the module carries no icon).
void RegisterFormClass(const wchar_t* className, WNDPROC proc);

// The position that centres an extent of `size` on `span` pixels starting at
// `origin`, raised to `lowest` when it would lie before it.
inline int CentredOn(int origin, int span, int size, int lowest) {
  int pos = origin + (span - size) / 2;
  return pos < lowest ? lowest : pos;
}

// The error for a window or timer the system would not give, with its text.
Exception LastOSError();

// The window procedure of a form class. The form passes itself as the
// creation parameter; from WM_NCCREATE to WM_NCDESTROY its window's messages
// go to Form::OnMessage, and its hwnd_ holds the window while it exists.
template <class Form>
LRESULT CALLBACK FormWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Form* form;
  if (msg == WM_NCCREATE) {
    form = static_cast<Form*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    form->hwnd_ = hwnd;
  } else {
    form = reinterpret_cast<Form*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!form) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    form->hwnd_ = nullptr;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  return form->OnMessage(msg, wParam, lParam);
}
