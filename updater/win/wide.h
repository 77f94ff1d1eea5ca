// The Win32 boundary: UTF-16 text between the core's Text and the wide API.
#pragma once
#include <windows.h>

#include <string>

#include "text.h"

inline std::wstring W(TextView t) { return std::wstring(t.begin(), t.end()); }
inline Text T(std::wstring_view w) { return Text(w.begin(), w.end()); }

// The system's text for an error code, as FormatMessageW gives it, without
// the trailing line break.
Text SysErrorMessage(DWORD code);

// The path with the \\?\ prefix when it is long enough to need it, so that a
// current directory over MAX_PATH still works.
std::wstring LongPath(TextView path);
