// The files and shell side of the road on Windows. The window side
// (message box, stay-on-top, retry form) is left to the forms, which derive
// from this class.
#pragma once
#include "road.h"

class WinFiles : public Desktop {
 public:
  Text CurrentDirectory() override;
  void SaveStopFile(const Text& bareName) override;
  void Sleep(uint32_t ms) override;
  bool FileExists(const Text& path) override;
  uint32_t LockTest(const Text& path) override;
  int32_t FileAgeDos(const Text& path) override;
  void SetFileDate(const Text& path, int32_t age) override;
  void ShellOpen(const Text& verb, const Text& file, const Text& params, const Text& dir,
                    int showCommand) override;
};

// The class library's set-file-date: the last-write time from a file age
// (local DOS date and time), opened for writing and shared with nobody.
// Returns 0 or the Windows error code.
uint32_t FileSetDate(const Text& path, int32_t age);
