// The file-age routines, which ask Windows for a file's last-write time.
#pragma once
#include <windows.h>

#include <cstdint>

#include "text.h"

// The file's last-write time as a file age (DOS date high, DOS time low, local
// time); -1 when it cannot be read or the name is a directory.
int32_t FileAgeDos(const Text& fileName);

// The directory entry's data through FindFirstFileW; the record is left as it
// was when nothing is found.
bool FindFileData(const Text& fileName, WIN32_FILE_ATTRIBUTE_DATA& data);
