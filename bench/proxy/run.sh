#!/usr/bin/env bash
# Runs the proxy core and v2ray (Debian's package, as a peer) with the same
# configuration, one after the other in one run, and prints the figures and
# their ratios: throughput over one connection, new connections per second,
# memory with many idle connections, and the latency one proxy adds.
#   bench/proxy/run.sh [build-dir]        (not part of ./dev test)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BYTES=${BYTES:-4294967296}   # per throughput run
RATE_SECS=${RATE_SECS:-3}
RATE_THREADS=${RATE_THREADS:-8}
ROUNDS=${ROUNDS:-20000}
# Each idle connection costs the proxy two descriptors: raise the limit so that
# 10,000 fit (as root the hard limit too, up to fs.nr_open), else stay inside it.
want=22000
nr_open=$(cat /proc/sys/fs/nr_open 2>/dev/null || echo "$want")
[ "$nr_open" -lt "$want" ] && want=$nr_open
if [ "$(ulimit -n)" -lt "$want" ]; then
  ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fi
limit=$(ulimit -n)
IDLE=${IDLE:-$(( limit / 2 - 200 < 10000 ? limit / 2 - 200 : 10000 ))}
[ "$IDLE" -lt 10000 ] && echo "note: the descriptor limit $limit allows $IDLE idle connections (raising it needs CAP_SYS_RESOURCE)" >&2

tmp=$(mktemp -d /tmp/velkin-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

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

measure() {  # name socks-port-or-"-" pid-or-empty; prints: name tp rate1 rate8 rate64 lat mem cpu
  local name=$1 socks=$2 pid=${3:-}
  local tp lat mem=0 base after r1 r8 r64 c0 cpu=0
  if [ -n "$pid" ]; then
    # Memory first, on a fresh process.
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
    sleep 1
  fi
  tp=$(for _ in 1 2 3; do "$load" throughput "$socks" "$source_port" "$BYTES"; done | best)
  r1=$("$load" rate "$socks" "$echo_port" "$RATE_SECS" 1 | awk '{print $1}')
  [ -n "$pid" ] && c0=$(cpu_ticks "$pid")
  r8=$("$load" rate "$socks" "$echo_port" "$RATE_SECS" 8 | awk '{print $1}')
  # The proxy's CPU per connection in the 8-client run (microseconds): whether
  # its rate is bound by CPU or by waiting.
  [ -n "$pid" ] && cpu=$(awk -v t="$(( $(cpu_ticks "$pid") - c0 ))" -v hz="$(getconf CLK_TCK)" -v r="$r8" -v s="$RATE_SECS" \
    'BEGIN { print (r > 0 ? t * 1e6 / hz / (r * s) : 0) }')
  r64=$("$load" rate "$socks" "$echo_port" "$RATE_SECS" 64 | awk '{print $1}')
  lat=$(for _ in 1 2 3; do "$load" latency "$socks" "$echo_port" "$ROUNDS"; done | sort -g | head -1)
  echo "$name $tp $r1 $r8 $r64 $lat $mem $cpu"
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
  # fields: name tp r1 r8 r64 lat mem cpu, three times
  for (i = 0; i < 3; i++) { tp[i]=$(2+8*i); r1[i]=$(3+8*i); r8[i]=$(4+8*i); r64[i]=$(5+8*i); lat[i]=$(6+8*i); mem[i]=$(7+8*i); cpu[i]=$(8+8*i) }
  printf "%-34s %10s %10s %10s\n", "", "direct", "velkin", "v2ray"
  printf "%-34s %10.0f %10.0f %10.0f\n", "throughput, MB/s (1 connection)", tp[0], tp[1], tp[2]
  printf "%-34s %10.0f %10.0f %10.0f\n", "new connections/s, 1 client", r1[0], r1[1], r1[2]
  printf "%-34s %10.0f %10.0f %10.0f\n", "new connections/s, 8 clients", r8[0], r8[1], r8[2]
  printf "%-34s %10.0f %10.0f %10.0f\n", "new connections/s, 64 clients", r64[0], r64[1], r64[2]
  printf "%-34s %10.1f %10.1f %10.1f\n", "round trip, us", lat[0], lat[1], lat[2]
  printf "%-34s %10s %10.1f %10.1f\n", "RSS with " idle " idle connections, MB", "-", mem[1]/1024, mem[2]/1024
  printf "%-34s %10s %10.0f %10.0f\n", "CPU per connection (8 clients), us", "-", cpu[1], cpu[2]
  printf "\n"
  printf "throughput   velkin/direct %.2f (goal >= 0.90)  v2ray/direct %.2f\n", tp[1]/tp[0], tp[2]/tp[0]
  printf "conn. rate   velkin/v2ray 1/8/64 clients: %.2f %.2f %.2f (goal >= 3)\n", r1[1]/r1[2], r8[1]/r8[2], r64[1]/r64[2]
  printf "             of direct, velkin: %.2f %.2f %.2f  v2ray: %.2f %.2f %.2f\n", r1[1]/r1[0], r8[1]/r8[0], r64[1]/r64[0], r1[2]/r1[0], r8[2]/r8[0], r64[2]/r64[0]
  printf "memory       velkin/v2ray %.2f (goal <= 0.50)\n", mem[1]/mem[2]
  printf "added round-trip latency, us: velkin %.1f  v2ray %.1f\n", lat[1]-lat[0], lat[2]-lat[0]
}'
