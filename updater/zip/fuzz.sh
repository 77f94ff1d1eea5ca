#!/usr/bin/env bash
# Fuzzes the archiver: builds the libFuzzer target with clang (ASan + UBSan)
# in build/fuzz-zip, replays the committed seed corpus, then fuzzes for the
# given number of seconds (default 60). Inputs that crash land in
# build/fuzz-zip/crashes/; copy one into updater/zip/fuzz_corpus/ once it is
# fixed, and the zip_fuzz_corpus test replays it from then on.
# Usage: updater/zip/fuzz.sh [SECONDS]   (FUZZ_JOBS=N runs N fuzzing processes)
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzz-zip
seeds=$root/updater/zip/fuzz_corpus
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DUPDATER_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null
cmake --build "$build" --target zip_fuzzer zip_replay

"$build/updater/zip/zip_replay" "$seeds"

mkdir -p "$build/corpus" "$build/crashes"
jobs=${FUZZ_JOBS:-1}
extra=()
if [ "$jobs" -gt 1 ]; then extra=(-fork="$jobs" -ignore_crashes=1); fi
# libFuzzer reports every new or smaller input and a pulse now and then,
# thousands of lines a minute, and ends with a dictionary it recommends.
# Drop those; keep its start, its summary (runs, corpus, new units) and all
# of any finding. The fuzzer's exit code stays the script's (pipefail).
quiet() {
  sed -u -E -e '/^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)[[:space:]]/d' -e '/^[[:space:]]+NEW_FUNC/d' \
    -e '/^#+ Recommended dictionary/,/^#+ End of recommended dictionary/d'
}
"$build/updater/zip/zip_fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=1048576 \
  -rss_limit_mb=1024 -malloc_limit_mb=64 \
  -artifact_prefix="$build/crashes/" -print_final_stats=1 "${extra[@]}" \
  "$build/corpus" "$seeds" 2>&1 | quiet
