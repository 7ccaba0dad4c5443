# Sourced by the scripts that use Wine. Puts every Wine run of this checkout
# into its own prefix (created on first use) with a persistent wineserver, so
# Wine's service control manager stays up between commands.
: "${QARN_WINEPREFIX:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wineprefix}"
export WINEPREFIX=$QARN_WINEPREFIX
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers: the prefix only runs console programs.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

# Runs a command with nothing of ours open but /dev/null. The prefix's
# background processes (services.exe, winedevice.exe, ...) start from
# whichever Wine command comes first and live as long as the wineserver; had
# they inherited the caller's descriptors, a reader of its output (ctest, a
# pipe in a test) would wait for an end that never comes.
qarn_detached() (
  for fd in /proc/$BASHPID/fd/*; do
    fd=${fd##*/}
    ((fd > 2)) && eval "exec $fd>&-"
  done
  exec "$@" </dev/null >/dev/null 2>&1
)

qarn_wine_ready() {
  mkdir -p "$WINEPREFIX"
  local lock
  exec {lock}>"$WINEPREFIX/.qarn-lock"
  flock "$lock"
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    qarn_detached wineboot --init || true
    qarn_detached wineserver -w || true
  fi
  # -p: stay alive with no clients, so services survive between commands.
  # It fails when a server already runs for this prefix; when it starts a new
  # one, bring the background processes up now, detached from our output.
  if qarn_detached wineserver -p; then
    qarn_detached wineboot || true
  fi
  exec {lock}>&-
}
