// A fresh folder under the temp directory for one test, removed with its files.
#pragma once
#include <windows.h>

#include <string>

#include "wide.h"

// Each instance owns one uniquely named folder, and its destructor deletes the folder with
// everything in it.
class TestDir {
 public:
  TestDir() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // The process id plus a counter shared by all instances keeps folder names distinct between
    // tests and between concurrent runs.
    static int counter = 0;
    path_ = std::wstring(base) + L"updtest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter) + L"\\";
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TestDir() { Remove(path_); }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  // path_ ends in a backslash, so a name only needs appending: dir / u"a.exe" gives
  // "...updtest-<pid>-<n>\a.exe".
  Text operator/(const char16_t* name) const { return T(path_) + name; }
  Text path() const { return T(path_); }

  static void Write(const Text& file, const std::string& bytes) {
    HANDLE h = CreateFileW(W(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
  }
  static std::string Read(const Text& file) {
    HANDLE h = CreateFileW(W(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // Gives a string that a failed CHECK shows, instead of raising an error.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    // A single read of at most 64 KiB, so any larger file comes back cut short.
    std::string out(1 << 16, '\0');
    DWORD n = 0;
    ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
    CloseHandle(h);
    out.resize(n);
    return out;
  }

 private:
  // dir must end in a backslash. Attributes are reset so that read-only files can be deleted, and
  // subfolders are emptied before RemoveDirectoryW, which fails on a folder that still has
  // contents.
  static void Remove(const std::wstring& dir) {
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW((dir + L"*").c_str(), &f);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = f.cFileName;
        // Skipping these entries keeps the recursion from going into the folder itself or its
        // parent.
        if (name == L"." || name == L"..") continue;
        std::wstring full = dir + name;
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Remove(full + L"\\");
        else DeleteFileW(full.c_str());
      } while (FindNextFileW(h, &f));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring path_;
};
