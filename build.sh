#!/usr/bin/env bash
# The project's one entry point.
#   ./build.sh demo    install what is missing, build, and run the demo update
#   ./build.sh test    install what is missing, build both builds, run every test
#   ./build.sh setup | build    the first steps alone
# Works on a fresh Debian 12 machine as root with only the package registry.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
cd "$root"

packages=(
  cmake ninja-build g++ zlib1g-dev doctest-dev            # host build
  g++-mingw-w64-x86-64 libz-mingw-w64-dev                 # Windows build
  wine wine64 xvfb imagemagick                            # running the programs
  unixodbc tdsodbc freetds-bin                            # the database chain and its native peer
  python3 python3-pytest unzip zip                        # tests and figures
  clang libclang-rt-14-dev                                # fuzzing
  procps passwd util-linux x11-utils
)

log() { printf '== %s\n' "$*"; }

setup() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
  fi
  # Wine's odbc32 forwards to unixODBC; FreeTDS answers to the name that the
  # updaters ask for.
  if ! grep -q '^\[SQL Server\]' /etc/odbcinst.ini 2>/dev/null; then
    log "registering FreeTDS as ODBC driver \"SQL Server\""
    printf '\n[SQL Server]\nDescription=FreeTDS\nDriver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\nUsageCount=1\n' \
      >> /etc/odbcinst.ini
  fi
  # An unprivileged user for the cases that need a read-only file to stay
  # read-only (as root, Wine opens it for writing).
  if [ "$(id -u)" = 0 ] && ! id updtest >/dev/null 2>&1; then
    useradd -m updtest
  fi
}

build() {
  log "building (host)"
  cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/host
  log "building (windows)"
  cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build build/windows
}

# A deployment setting as the Windows build was configured (else its default).
deploy_setting() {
  local value
  value=$(sed -n "s/^$1:[A-Z]*=//p" build/windows/CMakeCache.txt 2>/dev/null)
  echo "${value:-$2}"
}

# The programs' server port is compiled in: two runs with one port on this
# machine would reach each other's stand-in server. One run per port: a lock
# for this run's life, held by a helper of its own (so that no program started
# here inherits it), and nothing else listening there.
claim_port() {
  local address port lock state
  address=$(deploy_setting UPDATER_SERVER_ADDRESS 127.0.0.1)
  port=$(deploy_setting UPDATER_SERVER_PORT 14330)
  lock=/tmp/updaters-port-$port.lock
  exec {state_fd}< <(flock -n "$lock" sh -c 'echo held; exec tail --pid="$1" -f /dev/null >/dev/null 2>&1' sh $$ \
    || echo taken)
  read -r state <&"$state_fd"
  if [ "$state" != held ]; then
    echo "port $port: another ./build.sh test or demo of a build with this port runs on this machine" \
      "(it holds $lock); wait for it, or configure this build with another UPDATER_SERVER_PORT" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then
    echo "port $port on $address is taken by another program; the programs of this build talk to that port:" \
      "stop it, or configure this build with another UPDATER_SERVER_PORT" >&2
    exit 1
  fi
}

# An X display for the windows: the user's own when there is one, else Xvfb.
xvfb_pid=
ensure_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return; fi
  # Xvfb picks a free display number itself and says which on a pipe, so a
  # run never races another X server for a number.
  local answer n=
  answer=$(mktemp -u) && mkfifo -m 600 "$answer"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$answer" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 30 n <"$answer" || true
  rm -f "$answer"
  if ! [[ "$n" =~ ^[0-9]+$ ]]; then
    echo "no X display could be started (Xvfb)" >&2
    exit 1
  fi
  export DISPLAY=:$n
}

cleanup() {
  WINEPREFIX="$root/build/wine-prefix" wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}

# The project's Wine prefix, with its server and Wine's own services kept
# running. The services outlive the program that started them and keep its
# output handles, so they are started here with nothing to inherit: else a
# test runner reading a pipe would wait for them for ever.
prepare_wine() {
  export WINEPREFIX="$root/build/wine-prefix" WINEDEBUG=-all
  [ -f "$WINEPREFIX/system.reg" ] || log "preparing the Wine prefix"
  tools/wine-run cmd /c exit </dev/null >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
}

run_tests() {
  trap cleanup EXIT
  # Here a missing display, helper, program or privilege fails its test
  # instead of skipping it, and so does a build without tests.
  export UPDATER_REQUIRE_ALL=1
  ensure_display
  prepare_wine

  log "host tests"
  (cd build/host && ctest --output-on-failure --no-tests=error)

  log "host tests with AddressSanitizer and UBSan"
  cmake -S . -B build/host-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON >/dev/null
  cmake --build build/host-asan
  (cd build/host-asan && ctest --output-on-failure --no-tests=error)

  log "Windows tests under Wine"
  (cd build/windows && ctest --output-on-failure --no-tests=error)

  log "ZIP reader: corpus replay and a short fuzz run"
  bash updater/zip/fuzz.sh "${FUZZ_SECONDS:-60}"

  # One run per suite: each folder has a conftest of its own, and two of them
  # in one run would shadow each other.
  local suite
  for suite in resources server db e2e; do
    log "pytest: tests/$suite"
    /usr/bin/python3 -m pytest -q -p no:cacheprovider "tests/$suite"
  done
}

case "${1:-}" in
  setup) setup ;;
  build) setup; build ;;
  test) claim_port; setup; build; run_tests ;;
  demo) claim_port; setup; build; trap cleanup EXIT; ensure_display; prepare_wine
    /usr/bin/python3 tools/demo.py "${@:2}" ;;
  *) echo "usage: $0 demo|test|setup|build" >&2; exit 2 ;;
esac
