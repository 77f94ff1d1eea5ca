/*
 * Implements the desktop's file and shell calls with Win32. Paths go through LongPath before any
 * system call. Failures are reported in three ways: as raised errors when creating or closing, as
 * returned error codes from the lock and date tests, and as false from FileExists.
 */
#include "desktop_win.h"

#include "wide.h"  // windows.h first

#include <shellapi.h>

#include "errors.h"
#include "unit1_helpers_win.h"
#include "win_file.h"


Text WinFiles::CurrentDirectory() {
  // Asked for its length first, so a directory longer than MAX_PATH is taken whole.
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return T(dir);
}

void WinFiles::SaveStopFile(const Text& bareName) {
  const Text path = ExpandFileName(bareName);
  // Sharing 0 and CREATE_ALWAYS open the file exclusively and truncate any existing content.
  FileHandle file(CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) RaiseCreateError(path, GetLastError());
  // The memo's one line in the ANSI code page, CR LF after it, no byte-order mark.
  static const char kContent[] = "Memo1\r\n";
  // Subtracting one leaves out the array's closing null, so exactly 7 bytes are written.
  WriteAll(file.get(), kContent, sizeof kContent - 1);
}

void WinFiles::Sleep(uint32_t ms) { ::Sleep(ms); }

bool WinFiles::FileExists(const Text& path) {
  std::wstring w = LongPath(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  DWORD error = GetLastError();
  // A file held by another process can fail GetFileAttributesW with a sharing violation.
  // FindFirstFileW reads its attributes from the directory instead.
  if (error != ERROR_SHARING_VIOLATION) return false;
  WIN32_FIND_DATAW find;
  HANDLE h = FindFirstFileW(w.c_str(), &find);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return !(find.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

uint32_t WinFiles::LockTest(const Text& path) {
  FileHandle file(CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    // A failure with no error code still returns nonzero, because 0 is kept to mean "not locked".
    return error != 0 ? error : ERROR_ACCESS_DENIED;
  }
  if (!file.Close()) throw EInOutError(SysErrorMessage(GetLastError()));
  return 0;
}

int32_t WinFiles::FileAgeDos(const Text& path) { return ::FileAgeDos(T(LongPath(path))); }

uint32_t FileSetDate(const Text& path, int32_t age) {
  FileHandle file(CreateFileW(LongPath(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return GetLastError();
  FILETIME local, utc;
  // age packs the DOS date in its high 16 bits and the time in its low 16. The time is taken as
  // local time, converted to UTC, and set as the last-write time only.
  uint32_t v = static_cast<uint32_t>(age);
  if (!DosDateTimeToFileTime(static_cast<WORD>(v >> 16), static_cast<WORD>(v & 0xFFFF), &local) ||
      !LocalFileTimeToFileTime(&local, &utc) || !SetFileTime(file.get(), nullptr, nullptr, &utc))
    return GetLastError();
  return 0;
}

// FileSetDate's error code is discarded here, so a failed date change raises nothing.
void WinFiles::SetFileDate(const Text& path, int32_t age) { FileSetDate(path, age); }

void WinFiles::ShellOpen(const Text& verb, const Text& file, const Text& params, const Text& dir,
                            int showCommand) {
  // Parameters and directory go as empty strings, not null pointers.
  ShellExecuteW(nullptr, W(verb).c_str(), W(file).c_str(), W(params).c_str(), W(dir).c_str(),
                showCommand);
}
