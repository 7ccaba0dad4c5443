# Sourced by the scripts that use Wine. Puts every Wine run of this checkout
# into its own prefix (created on first use) with a persistent wineserver, so
# Wine's service control manager stays up between commands.
: "${QARN_WINEPREFIX:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wineprefix}"
export WINEPREFIX=$QARN_WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: the prefix only runs console programs.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

qarn_wine_ready() {
  mkdir -p "$WINEPREFIX"
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init >/dev/null 2>&1
    wineserver -w
  fi
  # -p: stay alive with no clients, so services survive between commands.
  wineserver -p >/dev/null 2>&1 || true
}
