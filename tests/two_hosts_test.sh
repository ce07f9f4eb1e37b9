#!/usr/bin/env bash
# The demo as it is used: the server host and the client host are two network
# namespaces joined by a veth pair whose link is shaped with tc. The server side runs
# qvttask and cpa_s; the client side runs cpa_c and qvtctrl. Checks that the client
# measures the shaped rate, that the server's lines agree with the client, that a
# HOSTINFO request crosses the link, and that a transfer cut off by the link going
# down for 5 s completes once it is back and the ports serve on.
#
#   tests/two_hosts_test.sh BUILD_DIR
#
# Needs root and network namespaces; exits 77 (skipped) without them.
set -euo pipefail

build=$(cd "${1:?usage: two_hosts_test.sh BUILD_DIR}" && pwd)
apps=$build/apps
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null && command -v tc >/dev/null || skip "needs ip and tc (iproute2)"

tag=q$$
server_ns=$tag-srv
client_ns=$tag-cli
server_if=${tag}s
client_if=${tag}c
server_ip=10.231.$(($$ % 200)).1
client_ip=10.231.$(($$ % 200)).2
work=$(mktemp -d)
pids=()

cleanup() {
  # Whatever runs in the namespaces (a process outlives the deletion of its namespace),
  # then the shells that started them.
  for ns in "$server_ns" "$client_ns"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$server_ns" 2>/dev/null || true
  ip netns del "$client_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$server_ns" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$client_ns"
ip link add "$server_if" netns "$server_ns" type veth peer name "$client_if" netns "$client_ns" ||
  skip "cannot make a veth pair here"
ip -n "$server_ns" addr add "$server_ip/24" dev "$server_if"
ip -n "$client_ns" addr add "$client_ip/24" dev "$client_if"
for ns in "$server_ns" "$client_ns"; do
  ip -n "$ns" link set lo up
done
ip -n "$server_ns" link set "$server_if" up
ip -n "$client_ns" link set "$client_if" up
in_server() { ip netns exec "$server_ns" "$@"; }
in_client() { ip netns exec "$client_ns" "$@"; }

# Shapes the client's sending side (the data direction): RATE in Mbit/s; LOSS in
# percent needs netem, which not every kernel has.
shape() {  # RATE LOSS
  tc -n "$client_ns" qdisc del dev "$client_if" root 2>/dev/null || true
  if [ "$2" = 0 ]; then
    tc -n "$client_ns" qdisc add dev "$client_if" root tbf rate "${1}mbit" burst 64kb latency 100ms
  else
    tc -n "$client_ns" qdisc add dev "$client_if" root handle 1: netem loss "$2%" 2>/dev/null ||
      return 1
    tc -n "$client_ns" qdisc add dev "$client_if" parent 1: handle 2: tbf rate "${1}mbit" \
      burst 64kb latency 100ms
  fi
}

# A product directory of its own for each host.
lay_out() {  # DIR
  mkdir -p "$1/config" "$1/logs" "$1/run"
  chmod 700 "$1" "$1/run"
  cat > "$1/qvt.ini" <<INI
[NET]
Path = $1
MINBUILD = 16
COMPACTABUILD = 16
TraceLevel = 1
INI
  printf '[SYSTEM\\CurrentControlSet\\Services\\Cloaker-Compacta-Driver\\Parameters]\nOptions = 0\n' \
    > "$1/registry.ini"
  : > "$1/config/policy.cfg"
}
product_env() {  # DIR
  echo QVT_INI="$1/qvt.ini" QVT_REGISTRY="$1/registry.ini" QVT_RUNTIME_DIR="$1/run"
}
lay_out "$work/server"
lay_out "$work/client"

in_server env $(product_env "$work/server") "$apps/qvttask" > "$work/qvttask.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -S "$work/server/qvtsys.sock" ] && break
  sleep 0.1
done
[ -S "$work/server/qvtsys.sock" ] || fail "qvttask did not start: $(cat "$work/qvttask.out")"

in_server env $(product_env "$work/server") "$apps/cpa_s" 8000 8001 TCP 65536 262144 \
  > "$work/cpa_s.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  in_client "$apps/cpa_c" "$server_ip" --only plain -n 10 -r 1 --product-port 0 > /dev/null 2>&1 &&
    break
  sleep 0.1
done

# One transfer of BYTES to the plain port, its JSON report in FILE.
transfer() {  # BYTES FILE
  in_client "$apps/cpa_c" "$server_ip" --only plain -n "$1" -r 1 --product-port 0 --timeout 30 \
    --json > "$2"
}
# A field of such a report: the rate, or the bytes of the transfer.
field() {  # FILE rate|bytes
  python3 -c '
import json, sys
report = json.load(open(sys.argv[1]))
port = report["ports"][0]
print(port["mb_per_s"]["median"] if sys.argv[2] == "rate" else port["turns"][0]["bytes"])' "$1" "$2"
}
# The client's plain-port rate in MB/s for a transfer of BYTES.
client_rate() {  # BYTES
  transfer "$1" "$work/client.json"
  field "$work/client.json" rate
}
# The rate cpa_s printed for its last transfer on the plain port.
server_rate() {
  grep "port 8001 .*bytes in" "$work/cpa_s.out" | tail -1 | sed 's/.*, \([0-9.]*\) MB\/s$/\1/'
}
within() {  # VALUE EXPECTED PERCENT
  python3 -c 'import sys; v, e, p = map(float, sys.argv[1:]); sys.exit(abs(v - e) > e * p / 100)' \
    "$1" "$2" "$3"
}

shape 100 0 2>/dev/null || skip "this kernel cannot shape a link (no tbf queueing discipline)"
for case in "100 0" "20 1"; do
  read -r mbit loss <<< "$case"
  if ! shape "$mbit" "$loss"; then
    echo "--- ${mbit} Mbit/s with ${loss}% loss: skipped, this kernel has no netem"
    continue
  fi
  # TCP over Ethernet carries about 94 % of the line rate as payload.
  expected=$(python3 -c "print($mbit * 1e6 / 8 / 1e6 * 0.94)")
  rate=$(client_rate $((mbit * 1000000 / 8 * 4)))
  echo "--- ${mbit} Mbit/s, ${loss}% loss: client ${rate} MB/s, expected about ${expected}"
  within "$rate" "$expected" 10 || fail "client rate $rate MB/s is not within 10% of $expected"
  served=$(server_rate)
  echo "    server: ${served} MB/s"
  within "$served" "$rate" 10 || fail "server rate $served MB/s does not agree with $rate"
done

echo "--- HOSTINFO across the link"
in_client env $(product_env "$work/client") "$apps/qvtctrl" HOSTINFO "$server_ip" \
  > "$work/hostinfo.out" 2>&1 || fail "HOSTINFO failed: $(cat "$work/hostinfo.out")"
grep -q "QVT_I_0014" "$work/hostinfo.out" || fail "no host information: $(cat "$work/hostinfo.out")"

echo "--- the link down for 5 s in the middle of a transfer"
shape 100 0
bytes=$((100 * 1000000 / 8 * 6))
transfer "$bytes" "$work/cut.json" &
client=$!
sleep 2
ip -n "$client_ns" link set "$client_if" down
sleep 5
ip -n "$client_ns" link set "$client_if" up
wait "$client" || fail "the transfer did not complete after the cut: $(cat "$work/cut.json")"
[ "$(field "$work/cut.json" bytes)" = "$bytes" ] ||
  fail "the count after the cut is wrong: $(cat "$work/cut.json")"
in_client "$apps/cpa_c" "$server_ip" -n 1000000 -r 1 --product-port 0 > "$work/after.out" 2>&1 ||
  fail "the ports do not serve after the cut: $(cat "$work/after.out")"

echo "=== two hosts: all checks passed"
