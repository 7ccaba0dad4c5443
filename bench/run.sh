#!/usr/bin/env bash
# Benchmarks of QARNHelperService against reference programs, each figure
# beside its reference in the same run. See bench/README.md.
#
#   bench/run.sh [--quick] [--rounds N] [--no-build] [http] [capture] [cycles] [wine]
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
args=()
sections=()
for a in "$@"; do
  case $a in
    --no-build) build=0 ;;
    -h | --help)
      sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'; echo '  --no-build: use the binaries as they are'
      exec /usr/bin/python3 bench/bench.py --help
      ;;
    http | capture | cycles | wine) sections+=("$a") args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done
want() { ((${#sections[@]} == 0)) || [[ " ${sections[*]} " == *" $1 "* ]]; }
want_wine=0
want wine && want_wine=1
want_native=0
{ want http || want capture || want cycles; } && want_native=1

missing=()
for tool in wrk h2load nginx gcc ss curl; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
((want_wine)) && for tool in wine wineserver x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "bench: missing tools: ${missing[*]} (Debian: wrk nghttp2-client nginx-light gcc iproute2 curl," \
    "wine g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi

bash scripts/reserve-port.sh

if ((build)); then
  if ((want_native)); then
    cmake --preset native >/dev/null
    cmake --build --preset native --target QARNHelperService qarn_child
  fi
  if ((want_wine)); then
    bash scripts/setup.sh >/dev/null
    cmake --preset mingw >/dev/null
    cmake --build --preset mingw --target QARNHelperService qarn_child
  fi
fi

# The reference programs, kept out of the product's build on purpose.
out=build/bench
mkdir -p "$out"
for p in capture_ref cycles_ref http_cycles; do
  if [[ ! $out/$p -nt bench/programs/$p.c ]]; then
    gcc -O2 -Wall -Wextra -Werror -o "$out/$p" "bench/programs/$p.c"
  fi
done
if ((want_wine)); then
  for p in capture_ref_win cycles_ref_win ref_http_win; do
    if [[ ! $out/$p.exe -nt bench/programs/$p.cpp || ! $out/$p.exe -nt bench/programs/win_common.hpp ]]; then
      x86_64-w64-mingw32-g++-posix -O2 -std=c++20 -Wall -Wextra -Werror -static \
        -o "$out/$p.exe" "bench/programs/$p.cpp" -lws2_32
    fi
  done
fi

exec /usr/bin/python3 bench/bench.py "${args[@]}"
