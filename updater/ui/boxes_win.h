// The program's two boxes, both captioned with the application title.
#pragma once
#include <windows.h>

#include "text.h"

// ShowMessage: one OK button, no icon, owned by the active window of the
// program or else by `fallbackOwner`.
void ShowMessageBox(HWND fallbackOwner, const Text& text);

// The default error box: the message closed by a "." where it needs one,
// error icon, OK button.
void ShowErrorBox(HWND owner, TextView message);
