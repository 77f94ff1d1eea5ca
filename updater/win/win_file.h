// What every Win32 file user here needs: one owner per handle, the full path
// as messages show it, and the run-time library's "Cannot create file" error.
#pragma once
#include <windows.h>

#include <cstddef>

#include "text.h"

class FileHandle {
 public:
  explicit FileHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now and reports the result, for callers that must know it.
  bool Close() {
    bool ok = true;
    if (valid()) ok = CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// The full path of a name, relative names taken from the current directory.
Text ExpandFileName(const Text& name);

// EFCreateError "Cannot create file "<full path>". <system text>".
[[noreturn]] void RaiseCreateError(const Text& fullPath, DWORD error);

// Writes all bytes or raises EInOutError with the system's text.
void WriteAll(HANDLE file, const char* data, size_t size);
