#!/usr/bin/env bash
# Sets up and runs the demo server on this host: installs what it needs, builds, lays
# out a demo product directory, starts the product's resident task and shows the demo
# server display (a window where a display server answers, else the terminal display)
# serving the two demo ports (8000 with Compacta, 8001 without).
#
#   bash scripts/run.sh             # the display
#   bash scripts/run.sh --console   # the console engine, cpa_s, instead
set -euo pipefail
cd "$(dirname "$0")/.."

console=0
case "${1:-}" in
  --console) console=1 ;;
  "") ;;
  *) echo "usage: bash scripts/run.sh [--console]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

demo=${QVT_DEMO_DIR:-$PWD/build/demo}
mkdir -p "$demo/config" "$demo/logs"
if [ ! -f "$demo/qvt.ini" ]; then
  cat > "$demo/qvt.ini" <<INI
[NET]
Path = $demo
MINBUILD = 16
COMPACTABUILD = 16
TraceLevel = 1
INI
fi
if [ ! -f "$demo/registry.ini" ]; then
  printf '[SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters]\nOptions = 0\n' \
    > "$demo/registry.ini"
fi
# The demo's policy setup adds the rules for its two ports to the product's policy.
[ -f "$demo/config/policy.cfg" ] || : > "$demo/config/policy.cfg"
export QVT_INI="$demo/qvt.ini" QVT_REGISTRY="$demo/registry.ini"

build/apps/qvttask &
task=$!
trap 'kill "$task" 2>/dev/null; wait "$task" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 50); do
  [ -S "$demo/qvtsys.sock" ] && break
  kill -0 "$task" 2>/dev/null || { echo "qvttask did not start; see $demo/logs/qvt.log" >&2; exit 1; }
  sleep 0.1
done

address=$(hostname -I 2>/dev/null | awk '{print $1}')
# The display shows its own window or screen; without a terminal or a display server
# there is only the console engine.
if ((console == 0)) && ! build/apps/cpa_s_display --can-show; then
  console=1
fi
cat <<MSG

The demo server serves port 8000 (Compacta) and port 8001 (no Compacta) over TCP.
Its log is $demo/logs/qvt.log. From another host, try:

    build/apps/cpa_c ${address:-THIS_HOST}

(or here: build/apps/cpa_c 127.0.0.1).
MSG
if ((console)); then
  echo "Ctrl-C stops the server."
  echo
  build/apps/cpa_s 8000 8001 TCP 8192 32768
else
  echo "The display's Setup changes the ports and the protocol; Close (or q) ends it."
  echo
  build/apps/cpa_s_display
fi
