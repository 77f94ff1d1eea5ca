#!/usr/bin/env bash
# Figures for the data-access layer: a 256 MB blob saved through it under Wine
# against FreeTDS's own client, and the program's peak working set.
#   bench/db_bench.sh [--size-mb N] [--rounds N]
# UPDATER_WINDOWS_BUILD names the Windows build folder (default build/windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${UPDATER_WINDOWS_BUILD:-$root/build/windows}
fetch=$build/updater/db/db_fetch.exe
[ -f "$fetch" ] || { echo "missing $fetch: build the Windows tree first" >&2; exit 1; }

# A prefix of its own, its wineserver kept alive for the runs, so that every
# round pays the same small start-up and other users of Wine are left alone.
export WINEPREFIX=${WINEPREFIX:-$root/build/wine-prefix-dbbench}
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true  # already running for this prefix: use it
trap 'wineserver -k 2>/dev/null || true' EXIT
# Boot the prefix here: the services it starts live as long as the server and
# would otherwise hold on to the output pipes of the first program run.
"$root/tools/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || true

/usr/bin/python3 "$root/bench/db_bench.py" --fetch "$fetch" "$@"
