#!/usr/bin/env bash
# The Debian packages end to end, from a normal build directory:
#   - built (scripts/package.sh) and checked with lintian (no errors);
#   - installed on this machine with dpkg -i: files, modes, conffiles, the menu entry;
#   - the qvttask unit verified, and its start command run as the unit runs it: its
#     environment, its runtime directory, the file system read-only but for its
#     ReadWritePaths, private /tmp, no home directories, no new privileges and no
#     capabilities (the other sandboxing lines need systemd itself); it must say
#     READY=1 and answer qvtctrl HOSTINFO, and a PAM logon must pass without new
#     privileges;
#   - an administrator's change to /etc/qvt kept over a reinstall, data kept over a
#     removal, and nothing of the product left after a purge.
# Installing needs root: CI runs as root on a machine of its own. Without root only
# the packages are built and checked.
#
#   bash tests/package_test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$(cd "${1:-build}" && pwd)
server_pkg=compacta-demo-server
client_pkg=compacta-demo-client
unit=/usr/lib/systemd/system/qvttask.service
programs=(cpa_c cpa_s cpa_s_display qvtctrl qvtmsg qvttask)

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }
# wait_for SECONDS COMMAND...: runs COMMAND every tenth of a second until it succeeds.
wait_for() {
  local tenths=$(($1 * 10))
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

gone() { ! kill -0 "$1" 2>/dev/null; }

work=$(mktemp -d)
# The notification socket lies in /run, as systemd's does: the service's /tmp is its own.
notify=$(mktemp -d /run/qvt-package-test.XXXXXX)
task_pid=
parent_pid=
installed=0
cleanup() {
  if [ -n "$task_pid" ] && kill -0 "$task_pid" 2>/dev/null; then
    kill -TERM "$task_pid" 2>/dev/null || true
    wait_for 10 gone "$task_pid" || kill -KILL "$task_pid" 2>/dev/null || true
  fi
  [ -z "$parent_pid" ] || wait "$parent_pid" 2>/dev/null || true
  if ((installed)); then
    dpkg --purge "$server_pkg" "$client_pkg" >/dev/null 2>&1 || true
  fi
  rm -rf "$work" "$notify"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "build the packages"
mapfile -t debs < <(bash scripts/package.sh "$dir" | grep '\.deb$')
server_deb=$(printf '%s\n' "${debs[@]}" | grep "/${server_pkg}_")
client_deb=$(printf '%s\n' "${debs[@]}" | grep "/${client_pkg}_")

step "package contents"
dpkg-deb -c "$client_deb" | awk '{print $6}' | grep '^\./usr/bin/.' >"$work/client-bin"
[ "$(cat "$work/client-bin")" = ./usr/bin/cpa_c ] || fail "the client package holds $(cat "$work/client-bin")"
dpkg-deb -c "$server_deb" | grep -q '/usr/bin/cpa_c$' && fail "the server package holds cpa_c"
dpkg-deb -x "$server_deb" "$work/server"
desktop-file-validate "$work/server/usr/share/applications/cpa_s_display.desktop"

step "lintian"
# Warnings are printed, errors fail. (Root gets a notice that lintian prefers a user.)
status=0
lintian --fail-on error "$client_deb" "$server_deb" >"$work/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian" || true
[ "$status" -eq 0 ] || fail "lintian found errors"

if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: not root: the packages are built and checked; installing them"
  echo "package_test: (dpkg -i, the service, purge) needs root and is skipped"
  exit 0
fi

step "install"
# The test ends by purging: an installation that was here before, or data that belongs
# to none, would be lost.
for package in "$server_pkg" "$client_pkg"; do
  if dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'ok installed'; then
    fail "$package is installed here already and would be purged; run on a machine of its own (or dpkg --purge it first)"
  fi
done
for path in /etc/qvt /var/lib/qvt; do
  [ ! -e "$path" ] || fail "$path exists and would be deleted; move it away first"
done
installed=1
dpkg -i "$client_deb" "$server_deb" </dev/null
for program in "${programs[@]}"; do
  [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is missing"
done
expect_mode() {  # PATH MODE: PATH exists, belongs to root and has MODE
  [ "$(stat -c '%a %U' "$1")" = "$2 root" ] || fail "$1 is $(stat -c '%a %U' "$1"), not $2 root"
}
expect_mode /var/lib/qvt 755
expect_mode /var/lib/qvt/config 755
expect_mode /var/lib/qvt/logs 750
expect_mode /var/lib/qvt/config/policy.cfg 644
expect_mode /etc/qvt/qvt.ini 644
for line in "Path = /var/lib/qvt" "MINBUILD = 16" "COMPACTABUILD = 16"; do
  grep -qx "$line" /etc/qvt/qvt.ini || fail "/etc/qvt/qvt.ini lacks '$line'"
done
conffiles=$(dpkg-query -W -f='${Conffiles}' "$server_pkg")
for file in /etc/qvt/qvt.ini /etc/qvt/registry.ini /etc/pam.d/qvt; do
  grep -q " $file " <<<"$conffiles" || fail "$file is no conffile"
done
[ -L /etc/systemd/system/multi-user.target.wants/qvttask.service ] ||
  fail "the service was not enabled"
desktop-file-validate /usr/share/applications/cpa_s_display.desktop
[ -f /usr/share/icons/hicolor/scalable/apps/cpa_s_display.svg ] || fail "the icon is missing"

step "the unit"
systemd-analyze verify "$unit"
systemd-analyze security --offline=true "$unit" | tail -n 1

step "the unit's start command, as the unit runs it"
value() { sed -n "s/^$1=//p" "$unit"; }
read -r -a exec_start <<<"$(value ExecStart)"
mapfile -t environment < <(value Environment)
runtime=/run/$(value RuntimeDirectory)
install -d -m "$(value RuntimeDirectoryMode)" "$runtime"
read -r -a writable <<<"$(value ReadWritePaths) $runtime"
grep -qx 'NoNewPrivileges=yes' "$unit" || fail "the unit allows new privileges"
grep -qx 'CapabilityBoundingSet=' "$unit" || fail "the unit keeps capabilities"
# In a mount namespace of its own: everything read-only but the writable paths (bound
# onto themselves first, so that they stay writable), /tmp and /var/tmp empty and
# private, the home directories empty and closed, and a /dev of pseudo devices only,
# whose /dev/log leads to the notification socket as systemd's leads to the journal.
cat >"$work/sandbox.sh" <<'EOF'
set -eu
writable=$1
log=$2
shift 2
for path in $writable; do mount -n --bind "$path" "$path"; done
awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r point; do
  case "$point" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
  case " $writable " in *" $point "*) continue ;; esac
  mount -n -o remount,bind,ro "$point" 2>/dev/null || true
done
for path in /tmp /var/tmp; do mount -n -t tmpfs -o mode=1777 tmpfs "$path"; done
for path in /home /root /run/user; do
  [ ! -d "$path" ] || mount -n -t tmpfs -o mode=000 tmpfs "$path"
done
mkdir /tmp/.dev
mount -n -t tmpfs -o mode=755 tmpfs /tmp/.dev
for node in null zero full random urandom tty; do
  touch "/tmp/.dev/$node"
  mount -n --bind "/dev/$node" "/tmp/.dev/$node"
done
ln -s "$log" /tmp/.dev/log
mount -n --move /tmp/.dev /dev
if touch /usr/.qvt-sandbox-probe 2>/dev/null; then
  rm -f /usr/.qvt-sandbox-probe
  echo "the sandbox leaves /usr writable" >&2
  exit 1
fi
exec setpriv --no-new-privs --bounding-set=-all --inh-caps=-all --ambient-caps=-all "$@"
EOF
(
  cd /
  umask 022
  exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    RUNTIME_DIRECTORY="$runtime" "${environment[@]}" \
    "$dir/tests/notify_parent" "$notify/socket" \
    unshare --mount --propagation private sh "$work/sandbox.sh" "${writable[*]}" "$notify/socket" \
    "${exec_start[@]}"
) >"$work/notifications" 2>"$work/service-stderr" &
parent_pid=$!
if ! wait_for 20 grep -qsx 'READY=1' "$work/notifications"; then
  cat "$work/notifications" "$work/service-stderr" >&2
  tail -n 20 /var/lib/qvt/logs/qvt.log >&2 || true
  fail "qvttask did not say READY=1 within 20 seconds"
fi
task_pid=$(sed -n 's/^MAINPID=//p' "$work/notifications")
echo "qvttask (pid $task_pid) is ready"
tool_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin)
"${tool_env[@]}" qvtctrl HOSTINFO | tee "$work/hostinfo"
[ -s "$work/hostinfo" ] || fail "qvtctrl HOSTINFO said nothing"
grep -q 'Linux' "$work/hostinfo" || fail "qvtctrl HOSTINFO does not name the system"
[ -s /var/lib/qvt/logs/qvt.log ] || fail "qvttask wrote no log"
# The event log is syslog: under systemd /dev/log is the journal's socket.
grep -q '^<14>.* Cloaker-Compacta\[[0-9]*\]: QVT_I_9999 qvttask serves' "$work/notifications" ||
  fail "qvttask's event log entry did not reach /dev/log"

step "manual page"
if compgen -G "/usr/share/man/man[1-8]/qvtctrl.[1-8]*" >/dev/null; then
  MANPAGER=cat MANWIDTH=80 man qvtctrl 2>/dev/null | grep -q qvtctrl || fail "man qvtctrl shows no page"
  echo "man qvtctrl shows the page"
else
  echo "no manual page for qvtctrl in doc/man yet: the man check is skipped"
fi

step "stop"
kill -TERM "$task_pid"
status=0
wait "$parent_pid" || status=$?
parent_pid=
task_pid=
grep -qx 'EXIT=0' "$work/notifications" || fail "qvttask did not end cleanly on SIGTERM (status $status)"

step "a PAM logon without new privileges (the installed /etc/pam.d/qvt)"
setpriv --no-new-privs "$dir/tests/qvt_tests" \
  --gtest_filter='AdministratorTest.PamDecidesForTheAdministrator' >"$work/pam" 2>&1 ||
  { cat "$work/pam" >&2; fail "the PAM logon failed without new privileges"; }
grep -q '^\[  PASSED  \] 1 test' "$work/pam" || { cat "$work/pam" >&2; fail "the PAM logon test did not run"; }

step "an administrator's changes survive a reinstall; a removal keeps the data"
echo "; changed by the administrator" >>/etc/qvt/qvt.ini
echo "10.1.2.3 8000 6 1 0 0 0" >/var/lib/qvt/config/policy.cfg
dpkg -i "$server_deb" </dev/null
grep -qx '; changed by the administrator' /etc/qvt/qvt.ini || fail "the reinstall overwrote /etc/qvt/qvt.ini"
[ ! -e /etc/qvt/qvt.ini.dpkg-new ] || fail "the reinstall left qvt.ini.dpkg-new"
grep -q 10.1.2.3 /var/lib/qvt/config/policy.cfg || fail "the reinstall lost the policy"
dpkg --remove "$server_pkg" </dev/null
[ -f /etc/qvt/qvt.ini ] && [ -f /var/lib/qvt/config/policy.cfg ] || fail "the removal lost data"
[ ! -e /usr/bin/qvttask ] || fail "the removal left /usr/bin/qvttask"

step "purge"
dpkg --purge "$server_pkg" "$client_pkg" </dev/null
installed=0
for path in /etc/qvt /var/lib/qvt /etc/pam.d/qvt "$unit" \
  /etc/systemd/system/multi-user.target.wants/qvttask.service \
  /usr/share/applications/cpa_s_display.desktop \
  /usr/share/icons/hicolor/scalable/apps/cpa_s_display.svg \
  "${programs[@]/#//usr/bin/}"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "the purge left $path"
done
leftovers=$(find /etc/systemd /var/lib/systemd -name 'qvttask*' 2>/dev/null)
[ -z "$leftovers" ] || fail "the purge left $leftovers"
for package in "$server_pkg" "$client_pkg"; do
  ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q installed ||
    fail "$package is still known to dpkg"
done
echo "package_test: all checks passed"
