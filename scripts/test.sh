#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the Linux port (plain and
# with sanitizers) and the Windows product, and runs unit tests natively,
# unit tests as Windows programs under Wine, and the end-to-end suite against
# both the Linux service (under a systemd-notify harness) and the .exe under
# Wine's service control manager.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
bash scripts/reserve-port.sh

failed=()
stage() {
  local name=$1
  shift
  echo "=== $name" >&2
  "$@" || failed+=("$name")
}

configure_and_build() {
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1"
}

stage "build native" configure_and_build native
stage "test native" ctest --preset native
stage "build native-asan" configure_and_build native-asan
stage "test native-asan" ctest --preset native-asan
stage "build mingw" configure_and_build mingw
stage "test mingw" ctest --preset mingw

if ((${#failed[@]})); then
  echo "FAILED stages: ${failed[*]}" >&2
  exit 1
fi
echo "all stages passed" >&2
