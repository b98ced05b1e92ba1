#!/usr/bin/env bash
# Runs the proxy core and v2ray (Debian's package, as a peer) with the same
# configuration, one after the other in one run, and prints the figures and
# their ratios: throughput over one connection, new connections per second,
# memory with many idle connections, and the latency one proxy adds.
#   bench/proxy/run.sh [build-dir]        (not part of ./dev test)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
load="$build/bench/proxy/proxy_load"
core="$build/bench/proxy/proxy_run"
[ -x "$load" ] && [ -x "$core" ] || { echo "build first: ./dev build" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed (apt-get install v2ray)" >&2; exit 1; }

BYTES=${BYTES:-4294967296}   # per throughput run
RATE_SECS=${RATE_SECS:-3}
RATE_THREADS=${RATE_THREADS:-8}
ROUNDS=${ROUNDS:-20000}
# Each idle connection costs the proxy two descriptors; stay inside the limit.
limit=$(ulimit -n)
IDLE=${IDLE:-$(( limit / 2 - 200 < 10000 ? limit / 2 - 200 : 10000 ))}

tmp=$(mktemp -d /tmp/velkin-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 250); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.02; done; echo "port $1 did not open" >&2; return 1; }
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }

echo_port=$(free_port); source_port=$(free_port)
"$load" serve "$echo_port" "$source_port" & pids+=($!)
wait_port "$echo_port"; wait_port "$source_port"

config() {  # the one configuration both proxies run, on port $1
  cat <<JSON
{"log":{"loglevel":"warning","access":"/dev/null"},
 "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":$1,"settings":{"auth":"noauth","udp":false}}],
 "outbounds":[{"tag":"direct","protocol":"freedom","settings":{}}]}
JSON
}

best() { sort -g | tail -1; }

measure() {  # name socks-port-or-"-" pid-or-empty
  local name=$1 socks=$2 pid=${3:-}
  local tp rate lat mem="-" base after
  tp=$(for _ in 1 2 3; do "$load" throughput "$socks" "$source_port" "$BYTES"; done | best)
  rate=$("$load" rate "$socks" "$echo_port" "$RATE_SECS" "$RATE_THREADS" | awk '{print $1}')
  lat=$(for _ in 1 2 3; do "$load" latency "$socks" "$echo_port" "$ROUNDS"; done | sort -g | head -1)
  if [ -n "$pid" ]; then
    base=$(rss_kb "$pid")
    mkfifo "$tmp/hold-$name"
    "$load" idle "$socks" "$echo_port" "$IDLE" < "$tmp/hold-$name" > "$tmp/idle-$name" & local ip=$!
    exec 7> "$tmp/hold-$name"
    for _ in $(seq 1 600); do grep -q ready "$tmp/idle-$name" 2>/dev/null && break; sleep 0.1; done
    sleep 1
    after=$(rss_kb "$pid")
    opened=$(awk '{print $2}' "$tmp/idle-$name")
    exec 7>&-
    wait "$ip" || true
    mem="$after"
    echo "$name: $opened idle connections: RSS ${base} kB -> ${after} kB" >&2
  fi
  echo "$name $tp $rate $lat $mem"
}

ours_port=$(free_port); v2_port=$(free_port)
config "$ours_port" > "$tmp/ours.json"
config "$v2_port" > "$tmp/v2ray.json"

direct=$(measure direct -)

"$core" "$tmp/ours.json" > /dev/null 2>&1 & ours_pid=$!; pids+=($ours_pid)
wait_port "$ours_port"
ours=$(measure velkin "$ours_port" "$ours_pid")
kill "$ours_pid"

v2ray -config "$tmp/v2ray.json" > /dev/null 2>&1 & v2_pid=$!; pids+=($v2_pid)
wait_port "$v2_port"
v2=$(measure v2ray "$v2_port" "$v2_pid")
kill "$v2_pid"

echo
echo "$direct" "$ours" "$v2" | awk -v idle="$IDLE" '{
  d_tp=$2; d_rate=$3; d_lat=$4
  o_tp=$7; o_rate=$8; o_lat=$9; o_mem=$10
  v_tp=$12; v_rate=$13; v_lat=$14; v_mem=$15
  printf "%-28s %12s %12s %12s\n", "", "direct", "velkin", "v2ray"
  printf "%-28s %12.0f %12.0f %12.0f\n", "throughput, MB/s (1 conn)", d_tp, o_tp, v_tp
  printf "%-28s %12.0f %12.0f %12.0f\n", "new connections per second", d_rate, o_rate, v_rate
  printf "%-28s %12.1f %12.1f %12.1f\n", "round trip, us", d_lat, o_lat, v_lat
  printf "%-28s %12s %12.1f %12.1f\n", "RSS with " idle " idle, MB", "-", o_mem/1024, v_mem/1024
  printf "\n"
  printf "throughput  velkin/direct %.2f  (goal >= 0.90)   v2ray/direct %.2f\n", o_tp/d_tp, v_tp/d_tp
  printf "conn. rate  velkin/v2ray  %.2f  (goal >= 3.00)   velkin/direct %.2f  v2ray/direct %.2f\n", o_rate/v_rate, o_rate/d_rate, v_rate/d_rate
  printf "memory      velkin/v2ray  %.2f  (goal <= 0.50)\n", o_mem/v_mem
  printf "added latency, us: velkin %.1f  v2ray %.1f\n", o_lat-d_lat, v_lat-d_lat
}'
