#!/usr/bin/env bash
# The package's life on a host, with the real dpkg, deb-systemd-helper and deb-systemd-invoke:
# install, remove, reinstall, an owner's disable, upgrades and purge, reading back after each
# step whether the unit is enabled or masked, which folders exist with which modes, and whether
# the unit was (re)started. Everything happens in a private mount namespace over throw-away
# copies of /etc, /usr, /var and /run (overlays that vanish with it), so the machine's own
# systemd configuration, dpkg database and folders are never touched; a check afterwards says so.
# Usage (as root): check-deb-cycle.sh <package.deb>
set -euo pipefail
deb="$(realpath "$1")"
fail() { echo "check-deb-cycle: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "check-deb-cycle: skipped: needs root for a private mount namespace"; exit 0; }
command -v unshare >/dev/null && command -v deb-systemd-helper >/dev/null && command -v systemctl >/dev/null ||
  { echo "check-deb-cycle: skipped: needs unshare, deb-systemd-helper and systemctl"; exit 0; }
unit=zarvo-brevanter.service
pkg="$(dpkg-deb -f "$deb" Package)"
host_had_pkg=0
dpkg -s "$pkg" >/dev/null 2>&1 && host_had_pkg=1
host_had_unit=0
[ -e "/lib/systemd/system/$unit" ] && host_had_unit=1

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A second version of the same package, for the upgrades.
mkdir "$work/pkg"
dpkg-deb -R "$deb" "$work/pkg"
version="$(dpkg-deb -f "$deb" Version)"
sed -i "s/^Version: .*/Version: ${version}.1/" "$work/pkg/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$work/pkg" "$work/upgrade.deb" >/dev/null

# systemctl as the maintainer scripts and deb-systemd-invoke call it: unit states are read and
# changed offline in the namespace's /etc; starting, stopping and reloading are recorded only.
mkdir "$work/bin"
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$CYCLE_CALLS"
args=""
for a in "$@"; do case "$a" in --system|--quiet|--) ;; *) args="$args $a";; esac; done
set -- $args
case "$1" in
  start|restart|stop|reload|daemon-reload|try-restart) exit 0 ;;
  is-active) exit 3 ;;
  *) exec /usr/bin/systemctl --root=/ "$@" ;;
esac
STUB
chmod +x "$work/bin/systemctl"

cat >"$work/cycle.sh" <<'CYCLE'
set -euo pipefail
fail() { echo "check-deb-cycle: $*" >&2; exit 1; }
mount --make-rprivate /
for d in etc usr var; do
  mkdir -p "$WORK/upper/$d" "$WORK/lower-work/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$WORK/upper/$d,workdir=$WORK/lower-work/$d" "/$d"
done
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system  # the scripts' "systemd is running" test; the stub answers for it
# A container's policy (Docker's answers 101) would forbid every start; the host's is not ours.
rm -f /usr/sbin/policy-rc.d
export PATH="$WORK/bin:$PATH" CYCLE_CALLS="$WORK/calls"
unit=zarvo-brevanter.service
data=/var/lib/zarvo-brevanter
state() { systemctl is-enabled "$unit" 2>/dev/null || true; }
expect_state() {  # step expected
  local got; got="$(state)"
  [ "$got" = "$2" ] || fail "$1: unit is '$got', expected '$2'"
}
started() { grep -Eq "(^| )(start|restart)( .*)? $unit\$" "$CYCLE_CALLS"; }
step() {  # name, then the dpkg arguments
  local name="$1"; shift
  : >"$CYCLE_CALLS"
  dpkg "$@" >"$WORK/$name.log" 2>&1 || { cat "$WORK/$name.log" >&2; fail "$name: dpkg $* failed"; }
}

step install -i "$DEB"
expect_state install enabled
[ "$(stat -c '%a %U' "$data")" = "700 root" ] || fail "install: data folder is $(stat -c '%a %U' "$data")"
[ "$(stat -c '%a %U' /etc/zarvo-brevanter)" = "700 root" ] || fail "install: /etc/zarvo-brevanter mode"
grep -qx 'UMask=0077' "/lib/systemd/system/$unit" || fail "install: the unit sets no UMask=0077"
if started; then fail "install: started without a key"; fi

# An owner's own modes survive a reconfigure and an upgrade.
chmod 0750 "$data"
chmod 0750 /etc/zarvo-brevanter
echo "ZARVO_API_KEY=enroll_0123" >/etc/zarvo-brevanter/agent.env
step upgrade -i "$UPGRADE"
[ "$(stat -c '%a' "$data")" = 750 ] || fail "upgrade: data folder reset to $(stat -c '%a' "$data")"
[ "$(stat -c '%a' /etc/zarvo-brevanter)" = 750 ] || fail "upgrade: /etc/zarvo-brevanter reset"
expect_state upgrade enabled
started || fail "upgrade: an enabled unit with a key was not restarted: $(cat "$CYCLE_CALLS")"

echo "agent-1" >"$data/agent.id"  # what a run of the agent leaves
step remove -r zarvo-brevanter
expect_state remove masked
[ "$(stat -c '%a' "$data")" = 750 ] || fail "remove: the data folder went with the program"

step reinstall -i "$DEB"
expect_state reinstall enabled
started || fail "reinstall: not started again: $(cat "$CYCLE_CALLS")"

# The owner disables the unit: upgrades and a remove and reinstall leave it disabled and stopped.
systemctl disable "$unit" >/dev/null 2>&1
expect_state "owner's disable" disabled
step "upgrade-disabled" -i "$UPGRADE"
expect_state "upgrade after the owner's disable" disabled
if started; then fail "upgrade: a unit its owner disabled was started: $(cat "$CYCLE_CALLS")"; fi
step remove-disabled -r zarvo-brevanter
expect_state "remove after the owner's disable" masked
step reinstall-disabled -i "$DEB"
expect_state "reinstall after the owner's disable" disabled
if started; then fail "reinstall: a unit its owner disabled was started"; fi

step purge --purge zarvo-brevanter
state_after="$(state)"
case "$state_after" in masked|enabled) fail "purge: unit left $state_after";; esac
[ ! -e "$data" ] || fail "purge: data folder left"
[ ! -e /etc/systemd/system/$unit ] || fail "purge: a mask or link left in /etc/systemd/system"
echo "check-deb-cycle: install, upgrade, remove, reinstall, disable, purge ok"
CYCLE

WORK="$work" DEB="$deb" UPGRADE="$work/upgrade.deb" unshare -m bash "$work/cycle.sh"

# The namespace's changes went with it.
if [ "$host_had_pkg" = 0 ] && dpkg -s "$pkg" >/dev/null 2>&1; then fail "the host's dpkg database changed"; fi
if [ "$host_had_unit" = 0 ] && [ -e "/lib/systemd/system/$unit" ]; then fail "the host's systemd folder changed"; fi
