# Shared by the benchmark scripts: a release build and a two-monitor Xvfb.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/packages.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cmake --preset linux-release -S "$ROOT" >/dev/null
cmake --build "$ROOT/build/linux" --target ziredo-vuvo-durevuruz -j2 >/dev/null
BIN="$ROOT/build/linux/ziredo-vuvo-durevuruz"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

start_xvfb() {
    Xvfb -displayfd 3 -screen 0 3840x1080x24 -nolisten tcp -noreset 3>"$WORK/display" 2>/dev/null &
    PIDS+=($!)
    while [ ! -s "$WORK/display" ]; do sleep 0.05; done
    export DISPLAY=":$(head -n1 "$WORK/display")"
    xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >/dev/null
    xrandr --setmonitor RIGHT 1280/338x1024/270+1920+0 none >/dev/null
}

start_companion() {
    "$BIN" -url http://127.0.0.1:8085 -no-browser >"$WORK/companion.out" 2>"$WORK/companion.err" &
    COMPANION_PID=$!
    PIDS+=($COMPANION_PID)
    for _ in $(seq 200); do
        curl -s -o /dev/null http://127.0.0.1:8086/health && return 0
        sleep 0.05
    done
    echo "companion did not start" >&2
    exit 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
