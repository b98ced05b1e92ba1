#!/usr/bin/env bash
# The desktop app's start-up to its first painted frame and its resident memory,
# under Xvfb. The engine is the scripted library reporting a connected tunnel
# (the app's own cost), or the real libvelkin with LIB=real (fresh state).
#   bench/app_startup.sh [runs]      (after ./dev build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
runs="${1:-5}"
app="$build/app/ui/velkin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
now=$(($(date +%s) * 1000))
cat > "$work/script.json" <<JSON
{"snapshot": {"result": {"status": {"state": "connected", "serverId": "hy2-01", "serverName": "Tokyo 1", "location": "Tokyo",
  "protocol": "hysteria2", "delayMs": 42, "since": $now, "socksPort": 17890, "httpPort": 17891, "upBps": 48000, "downBps": 2400000},
 "account": {"has": true, "locations": ["Tokyo", "Singapore"], "servers": [{"id": "hy2-01", "name": "Tokyo 1", "location": "Tokyo", "protocol": "hysteria2", "delayMs": 42}]},
 "settings": {"net": {"mode": "proxy"}, "systemProxy": true, "ui": {"signedInAt": 1, "telemetryAsked": true, "startAtLoginDefaulted": true, "connectOnLaunch": false}}}}}
JSON
if [ "${LIB:-script}" = real ]; then lib="$build/engine/cmd/libvelkin/libvelkin.so"; else lib="$build/testing/scriptlib/libvelkin_script.so"; fi

one() {
  local log="$work/out.$1" home="$work/home.$1"
  mkdir -p "$home" "$work/run.$1"; chmod 700 "$work/run.$1"
  local start=$(($(date +%s%N) / 1000000))
  HOME="$home" XDG_RUNTIME_DIR="$work/run.$1" VELKIN_LIB="$lib" VELKIN_SCRIPT="$work/script.json" \
    VELKIN_REPORT_FIRST_FRAME=1 VELKIN_INSTANCE_SOCKET="$work/sock.$1" "$app" > "$log" 2>&1 &
  local pid=$!
  # Bounded: at most 10 s for the first frame.
  for _ in $(seq 1 1000); do grep -q 'first frame at' "$log" && break; sleep 0.01; done
  local frame; frame=$(sed -n 's/.*first frame at \([0-9]*\).*/\1/p' "$log")
  sleep 3  # let it settle: a few snapshot polls and repaints
  local rss; rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" || true
  echo "$((frame - start)) $rss"
}

echo "engine: ${LIB:-script}; runs: $runs"
for i in $(seq 1 "$runs"); do one "$i"; done | awk '{ printf "run %d: first frame %d ms, resident %.1f MB\n", NR, $1, $2/1024; f+=$1; r+=$2 }
  END { printf "mean: first frame %d ms, resident %.1f MB\n", f/NR, r/NR/1024 }'
