#!/usr/bin/env bash
# Builds the Windows service, registers it as "QARNHelperService" with Wine's
# service control manager in this checkout's Wine prefix, starts it, and keeps
# it serving on 127.0.0.1:47890 until interrupted (Ctrl-C stops the service).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/reserve-port.sh
cmake --preset mingw >/dev/null
cmake --build --preset mingw --target QARNHelperService scm_probe

source scripts/wine-prefix.sh
qarn_wine_ready
exe="Z:$(pwd -P)/build/mingw/QARNHelperService.exe"
exe=${exe//\//\\}
wine sc delete QARNHelperService >/dev/null 2>&1 || true
wine sc create QARNHelperService binPath= "$exe" >/dev/null
wine sc start QARNHelperService >/dev/null

for _ in $(seq 100); do
  curl -sf http://127.0.0.1:47890/ping >/dev/null && break
  sleep 0.2
done
echo "QARNHelperService is serving on http://127.0.0.1:47890 (GET /ping, POST /start, POST /stop, GET /logs); Ctrl-C stops it."

stop() {
  wine build/mingw/scm_probe.exe stop-and-exit-code QARNHelperService >/dev/null 2>&1 || true
  exit 0
}
trap stop INT TERM
while curl -sf http://127.0.0.1:47890/ping >/dev/null; do sleep 2; done &
wait $! || true
echo "QARNHelperService stopped serving." >&2
