#!/usr/bin/env bash
# Resident memory of idle connections under wine: the Windows build at start
# and holding 1,000 idle connections, silent and then answered once. Usage:
#   bench/idle_connections_wine/run.sh [path/to.exe] [connections]
# Run it inside a private network namespace (it listens on 127.0.0.1:8086).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
EXE="${1:-$ROOT/build/windows/ziredo-vuvo-durevuruz.exe}"
COUNT="${2:-1000}"
export WINEPREFIX="${WINEPREFIX:-$ROOT/build/wineprefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The wineserver starts here, inside the namespace, so the program's sockets do too.
wineserver -p
wineboot -i >/dev/null 2>&1
python3 "$ROOT/bench/idle_connections_wine/measure.py" "$EXE" "$COUNT"
wineserver -k
