// boxdemo: a tiny stand-in for an updater, to prove the end-to-end harness
// without the real programs. Shows a frameless window captioned "Form1", then
// a message box with the given text (with the error icon when asked), and ends
// with exit code 0 once the box is closed.
//
//   boxdemo [--error] TEXT
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE inst, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool error = argc > 1 && std::wstring(argv[1]) == L"--error";
  std::wstring text = argc > (error ? 2 : 1) ? argv[error ? 2 : 1] : L"boxdemo";

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = inst;
  wc.lpszClassName = L"BoxDemoForm";
  RegisterClassW(&wc);
  HWND form = CreateWindowExW(0, wc.lpszClassName, L"Form1", WS_POPUP | WS_VISIBLE, 100, 100, 300, 120,
                              nullptr, nullptr, inst, nullptr);
  MessageBoxW(form, text.c_str(), L"Boxdemo", MB_OK | (error ? MB_ICONERROR : 0));
  DestroyWindow(form);
  return 0;
}
