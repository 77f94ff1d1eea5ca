/*
 * Derives the message-box title from the executable's file name.
 */
#include "app_title.h"

#include "wide.h"

Text TitleFromModulePath(TextView path) {
  size_t slash = path.find_last_of(u"\\/");
  std::wstring name = W(slash == TextView::npos ? path : path.substr(slash + 1));
  size_t dot = name.find(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  // Only characters after the first are lowered, and only up to the first dot. For example,
  // "C:\a\XYZ.v2.exe" gives "Xyz".
  if (name.size() > 1) CharLowerBuffW(name.data() + 1, static_cast<DWORD>(name.size() - 1));
  return T(name);
}

Text ApplicationTitle() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return TitleFromModulePath(T(path));
}
