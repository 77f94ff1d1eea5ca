/*
 * Shows the program's plain and error boxes, both captioned with the application title.
 */
#include "boxes_win.h"

#include "app_title.h"
#include "errors.h"
#include "wide.h"

void ShowMessageBox(HWND fallbackOwner, const Text& text) {
  // An active window, if there is one, owns the box; `fallbackOwner` is used only when there is
  // none.
  HWND owner = GetActiveWindow();
  MessageBoxW(owner ? owner : fallbackOwner, W(text).c_str(), W(ApplicationTitle()).c_str(), MB_OK);
}

void ShowErrorBox(HWND owner, TextView message) {
  MessageBoxW(owner, W(ErrorBoxText(message)).c_str(), W(ApplicationTitle()).c_str(), MB_OK | MB_ICONERROR);
}
