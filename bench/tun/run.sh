#!/usr/bin/env bash
# The TUN benchmark, in one run (as root): TCP throughput of one connection from
# a device namespace to a site behind its physical link, for
#   direct    no tunnel
#   velkin    the "tun" inbound (kernel-terminated TCP) to a "direct" outbound
#   lwip      Debian's liblwip behind a TUN (bench/tun/lwip_stack), the user-space candidate
#   redsocks  redsocks redirecting the device's traffic (iptables) to dante across the
#             physical link, the full-device peer (as our tunnel, it crosses the link once)
# uploads and downloads, each with the CPU per GB of client, server and the tunnel's
# own processes; then UDP round trips per second, direct and through the TUN.
#
#   bench/tun/run.sh [build dir]
#   CPUS=2,3,4 (client, server, tunnel; default the first three this shell may use)
#   ROUNDS=3 SECS=5 MODES="direct velkin lwip redsocks"
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
core="$build/bench/proxy/proxy_run"
lwip="$build/bench/tun/lwip_stack"
rtt="$build/bench/tun/udp_rtt"
[ -x "$core" ] && [ -x "$rtt" ] || { echo "build first: ./dev build" >&2; exit 1; }
for p in iperf3 redsocks danted iptables; do
  command -v "$p" >/dev/null || { echo "$p is not installed (deps/debian/tun.txt)" >&2; exit 1; }
done
ROUNDS="${ROUNDS:-3}"
SECS="${SECS:-5}"
MODES="${MODES:-direct velkin lwip redsocks}"
[ -x "$lwip" ] || MODES="${MODES/lwip/}"
if [ -z "${CPUS:-}" ]; then
  CPUS="$(python3 -c 'import os; c=sorted(os.sched_getaffinity(0)); print(",".join(map(str,c[:3])))')"
fi
IFS=, read -r cpu_client cpu_server cpu_tunnel <<< "$CPUS"

. "$root/bench/tun/netns.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  netns_down
  rm -rf "$work"
}
trap cleanup EXIT
netns_up
tun="vtb$id"
tick="$(getconf CLK_TCK)"

# The link's receive processing runs on the receiver's CPU, as on two machines
# (a veth delivers in the sender's context otherwise, and charges the far
# side's TCP to the sender): the site's side on the server's CPU, the
# device's side on whoever receives there (the client, or the tunnel).
steer() {  # namespace, interface, cpu
  ip netns exec "$1" sh -c "echo $(printf '%x' $((1 << $3))) > /sys/class/net/$2/queues/rx-0/rps_cpus"
}
steer "$net" "$netif" "$cpu_server"

# CPU seconds (user + system) of a process and all its threads so far.
cpu_of() { awk -v t="$tick" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
# Waits until a line of the log says it is ready (bounded).
wait_ready() {
  for _ in $(seq 1 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "not ready: $1" >&2; cat "$1" >&2; return 1
}

ip netns exec "$net" taskset -c "$cpu_server" iperf3 -s -B "$site" -p 5201 > "$work/iperf-server.log" 2>&1 &
server=$!; pids+=("$server")
ip netns exec "$net" taskset -c "$cpu_server" "$rtt" echo "$site" 7000 > "$work/echo.log" 2>&1 &
pids+=("$!")
wait_ready "$work/echo.log" ready
for _ in $(seq 1 100); do ip netns exec "$net" ss -ltn | grep -q ":5201 " && break; sleep 0.05; done

cat > "$work/tun.json" <<JSON
{"inbounds": [{"tag": "tun-in", "protocol": "tun", "port": 0,
   "settings": {"name": "$tun", "mtu": 1500, "autoSystemRoutingTable": ["0.0.0.0/0"], "autoOutboundsInterface": "$devif"}}],
 "outbounds": [{"tag": "direct", "protocol": "freedom", "streamSettings": {"sockopt": {"interface": "$devif"}}}]}
JSON
cat > "$work/danted.conf" <<CONF
logoutput: stderr
internal: $link_net port = 1080
external: $site
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate }
CONF
cat > "$work/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = $link_net; port = 1080; type = socks5; }
CONF

tunnel=()  # pids of the running tunnel's processes
start_mode() {
  tunnel=()
  if [ "$1" = direct ]; then steer "$dev" "$devif" "$cpu_client"; else steer "$dev" "$devif" "$cpu_tunnel"; fi
  case "$1" in
    direct) ;;
    velkin)
      VELKIN_PROXY_THREADS=1 ip netns exec "$dev" taskset -c "$cpu_tunnel" "$core" "$work/tun.json" > "$work/core.log" 2>&1 &
      tunnel+=("$!")
      wait_ready "$work/core.log" ready ;;
    lwip)
      ip netns exec "$dev" taskset -c "$cpu_tunnel" "$lwip" "$tun" "$devif" "$site" > "$work/lwip.log" 2>&1 &
      tunnel+=("$!")
      wait_ready "$work/lwip.log" ready ;;
    redsocks)
      ip netns exec "$net" taskset -c "$cpu_tunnel" danted -f "$work/danted.conf" -p "$work/danted.pid" > "$work/danted.log" 2>&1 &
      tunnel+=("$!")
      ip netns exec "$dev" taskset -c "$cpu_tunnel" redsocks -c "$work/redsocks.conf" > "$work/redsocks.log" 2>&1 &
      tunnel+=("$!")
      for _ in $(seq 1 100); do
        ip netns exec "$dev" ss -ltn | grep -q ':12345 ' && ip netns exec "$net" ss -ltn | grep -q ':1080 ' && break
        sleep 0.05
      done
      ip netns exec "$dev" iptables -t nat -A OUTPUT -p tcp -d "$site" -j REDIRECT --to-ports 12345 ;;
  esac
}
stop_mode() {
  [ "$1" = redsocks ] && ip netns exec "$dev" iptables -t nat -F OUTPUT
  for p in "${tunnel[@]}"; do
    # dante forks its workers: they are ended by their own pids first
    for c in $(pgrep -P "$p" || true); do kill "$c" 2>/dev/null || true; done
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  tunnel=()
  for _ in $(seq 1 100); do ip -n "$dev" link show "$tun" >/dev/null 2>&1 || break; sleep 0.05; done
}
# CPU seconds of the tunnel's processes (dante's workers included).
tunnel_cpu() {
  local sum=0 p c
  for p in "${tunnel[@]}"; do
    for c in "$p" $(pgrep -P "$p" || true); do
      sum="$(awk -v a="$sum" -v b="$(cpu_of "$c" 2>/dev/null || echo 0)" 'BEGIN { printf "%.3f", a + b }')"
    done
  done
  echo "$sum"
}

# One transfer: MB/s and CPU seconds per GB of client, server and tunnel.
transfer() {  # mode, "up" or "down"
  local flag=""; [ "$2" = down ] && flag="-R"
  local before; before="$(tunnel_cpu)"
  local sbefore; sbefore="$(cpu_of "$server")"
  ip netns exec "$dev" taskset -c "$cpu_client" iperf3 -c "$site" -p 5201 -t "$SECS" $flag -J > "$work/run.json"
  local after; after="$(tunnel_cpu)"
  local safter; safter="$(cpu_of "$server")"
  python3 - "$work/run.json" "$before" "$after" "$sbefore" "$safter" "$SECS" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
end = r["end"]
bytes_ = end["sum_received"]["bytes"]
secs = end["sum_received"]["seconds"]
gb = bytes_ / 1e9
cpu = end["cpu_utilization_percent"]
client = cpu["host_total"] / 100 * secs
server = float(sys.argv[5]) - float(sys.argv[4])
tunnel = float(sys.argv[3]) - float(sys.argv[2])
print("%.0f %.3f %.3f %.3f" % (bytes_ / secs / 1e6, client / gb, server / gb, tunnel / gb))
PY
}

declare -A results
echo "CPUs: client $cpu_client, server $cpu_server, tunnel $cpu_tunnel; $ROUNDS rounds of ${SECS} s; load $(cut -d' ' -f1-3 /proc/loadavg)"
read -r -a modes <<< "$MODES"
for round in $(seq 1 "$ROUNDS"); do
  # Each round starts with another mode.
  n=${#modes[@]}
  for k in $(seq 0 $((n - 1))); do
    m="${modes[$(( (k + round - 1) % n ))]}"
    start_mode "$m"
    for dir in up down; do
      line="$(transfer "$m" "$dir")"
      results["$m $dir"]+="$line;"
      echo "round $round $m $dir: $line (MB/s, CPU s/GB client server tunnel)"
    done
    stop_mode "$m"
  done
done

echo
echo "medians over $ROUNDS rounds (MB/s [range], ratio to direct; CPU seconds per GB: client / server / tunnel)"
for dir in up down; do
  for m in "${modes[@]}"; do
    python3 - "$m" "$dir" "${results["$m $dir"]}" "${results["direct $dir"]:-}" <<'PY'
import statistics, sys
m, d, rows, direct = sys.argv[1:5]
def parse(s): return [list(map(float, r.split())) for r in s.split(";") if r.strip()]
rows = parse(rows); base = parse(direct)
rate = [r[0] for r in rows]
ratio = ""
if base and m != "direct":
    rs = [a[0] / b[0] for a, b in zip(rows, base)]
    ratio = " %.2fx [%.2f-%.2f]" % (statistics.median(rs), min(rs), max(rs))
med = lambda i: statistics.median(r[i] for r in rows)
print("%-5s %-9s %6.0f [%.0f-%.0f]%s  cpu/GB %.3f / %.3f / %.3f" % (d, m, statistics.median(rate), min(rate), max(rate), ratio, med(1), med(2), med(3)))
PY
  done
done

echo
for m in direct velkin; do
  start_mode "$m"
  echo "udp $m: $(ip netns exec "$dev" taskset -c "$cpu_client" "$rtt" ping "$site" 7000 "$SECS")"
  stop_mode "$m"
done
