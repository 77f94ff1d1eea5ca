// Helpers of the window tests: run the thread's messages for a while, act
// from inside the modal loops (message boxes, the retry form) on a thread
// timer, and read a message box the way another program would.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "doctest.h"
#include "wide.h"

// Wide texts in failure reports, as UTF-8.
namespace doctest {
template <>
struct StringMaker<std::wstring> {
  static String convert(const std::wstring& s) { return ToUtf8(T(s)).c_str(); }
};
}  // namespace doctest

// Dispatches this thread's messages until `done()` holds or `ms`
// milliseconds pass; returns whether it held. `done` is asked only when no
// message is waiting, so never in the middle of a handler (a road and the
// boxes it shows have finished) and never before a message already due (a
// timer that should have been killed) has run.
inline bool PumpUntil(const std::function<bool()>& done, DWORD ms = 10000) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    } else if (done()) {
      return true;
    } else {
      Sleep(1);
    }
    if (GetTickCount() - start >= ms) return done();
  }
}

// A child window's bounds in its parent's client pixels.
inline RECT ClientRectOf(HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
  return r;
}

inline bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Runs `action` every `ms` milliseconds on this thread (also inside modal
// loops) until destroyed.
class Ticker {
 public:
  Ticker(UINT ms, std::function<void()> action) {
    Action() = std::move(action);
    id_ = SetTimer(nullptr, 0, ms, &Ticker::Tick);
  }
  ~Ticker() {
    KillTimer(nullptr, id_);
    Action() = nullptr;
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  static std::function<void()>& Action() {
    static std::function<void()> action;
    return action;
  }
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
    if (Action()) Action()();
  }
  UINT_PTR id_;
};

// A message box of this thread, as another program reads it.
struct SeenBox {
  std::wstring caption, text;
  bool hasIcon = false;
  std::vector<std::wstring> buttons;
};

inline HWND FindThreadBox() {
  HWND found = nullptr;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM out) -> BOOL {
        wchar_t cls[32];
        GetClassNameW(hwnd, cls, 32);
        if (std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd)) {
          *reinterpret_cast<HWND*>(out) = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

inline SeenBox ReadBox(HWND box) {
  SeenBox seen;
  wchar_t buf[1024];
  GetWindowTextW(box, buf, 1024);
  seen.caption = buf;
  GetDlgItemTextW(box, 0xFFFF, buf, 1024);
  seen.text = buf;
  for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    wchar_t cls[32];
    GetClassNameW(c, cls, 32);
    LONG style = GetWindowLongW(c, GWL_STYLE);
    if (_wcsicmp(cls, L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON &&
        SendMessageW(c, STM_GETICON, 0, 0))
      seen.hasIcon = true;
    if (_wcsicmp(cls, L"Button") == 0 && IsWindowVisible(c)) {
      GetWindowTextW(c, buf, 1024);
      seen.buttons.push_back(buf);
    }
  }
  return seen;
}

// Reads and closes (OK) every message box that opens while it lives.
class BoxCloser {
 public:
  BoxCloser()
      : ticker_(20, [this] {
          if (HWND box = FindThreadBox()) {
            seen.push_back(ReadBox(box));
            PostMessageW(box, WM_COMMAND, IDOK, 0);
          }
        }) {}
  std::vector<SeenBox> seen;

 private:
  Ticker ticker_;
};
