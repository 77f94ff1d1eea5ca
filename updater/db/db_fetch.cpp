// db_fetch <server> <statement> <column> <file>: saves one blob column of the
// statement's first row to the file through the data-access layer, then
// prints the time taken and the process's peak working set. The password
// comes from the environment (DB_PASSWORD), never from the command line.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "uni_win.h"
#include "wide.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc != 5) {
    std::fprintf(stderr, "usage: db_fetch <server> <statement> <column> <file>  (password in DB_PASSWORD)\n");
    return 2;
  }
  const wchar_t* password = _wgetenv(L"DB_PASSWORD");
  if (!password) {
    std::fprintf(stderr, "DB_PASSWORD is not set\n");
    return 2;
  }
  try {
    auto start = std::chrono::steady_clock::now();
    UniConnection connection;
    connection.SetServer(T(argv[1]));
    connection.SetPassword(T(password));
    UniQuery query(connection);
    query.SetSQL(T(argv[2]));
    query.Open();
    query.FieldByName(T(argv[3])).AsBlobField().SaveToFile(T(argv[4]));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    std::printf("seconds=%.3f peak_working_set=%llu\n", seconds,
                static_cast<unsigned long long>(counters.PeakWorkingSetSize));
    return 0;
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
