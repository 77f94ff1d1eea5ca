#include "wide.h"

Text SysErrorMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  Text text;
  if (n && buffer) {
    text = T(std::wstring_view(buffer, n));
    // Removes the trailing CR, LF and spaces that system messages end with.
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
      text.pop_back();
  }
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = u"System Error.  Code: " + FromUtf8(std::to_string(code));
  return text;
}

std::wstring LongPath(TextView path) {
  std::wstring w = W(path);
  // The limit is MAX_PATH - 12 = 248, so a 250-character path gets the prefix. A path that already
  // has it is returned unchanged.
  if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
  // A UNC path \\server\share becomes \\?\UNC\server\share.
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}
