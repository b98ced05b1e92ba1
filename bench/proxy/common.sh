# Sourced by the proxy benchmarks: the repository, the build and its two
# programs, and v2ray, each checked.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build}"
load="$build/bench/proxy/proxy_load"
core="$build/bench/proxy/proxy_run"
[ -x "$load" ] && [ -x "$core" ] || { echo "build first: ./dev build" >&2; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed (apt-get install v2ray)" >&2; exit 1; }
