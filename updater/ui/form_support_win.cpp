/*
 * Density lookup, Tahoma font creation, one-time window-class registration and the error built
 * from GetLastError. The forms call these while they are being built.
 */
#include "form_support_win.h"

#include <string>

#include "wide.h"

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  // If there is no screen device context or no usable density, 96 is used, so Scale leaves design
  // values unchanged.
  return dpi > 0 ? dpi : 96;
}

FontHandle MakeTahoma(int designHeight, bool bold, int dpi) {
  LOGFONTW lf{};
  lf.lfHeight = Scale(designHeight, dpi);
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
  lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  lf.lfQuality = DEFAULT_QUALITY;
  lf.lfPitchAndFamily = DEFAULT_PITCH;
  wcscpy(lf.lfFaceName, L"Tahoma");
  return FontHandle(CreateFontIndirectW(&lf));
}

void RegisterFormClass(const wchar_t* className, WNDPROC proc) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  // An already registered class returns early, so building a second form of the same class does
  // not fail.
  if (GetClassInfoExW(instance, className, &wc)) return;
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, L"MAINICON");
  wc.hIconSm = static_cast<HICON>(LoadImageW(instance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                             GetSystemMetrics(SM_CYSMICON), 0));
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Windows expects a system colour index plus one here, in place of a brush handle.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = className;
  if (!RegisterClassExW(&wc)) throw LastOSError();
}

Exception LastOSError() {
  DWORD code = GetLastError();
  return Exception(u"System Error.  Code: " + FromUtf8(std::to_string(code)) + u".\r\n" + SysErrorMessage(code));
}
