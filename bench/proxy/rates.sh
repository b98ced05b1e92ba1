#!/usr/bin/env bash
# New connections per second through the proxy core and v2ray, and directly,
# in interleaved rounds of one run, with the CPU that each process spends per
# connection (the proxy, the echo server behind it, and the clients):
#   bench/proxy/rates.sh [build-dir]          (not part of ./dev test)
# Settings (environment): ROUNDS (5), CLIENTS ("1 8 64"), SECS (2 per run),
# THREADS (loop counts of the core to compare, "0" = its default; "0 1" runs
# two cores side by side), ALT (another proxy_run binary, measured as "alt"),
# BARE (1: also measure `proxy_load bare`, a relay that does nothing but the
# system calls of the SOCKS5 exchange and the relaying, as the floor of what
# any relay costs here; 0: leave it out), ECHO_THREADS (loops of each echo
# server, 1; more when the whole machine is measured, so that the echo does
# not bound the rate).
# Every subject has an echo server of its own, so that one proxy's TIME_WAIT
# sockets towards its echo port do not slow the others' connects.
# Pin it (taskset -c ...) to keep other work off the measured CPUs.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ROUNDS=${ROUNDS:-5}
CLIENTS=${CLIENTS:-"1 8 64"}
SECS=${SECS:-2}
THREADS=${THREADS:-0}
ALT=${ALT:-}
BARE=${BARE:-1}
ECHO_THREADS=${ECHO_THREADS:-1}

tmp=$(mktemp -d /tmp/velkin-rates-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }  # user + kernel
hz=$(getconf CLK_TCK)
config() {
  cat <<JSON
{"log":{"loglevel":"warning","access":"/dev/null"},
 "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":$1,"settings":{"auth":"noauth","udp":false}}],
 "outbounds":[{"tag":"direct","protocol":"freedom","settings":{}}]}
JSON
}

declare -A echo_of echo_pid socks_of proxy_pid
start_echo() {  # subject
  local e s
  e=$(free_port); s=$(free_port)
  "$load" serve "$e" "$s" "$ECHO_THREADS" & echo_pid[$1]=$!; pids+=($!)
  wait_port "$e"
  echo_of[$1]=$e
}
subjects=(direct)
start_echo direct
socks_of[direct]=-
for t in $THREADS; do
  name=velkin; [ "$t" != 0 ] && name="velkin$t"
  subjects+=("$name"); start_echo "$name"
  p=$(free_port); config "$p" > "$tmp/$name.json"
  if [ "$t" = 0 ]; then "$core" "$tmp/$name.json" >/dev/null 2>&1 &
  else VELKIN_PROXY_THREADS=$t "$core" "$tmp/$name.json" >/dev/null 2>&1 & fi
  proxy_pid[$name]=$!; pids+=($!); socks_of[$name]=$p; wait_port "$p"
done
if [ -n "$ALT" ]; then
  subjects+=(alt); start_echo alt
  p=$(free_port); config "$p" > "$tmp/alt.json"
  "$ALT" "$tmp/alt.json" >/dev/null 2>&1 & proxy_pid[alt]=$!; pids+=($!); socks_of[alt]=$p; wait_port "$p"
fi
if [ "$BARE" = 1 ]; then
  subjects+=(bare); start_echo bare
  p=$(free_port)
  "$load" bare "$p" 128 & proxy_pid[bare]=$!; pids+=($!); socks_of[bare]=$p; wait_port "$p"
fi
subjects+=(v2ray); start_echo v2ray
p=$(free_port); config "$p" > "$tmp/v2ray.json"
v2ray -config "$tmp/v2ray.json" >/dev/null 2>&1 & proxy_pid[v2ray]=$!; pids+=($!); socks_of[v2ray]=$p; wait_port "$p"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); CPUs allowed: $(taskset -pc $$ | sed 's/.*: //')" >&2
out="$tmp/results"
n=${#subjects[@]}
for r in $(seq 1 "$ROUNDS"); do
  for c in $CLIENTS; do
    # Each round starts with a different subject.
    for i in $(seq 0 $((n - 1))); do
      s=${subjects[$(( (i + r) % n ))]}
      pp=${proxy_pid[$s]:-}; ep=${echo_pid[$s]}
      p0=0; [ -n "$pp" ] && p0=$(ticks "$pp")
      e0=$(ticks "$ep")
      read -r rate failed client_us < <("$load" rate "${socks_of[$s]}" "${echo_of[$s]}" "$SECS" "$c")
      p1=0; [ -n "$pp" ] && p1=$(ticks "$pp")
      e1=$(ticks "$ep")
      echo "$r $c $s $rate $failed $client_us $((p1 - p0)) $((e1 - e0))" >> "$out"
    done
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# round clients subject rate failed client_us proxy_ticks echo_ticks
awk -v hz="$hz" -v secs="$SECS" -v subjects="${subjects[*]}" -v clients="$CLIENTS" '
function median(a, k,   i, j, t) {  # sorts a[1..k]
  for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
}
function summary(a, k, fmt,   lo, hi, m) {
  m = median(a, k); return sprintf(fmt " [" fmt "-" fmt "]", m, a[1], a[k])
}
{
  conns = $4 * secs
  rate[$2, $3, $1] = $4; fail[$2, $3] += $5; cl[$2, $3, $1] = $6
  px[$2, $3, $1] = conns > 0 ? $7 * 1e6 / hz / conns : 0
  ec[$2, $3, $1] = conns > 0 ? $8 * 1e6 / hz / conns : 0
  rounds = $1 > rounds ? $1 : rounds
}
END {
  ns = split(subjects, S, " "); nc = split(clients, C, " ")
  printf "%-8s %-8s %-26s %-22s %-22s %-22s\n", "clients", "subject", "conn/s median [range]", "proxy CPU us/conn", "echo CPU us/conn", "client CPU us/conn"
  for (ci = 1; ci <= nc; ci++) for (si = 1; si <= ns; si++) {
    c = C[ci]; s = S[si]
    for (r = 1; r <= rounds; r++) { a[r] = rate[c, s, r]; b[r] = px[c, s, r]; d[r] = ec[c, s, r]; e[r] = cl[c, s, r] }
    printf "%-8s %-8s %-26s %-22s %-22s %-22s%s\n", c, s, summary(a, rounds, "%.0f"), s == "direct" ? "-" : summary(b, rounds, "%.0f"),
      summary(d, rounds, "%.0f"), summary(e, rounds, "%.0f"), fail[c, s] ? sprintf("  (%d failed)", fail[c, s]) : ""
  }
  print ""
  for (ci = 1; ci <= nc; ci++) {
    c = C[ci]; line = sprintf("%3s clients:", c)
    for (si = 1; si <= ns; si++) {
      s = S[si]; if (s == "direct" || s == "v2ray") continue
      for (r = 1; r <= rounds; r++) a[r] = rate[c, "v2ray", r] > 0 ? rate[c, s, r] / rate[c, "v2ray", r] : 0
      line = line sprintf("  %s/v2ray %s", s, summary(a, rounds, "%.2f"))
    }
    for (si = 1; si <= ns; si++) {
      s = S[si]; if (s == "direct") continue
      for (r = 1; r <= rounds; r++) a[r] = rate[c, "direct", r] > 0 ? rate[c, s, r] / rate[c, "direct", r] : 0
      line = line sprintf("  %s/direct %s", s, summary(a, rounds, "%.2f"))
    }
    print line
  }
}' "$out"
