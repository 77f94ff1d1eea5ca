#!/usr/bin/env bash
# Figures of the archiver (not a test): extraction of a ~200 MB product by
# ZipForge1, host build and Windows build under Wine, against Info-ZIP's
# unzip on the same archive; medians of several runs and peak memory above a
# baseline run. Release builds in build/bench-host and build/bench-windows;
# the archive is generated once in build/bench-zip.
# Usage: bench/zip_bench.sh [RUNS]   (default 5; BENCH_NO_WINE=1 skips Wine)
set -euo pipefail
runs=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake -S . -B build/bench-host -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench-host --target zipforge_extract >/dev/null
args=(build/bench-zip build/bench-host/updater/zip/zipforge_extract)

if [ -z "${BENCH_NO_WINE:-}" ]; then
  cmake -S . -B build/bench-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build build/bench-windows --target zipforge_extract >/dev/null
  # A prefix of its own, whose server stays up for 60 s after the last
  # program: every run then starts as a program started from a running
  # Windows session does, without booting a server.
  # The server is made persistent before any program starts it, and Wine's
  # services are started with nothing to inherit: else each run pays for a
  # fresh server and its services.
  export WINEPREFIX=$root/build/bench-wine-prefix WINEDEBUG=-all
  tools/wine-run cmd /c exit </dev/null >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
  args+=(build/bench-windows/updater/zip/zipforge_extract.exe tools/wine-run)
fi
exec /usr/bin/python3 bench/zip_bench.py "${args[@]}" "$runs"
