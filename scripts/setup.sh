#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, as root. Quick when
# everything is already there: it only checks.
#
# Besides Debian's packages it prepares, under $QARN_DEPS (default
# /opt/qarn-deps, shared by every checkout on the machine):
#   boost-include/boost  a link to Debian's Boost headers, so the cross compiler
#                        can see Boost without seeing the rest of /usr/include;
#   mingw/               nghttp2 built for mingw-w64 from Debian's own source
#                        package (lib only, static).
set -euo pipefail

deps=${QARN_DEPS:-/opt/qarn-deps}
packages=(
  cmake ninja-build g++ pkg-config
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  wine wine64
  libboost-dev libnghttp2-dev googletest libgtest-dev
  python3 python3-pytest python3-h2
  curl nghttp2-client wrk nginx-light
  dpkg-dev iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  apt-get update -qq
  apt_updated=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

mkdir -p "$deps/boost-include"
[[ -e $deps/boost-include/boost ]] || ln -s /usr/include/boost "$deps/boost-include/boost"

# Bump when the recipe below changes, so machines that have an older build
# get a new one.
nghttp2_recipe=2
if [[ ! -f $deps/mingw/recipe-$nghttp2_recipe ]]; then
  rm -rf "$deps/mingw"
  echo "setup: building nghttp2 for mingw-w64 from Debian's source package" >&2
  src_list=/etc/apt/sources.list.d/qarn-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    cat >"$src_list" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    apt_updated=0
  fi
  ((apt_updated)) || apt-get update -qq
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq nghttp2 >/dev/null 2>&1)
  srcdir=$(find "$work" -maxdepth 1 -type d -name 'nghttp2-*' | head -n1)
  here=$(cd "$(dirname "$0")/.." && pwd)
  cmake -S "$srcdir" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/mingw" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF >/dev/null
  # (mingw's winpthreads offers clock_gettime as well as GetTickCount64, and
  # with both found this nghttp2 release calls a helper it did not compile;
  # the Win32 clock is the one to use anyway.)
  cmake --build "$work/build" --target install >/dev/null
  rm -rf "$work"
  touch "$deps/mingw/recipe-$nghttp2_recipe"
fi
