// fakeproduct: stands in for a product executable that an updater installs
// and starts. It appends one JSON line to the file named by FAKEPRODUCT_LOG
// (inherited from the updater through the shell) saying where it runs from,
// how it was started and with which show command, and ends at once.
//
// With a file "<its own path>.stay" beside it, it keeps running with its own
// executable open for reading only (no write sharing) until it is killed, so
// that a test can make a product "in use". A safety limit ends it after ten
// minutes in case a test forgets it.
//
// A GUI program without windows, as a product is: a console program started
// from a GUI program would get a console of its own.
#include <windows.h>

#include <string>

#include "json_out.h"

namespace {

std::wstring ModulePath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

std::wstring CurrentDir() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  buf.resize(n);
  return buf;
}

std::wstring Env(const wchar_t* name) {
  std::wstring buf(32768, L'\0');
  DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n < buf.size() ? n : 0);
  return buf;
}

void AppendLine(const std::wstring& log, const std::string& line) {
  HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::string text = line + "\n";
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);  // one write: lines stay whole
  CloseHandle(h);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::wstring self = ModulePath();
  const bool stay = GetFileAttributesW((self + L".stay").c_str()) != INVALID_FILE_ATTRIBUTES;
  HANDLE own = INVALID_HANDLE_VALUE;
  if (stay) {
    // Held before the line is written, so that a test that has seen the line
    // knows the executable is in use.
    own = CreateFileW(self.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  JList line = JObject();
  line.Str("module", self)
      .Str("cwd", CurrentDir())
      .Str("cmdline", GetCommandLineW())
      .Num("flags", si.dwFlags)
      .Num("pid", GetCurrentProcessId())
      .Bool("stay", stay);
  if (si.dwFlags & STARTF_USESHOWWINDOW) line.Num("show", si.wShowWindow);
  else line.Raw("show", "null");
  const std::wstring log = Env(L"FAKEPRODUCT_LOG");
  if (!log.empty()) AppendLine(log, line.Done());

  if (stay) {
    Sleep(10 * 60 * 1000);
    if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  }
  return 0;
}
