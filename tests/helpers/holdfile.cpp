// holdfile PATH [--share read|none|readwrite] [--write]: opens PATH for
// reading (and writing, with --write) with that share mode (read by default),
// prints "held" and keeps the handle until a line arrives on stdin or stdin
// closes. Lets a test hold a product executable open the way a running
// product would; a failed open exits 1 with the error code on stderr, which
// lets a test try the updaters' own read-write open.
#include <windows.h>

#include <string>

namespace {

void Write(DWORD which, const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const char* usage = "usage: holdfile PATH [--share read|none|readwrite] [--write]\n";
  if (argc < 2) {
    Write(STD_ERROR_HANDLE, usage);
    return 1;
  }
  DWORD share = FILE_SHARE_READ;
  DWORD access = GENERIC_READ;
  for (int i = 2; i < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"--write") {
      access |= GENERIC_WRITE;
    } else if (a == L"--share" && i + 1 < argc) {
      std::wstring mode = argv[++i];
      if (mode == L"none") share = 0;
      else if (mode == L"readwrite") share = FILE_SHARE_READ | FILE_SHARE_WRITE;
      else if (mode == L"read") share = FILE_SHARE_READ;
      else {
        Write(STD_ERROR_HANDLE, usage);
        return 1;
      }
    } else {
      Write(STD_ERROR_HANDLE, usage);
      return 1;
    }
  }
  HANDLE h = CreateFileW(argv[1], access, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Write(STD_ERROR_HANDLE, "holdfile: cannot open, error " + std::to_string(GetLastError()) + "\n");
    return 1;
  }
  Write(STD_OUTPUT_HANDLE, "held\n");
  char c = 0;
  DWORD n = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1 && c != '\n') {
  }
  CloseHandle(h);
  return 0;
}
