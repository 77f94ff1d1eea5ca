/*
 * Expands names to full paths for messages, raises EFCreateError with the path and the system's
 * text, and writes a buffer completely or raises an error.
 */
#include "win_file.h"

#include <algorithm>

#include "errors.h"
#include "wide.h"

Text ExpandFileName(const Text& name) {
  std::wstring w = W(name);
  // With an empty buffer the call returns the length including the terminator. A successful second
  // call returns the length without it. A result as large as the buffer means the path grew
  // between the two calls, and the name is then returned unchanged.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return name;
  full.resize(n);
  return T(full);
}

void RaiseCreateError(const Text& fullPath, DWORD error) {
  throw EFCreateError(u"Cannot create file \"" + fullPath + u"\". " + SysErrorMessage(error));
}

void WriteAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    // Each chunk is at most 1 GiB, so it always fits a DWORD.
    DWORD part = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data, part, &written, nullptr)) throw EInOutError(SysErrorMessage(GetLastError()));
    // Without this check, a write that makes no progress would loop forever.
    if (written == 0) throw EInOutError(SysErrorMessage(ERROR_WRITE_FAULT));
    data += written;
    size -= written;
  }
}
