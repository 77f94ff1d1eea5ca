#!/usr/bin/env bash
# Runs CI as it runs for a submission, several times in a row: each run in a
# fresh clone of HEAD inside a new `mktemp -d` folder (mode 0700, as root's
# home folder is), with CI=true and no standard input. With --busy N the
# runs from --busy-from on share the machine with N niced busy loops.
#   bench/ci_runs.sh [--runs 10] [--busy 8] [--busy-from 8]
# Prints one line per run (time, result) and the log's folder of a red run.
set -uo pipefail
runs=10 busy=0 busy_from=1
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --busy-from) busy_from=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--busy N] [--busy-from K]" >&2; exit 2 ;;
  esac
done
repo=$(cd "$(dirname "$0")/.." && pwd)
loops=()
stop_loops() { [ ${#loops[@]} -gt 0 ] && kill "${loops[@]}" 2>/dev/null; loops=(); }
trap stop_loops EXIT

green=0
for i in $(seq "$runs"); do
  if [ "$busy" -gt 0 ] && [ "$i" -ge "$busy_from" ] && [ ${#loops[@]} -eq 0 ]; then
    for _ in $(seq "$busy"); do nice -n 19 sh -c 'while :; do :; done' & loops+=($!); done
  fi
  dir=$(mktemp -d)
  git clone -q "$repo" "$dir/p"
  start=$(date +%s)
  (cd "$dir/p" && CI=true bash .ci/run </dev/null >"$dir/ci.log" 2>&1)
  rc=$?
  took=$(( $(date +%s) - start ))
  load=quiet; [ ${#loops[@]} -gt 0 ] && load="busy($busy)"
  if [ $rc -eq 0 ]; then
    green=$((green + 1))
    printf 'run %d: green in %d min %02d s (%s)\n' "$i" $((took / 60)) $((took % 60)) "$load"
    rm -rf "$dir"
  else
    printf 'run %d: RED (exit %d) after %d min %02d s (%s), log %s/ci.log\n' \
      "$i" "$rc" $((took / 60)) $((took % 60)) "$load" "$dir"
  fi
done
stop_loops
echo "ci runs: $green passed, $((runs - green)) failed"
[ "$green" -eq "$runs" ]
