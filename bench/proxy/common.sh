# Sourced by the proxy benchmarks: the repository, the build and its two
# programs, and v2ray, each checked.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
load="$build/bench/proxy/proxy_load"
core="$build/bench/proxy/proxy_run"
[ -x "$load" ] && [ -x "$core" ] || { echo "build first: ./dev build" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed (apt-get install v2ray)" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 250); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.02; done; echo "port $1 did not open" >&2; return 1; }
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }  # user + kernel
