#!/usr/bin/env bash
# Runs the demo server on this host: installs the packages the programs need, builds
# the programs it runs, lays out a demo product directory, starts the product's
# resident task (qvttask), sets the demo's ports and policy rules up as the display's
# Setup does, and serves the two demo ports with the demo server display (a window
# where a display server answers, else the terminal display) or the console engine.
#
#   bash scripts/run.sh [--console] [--udp] [COMPACTA_PORT NO_COMPACTA_PORT]
#
# Ctrl-C, or SIGINT or SIGTERM to this script's process, stops the server and then
# qvttask, and waits for both. The demo directory's env file names the installation
# for programs run by hand (. build/demo/env; qvtctrl STATUS).
#
# QVT_BUILD_DIR (build) and QVT_DEMO_DIR (its demo/) name the directories;
# QVT_RUN_SKIP_BUILD=1 runs the programs as they are built, without packages or build.
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: bash scripts/run.sh [--console] [--udp] [COMPACTA_PORT NO_COMPACTA_PORT]"
console=0
protocol=TCP
ports=()
for arg in "$@"; do
  case $arg in
    --console) console=1 ;;
    --udp) protocol=UDP ;;
    -h | --help) echo "$usage"; exit 0 ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) ports+=("$arg") ;;
  esac
done
case ${#ports[@]} in
  0) ports=(8000 8001) ;;
  2) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
# Their range is checked as the display's Setup checks it (cpa_s_setup, below).
for port in "${ports[@]}"; do
  [[ $port =~ ^[0-9]{1,5}$ ]] || { echo "run.sh: '$port' is no port number" >&2; exit 2; }
done

build=$(realpath -m "${QVT_BUILD_DIR:-build}")
if [ "${QVT_RUN_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh --run
  # A new build directory leaves the tests and benchmarks out: their packages are the
  # test command's. An existing one keeps what it was configured with.
  tests=()
  [ -f "$build/CMakeCache.txt" ] || tests=(-DQVT_TESTS=OFF)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)" \
    --target qvttask qvtmsg qvtctrl cpa_s cpa_s_display cpa_s_setup cpa_c
fi

demo=$(realpath -m "${QVT_DEMO_DIR:-$build/demo}")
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
[ -f "$demo/config/policy.cfg" ] || : > "$demo/config/policy.cfg"
# The installation's settings and shared blocks, for this script and for whoever runs
# the programs by hand; its own runtime directory keeps it apart from any other.
{
  echo "# The demo installation of scripts/run.sh, for programs run by hand: . $demo/env"
  printf 'export QVT_INI=%q\n' "$demo/qvt.ini"
  printf 'export QVT_REGISTRY=%q\n' "$demo/registry.ini"
  printf 'export QVT_RUNTIME_DIR=%q\n' "$demo/run"
  # shellcheck disable=SC2016 # $PATH as it is where the file is read
  printf 'export PATH=%q:"$PATH"\n' "$build/apps"
} > "$demo/env"
# shellcheck source=/dev/null
. "$demo/env"

task=
server=
# shellcheck disable=SC2317 # called from the traps
# Asks a process of this script's to stop and waits for it; after 10 seconds it is
# killed.
end() {
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# shellcheck disable=SC2317 # called from the traps
# The server first: it uses qvttask. A second signal does not cut this short.
stop() {
  trap '' INT TERM HUP
  if [ -n "$server" ]; then end "$server"; fi
  if [ -n "$task" ]; then end "$task"; fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Commands started in the background of a script start with SIGINT ignored; these stop
# on it as they do at a terminal.
said=$demo/logs/qvttask.out
env --default-signal=INT,QUIT qvttask > "$said" &
task=$!
for _ in $(seq 100); do
  grep -q '^qvttask: serving' "$said" && break
  if ! kill -0 "$task" 2>/dev/null; then
    task=
    echo "qvttask did not start; see $demo/logs/qvt.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^qvttask: serving' "$said"; then
  echo "qvttask did not serve within 10 seconds; see $demo/logs/qvt.log" >&2
  exit 1
fi

# The display keeps the ports and the protocol in its settings; the policy gets the
# demo's rules for them, by the display's own code, for the console engine as well.
cpa_s_setup "${ports[0]}" "${ports[1]}" "$protocol"

address=$(hostname -I 2>/dev/null | awk '{print $1}')
# The display shows its own window or screen; without a terminal or a display server
# there is only the console engine.
if ((console == 0)) && ! cpa_s_display --can-show; then
  console=1
fi
options=
[ "$protocol" = TCP ] || options+=" --udp"
if [ "${ports[*]}" != "8000 8001" ]; then
  options+=" --compacta-port ${ports[0]} --plain-port ${ports[1]}"
fi
cat <<MSG

The demo server serves port ${ports[0]} (Compacta) and port ${ports[1]} (no Compacta) over $protocol.
Its log is $demo/logs/qvt.log. From another host, try:

    build/apps/cpa_c ${address:-THIS_HOST}$options

(or here: build/apps/cpa_c 127.0.0.1$options). Before running qvtctrl by hand:

    . $demo/env

Ctrl-C (or kill $$) stops the server and qvttask.
MSG
if ((console)); then
  echo
  env --default-signal=INT,QUIT cpa_s "${ports[0]}" "${ports[1]}" "$protocol" 8192 32768 <&0 &
else
  echo "The display's Setup changes the ports and the protocol; Close (or q) ends it too."
  echo
  env --default-signal=INT,QUIT cpa_s_display <&0 &
fi
server=$!
# wait, unlike a command in the foreground, gives way to the traps at once.
status=0
wait "$server" || status=$?
server=
exit "$status"
