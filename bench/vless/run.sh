#!/usr/bin/env bash
# VLESS in one run: throughput of one connection and new connections per
# second through our core (bench/proxy/proxy_run) to our test server
# (testing/vlessserver) over REALITY + Vision (an inner TLS 1.3 stream, which
# switches to direct copy, and inner plain data), REALITY without Vision and
# TLS without Vision; v2ray (Debian's package) as client and server over VLESS
# + TLS; and the direct path as the yardstick. Each figure is the median of
# ROUNDS rounds that interleave the subjects; CPU per GB counts both proxy ends.
#   bench/vless/run.sh [build-dir]     (not part of ./dev test)
#   PIN=0-5 (taskset CPU list for every process, "off" for none), ROUNDS=5,
#   BYTES=1073741824 (per plain-data run), TLS_MB=1024 (the inner TLS file),
#   RATE_SECS=3, RATE_THREADS=8
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../proxy/common.sh"
server="$build/testing/vlessserver/vless_test_server"
[ -x "$server" ] || { echo "build first: ./dev build" >&2; exit 1; }
ROUNDS=${ROUNDS:-5}; BYTES=${BYTES:-1073741824}; TLS_MB=${TLS_MB:-1024}
RATE_SECS=${RATE_SECS:-3}; RATE_THREADS=${RATE_THREADS:-8}; PIN=${PIN:-0-5}
pin() { if [ "$PIN" = off ]; then "$@"; else taskset -c "$PIN" "$@"; fi; }

tmp=$(mktemp -d /tmp/velkin-vless-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT INT TERM
# Background programs are exec'd (taskset execs too), so that $! is the program, whose CPU is read.
start() { if [ "$PIN" = off ]; then "$@" & else taskset -c "$PIN" "$@" & fi; pids+=($!); }

# A test CA and a certificate for localhost / 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$tmp/leaf.key" -out "$tmp/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$tmp/san"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -extfile "$tmp/san" -out "$tmp/leaf.pem" 2>/dev/null

# Destinations: an echo and a byte source, and an HTTPS site with one big file.
echo_port=$(free_port); source_port=$(free_port)
start "$load" serve "$echo_port" "$source_port" 4
head -c $((TLS_MB << 20)) /dev/zero > "$tmp/big.bin"
site_port=$(free_port)
(cd "$tmp" && exec taskset -c "${PIN/off/0-$(($(nproc) - 1))}" openssl s_server -accept "127.0.0.1:$site_port" \
  -cert leaf.pem -key leaf.key -WWW -tls1_3 -quiet >/dev/null 2>&1) & pids+=($!)
wait_port "$echo_port"; wait_port "$source_port"; wait_port "$site_port"

id=b831381d-6324-4d53-ad4f-8cda48b30811
# Our test servers: REALITY (in front of the HTTPS site) and TLS.
reality_port=$(free_port); tls_port=$(free_port)
start "$server" --security reality --id "$id" --port "$reality_port" --server-name bench.example \
  --target "127.0.0.1:$site_port" > "$tmp/reality.out"
reality_pid=${pids[-1]}
start "$server" --security tls --id "$id" --port "$tls_port" --cert "$tmp/leaf.pem" --key "$tmp/leaf.key" \
  > "$tmp/tls.out"
tls_pid=${pids[-1]}
wait_port "$reality_port"; wait_port "$tls_port"
pub=$(awk '/^publicKey/ {print $2}' "$tmp/reality.out")

# Our core: one SOCKS inbound per path, each routed to its own outbound.
declare -A port_of
for s in vision reality tls; do port_of[$s]=$(free_port); done
vless_out() {  # tag flow security-object
  printf '{"tag":"%s","protocol":"vless","settings":{"address":"127.0.0.1","port":%s,"id":"%s","flow":"%s","encryption":"none"},"streamSettings":{"network":"raw",%s}}' "$@"
}
reality_sec="\"security\":\"reality\",\"realitySettings\":{\"serverName\":\"bench.example\",\"fingerprint\":\"chrome\",\"publicKey\":\"$pub\",\"shortId\":\"\"}"
tls_sec='"security":"tls","tlsSettings":{"serverName":"localhost","fingerprint":"chrome"}'
cat > "$tmp/core.json" <<JSON
{"log":{"loglevel":"warning"},
 "inbounds":[
  {"tag":"vision","protocol":"socks","listen":"127.0.0.1","port":${port_of[vision]},"settings":{"auth":"noauth"}},
  {"tag":"reality","protocol":"socks","listen":"127.0.0.1","port":${port_of[reality]},"settings":{"auth":"noauth"}},
  {"tag":"tls","protocol":"socks","listen":"127.0.0.1","port":${port_of[tls]},"settings":{"auth":"noauth"}}],
 "outbounds":[
  $(vless_out vision "$reality_port" "$id" xtls-rprx-vision "$reality_sec"),
  $(vless_out reality "$reality_port" "$id" "" "$reality_sec"),
  $(vless_out tls "$tls_port" "$id" "" "$tls_sec")],
 "routing":{"rules":[
  {"type":"field","inboundTag":["vision"],"outboundTag":"vision"},
  {"type":"field","inboundTag":["reality"],"outboundTag":"reality"},
  {"type":"field","inboundTag":["tls"],"outboundTag":"tls"}]}}
JSON
VELKIN_TLS_ROOTS="$tmp/ca.pem" start "$core" "$tmp/core.json" > "$tmp/core.out" < <(sleep infinity)
core_pid=${pids[-1]}
for s in vision reality tls; do wait_port "${port_of[$s]}"; done

# v2ray as the server (VLESS + TLS, freedom behind) and as the client (SOCKS in, VLESS + TLS out).
v2s_port=$(free_port); v2c_port=$(free_port)
cat > "$tmp/v2s.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":$v2s_port,"protocol":"vless",
  "settings":{"clients":[{"id":"$id"}],"decryption":"none"},
  "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":"$tmp/leaf.pem","keyFile":"$tmp/leaf.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
cat > "$tmp/v2c.json" <<JSON
{"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":$v2c_port,"protocol":"socks","settings":{"auth":"noauth"}}],
 "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":$v2s_port,"users":[{"id":"$id","encryption":"none"}]}]},
  "streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true}}}]}
JSON
start v2ray -config "$tmp/v2s.json" > /dev/null 2>&1; v2s_pid=${pids[-1]}
start v2ray -config "$tmp/v2c.json" > /dev/null 2>&1; v2c_pid=${pids[-1]}
wait_port "$v2s_port"; wait_port "$v2c_port"

socks_of() { case $1 in direct|tls13-direct) echo - ;; v2ray) echo "$v2c_port" ;; *) echo "${port_of[$1]}" ;; esac; }
pids_of() { case $1 in v2ray) echo "$v2c_pid $v2s_pid" ;; tls) echo "$core_pid $tls_pid" ;; direct|tls13-direct) ;; *) echo "$core_pid $reality_pid" ;; esac; }
ticks() { local t=0; for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)

# One plain-data run: MB/s and CPU seconds per GB of both proxy ends.
plain_run() {
  local s=$1 before after mbs
  before=$(ticks $(pids_of "$s"))
  mbs=$(pin "$load" throughput "$(socks_of "$s")" "$source_port" "$BYTES")
  after=$(ticks $(pids_of "$s"))
  echo "$mbs $(awk -v d=$((after - before)) -v hz="$hz" -v b="$BYTES" 'BEGIN {printf "%.3f", d / hz / (b / 1e9)}')"
}
# One run of curl fetching the big file from the HTTPS site: MB/s (curl's TLS in both cases).
tls_run() {
  local s=$1 proxy=()
  [ "$s" = tls13-direct ] || proxy=(--socks5-hostname "127.0.0.1:$(socks_of "$s")")
  pin curl -s -o /dev/null --cacert "$tmp/ca.pem" "${proxy[@]}" -w '%{speed_download}\n' \
    "https://localhost:$site_port/big.bin" | awk '{printf "%.0f\n", $1 / 1e6}'
}
# One rate run: connections per second and the CPU of both proxy ends per connection (us).
rate_run() {
  local before after out
  before=$(ticks $(pids_of "$1"))
  out=$(pin "$load" rate "$(socks_of "$1")" "$echo_port" "$RATE_SECS" "$RATE_THREADS")
  after=$(ticks $(pids_of "$1"))
  awk -v o="$out" -v d=$((after - before)) -v hz="$hz" -v s="$RATE_SECS" 'BEGIN {
    split(o, f, " "); n = f[1] * s; printf "%s %.0f\n", f[1], n > 0 ? d / hz / n * 1e6 : 0 }'
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

plain_subjects=(direct vision reality tls v2ray)
tls_subjects=(tls13-direct vision)
rate_subjects=(direct reality v2ray)
declare -A mbs cpu tlsmbs rate ratecpu
for r in $(seq 1 "$ROUNDS"); do
  # Each round starts with another subject, so that no one always runs first.
  n=${#plain_subjects[@]}
  for i in $(seq 0 $((n - 1))); do
    s=${plain_subjects[$(((i + r) % n))]}
    read -r m c < <(plain_run "$s")
    mbs[$s]+="$m "; cpu[$s]+="$c "
  done
  for s in "${tls_subjects[@]}"; do tlsmbs[$s]+="$(tls_run "$s") "; done
  for s in "${rate_subjects[@]}"; do
    read -r n u < <(rate_run "$s")
    rate[$s]+="$n "; ratecpu[$s]+="$u "
  done
  echo "round $r done" >&2
done
med() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }

echo "VLESS benchmark: $ROUNDS rounds, pinned to ${PIN}, $BYTES bytes per plain run, ${TLS_MB} MiB over inner TLS"
printf '%-14s %10s %12s %14s\n' subject "MB/s" "x direct" "CPU s per GB"
d=$(med "${mbs[direct]}")
for s in "${plain_subjects[@]}"; do
  m=$(med "${mbs[$s]}")
  c=$( [ "$s" = direct ] && echo "-" || med "${cpu[$s]}")
  printf '%-14s %10s %12s %14s\n' "$s" "$m" "$(awk -v a="$m" -v b="$d" 'BEGIN {printf "%.2f", a / b}')" "$c"
done
td=$(med "${tlsmbs[tls13-direct]}"); tv=$(med "${tlsmbs[vision]}")
echo "inner TLS 1.3 (curl https): direct $td MB/s, REALITY + Vision $tv MB/s ($(awk -v a="$tv" -v b="$td" 'BEGIN {printf "%.2f", a / b}')x direct)"
v=$(med "${mbs[v2ray]}"); vc=$(med "${cpu[v2ray]}")
for s in vision reality tls; do
  echo "$s against v2ray VLESS + TLS: throughput $(awk -v a="$(med "${mbs[$s]}")" -v b="$v" 'BEGIN {printf "%.2f", a / b}')x, CPU per GB $(awk -v a="$(med "${cpu[$s]}")" -v b="$vc" 'BEGIN {printf "%.2f", a / b}')x"
done
rd=$(med "${rate[direct]}"); rr=$(med "${rate[reality]}"); rv=$(med "${rate[v2ray]}")
echo "new connections/s ($RATE_THREADS clients): direct $rd, REALITY $rr, v2ray VLESS + TLS $rv ($(awk -v a="$rr" -v b="$rv" 'BEGIN {printf "%.2f", a / b}')x v2ray)"
echo "CPU per new connection, both proxy ends: REALITY $(med "${ratecpu[reality]}") us, v2ray VLESS + TLS $(med "${ratecpu[v2ray]}") us"
