#include "unit1_helpers_win.h"

#include <cstring>

#include "wide.h"

bool FindFileData(const Text& fileName, WIN32_FILE_ATTRIBUTE_DATA& data) {
  WIN32_FIND_DATAW find;
  HANDLE h = FindFirstFileW(W(fileName).c_str(), &find);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  // The first 36 bytes of the find data are the attribute data's layout.
  static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);
  std::memcpy(&data, &find, sizeof data);
  return true;
}

int32_t FileAgeDos(const Text& fileName) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(W(fileName).c_str(), GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    // A file held open without sharing still has a directory entry to read.
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) return -1;
    if (!FindFileData(fileName, data)) return -1;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -1;
  FILETIME local = {};  // cleared, so a failed conversion cannot leave garbage
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local)) return -1;
  WORD date, time;
  if (!FileTimeToDosDateTime(&local, &date, &time)) return -1;
  return static_cast<int32_t>((static_cast<uint32_t>(date) << 16) | time);
}
