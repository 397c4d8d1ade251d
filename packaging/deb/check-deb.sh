#!/usr/bin/env bash
# Checks the built .deb: its files and modes, an install into a scratch root with dpkg --root
# (maintainer scripts run against that root only), the unit with systemd-analyze verify where
# it is available, that the unit is enabled but not started without a key, and a clean purge;
# then, as root, the whole install, remove, reinstall and upgrade cycle with the real helpers in
# a private mount namespace (check-deb-cycle.sh).
# Usage: check-deb.sh <package.deb>
set -euo pipefail
deb="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-deb: $*" >&2; exit 1; }

listing="$(dpkg-deb -c "$deb")"
expect_entry() {  # mode owner path
  grep -Eq "^$1 $2 +[0-9]+ [0-9-]+ [0-9:]+ \./$3\$" <<<"$listing" || fail "missing $1 $2 $3 in the package"
}
expect_entry '-rwxr-xr-x' root/root usr/bin/zarvo-agent
expect_entry '-rw-r--r--' root/root lib/systemd/system/zarvo-brevanter.service
expect_entry 'drwx------' root/root var/lib/zarvo-brevanter/
expect_entry 'drwx------' root/root etc/zarvo-brevanter/
expect_entry '-rw-r--r--' root/root etc/zarvo-brevanter/policy.json.example
if grep -q 'etc/zarvo-brevanter/policy.json$' <<<"$listing"; then fail "the package must not bring a policy.json"; fi
dpkg-deb -f "$deb" Package | grep -qx zarvo-brevanter || fail "wrong package name"

# A scratch root with an empty dpkg database; the host's libraries stand in for the dependencies.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/run/systemd/system"
: >"$root/var/lib/dpkg/status"
# systemctl is recorded, never run: the host's systemd is not touched.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$CHECK_DEB_CALLS"
case "$*" in *enable*) mkdir -p "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants" &&
  ln -sf /lib/systemd/system/zarvo-brevanter.service "$DPKG_ROOT/etc/systemd/system/multi-user.target.wants/";; esac
STUB
chmod +x "$work/bin/systemctl"
export CHECK_DEB_CALLS="$work/calls"
: >"$CHECK_DEB_CALLS"
dpkgr() { PATH="$work/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --force-not-root "$@"; }

dpkgr -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "install failed"; }
[ -x "$root/usr/bin/zarvo-agent" ] || fail "agent not installed"
"$root/usr/bin/zarvo-agent" --version 2>/dev/null | grep -q '^zarvo-brevanter ' || fail "installed agent does not run"
[ "$(stat -c '%a %U' "$root/var/lib/zarvo-brevanter")" = "700 root" ] || fail "data folder mode/owner"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zarvo-brevanter.service" ] || fail "unit not enabled"
grep -q "enable zarvo-brevanter.service" "$CHECK_DEB_CALLS" || fail "unit not enabled through systemctl"
if grep -Eq '(^| )(start|restart)( |$)' "$CHECK_DEB_CALLS"; then fail "started without a key: $(cat "$CHECK_DEB_CALLS")"; fi
grep -q "starts once a key is configured" "$work/install.log" || fail "no hint about the key"
# The example is a policy the agent reads, and as shipped it is the built-in defaults.
example="$(ZARVO_POLICY_FILE="$root/etc/zarvo-brevanter/policy.json.example" "$root/usr/bin/zarvo-agent" status 2>/dev/null || true)"
/usr/bin/python3 -c 'import json, sys
p = json.loads(sys.argv[1])["host_policy"]
assert (p["status"], p["allowlist"], p["remote_commands"], p["max_concurrent_commands"]) == ("loaded", [], True, 8), p
' "$example" || fail "the example policy does not read as the defaults"

unit="$root/lib/systemd/system/zarvo-brevanter.service"
grep -qx 'Restart=on-failure' "$unit" || fail "unit restarts on failure"
grep -qx 'EnvironmentFile=-/etc/zarvo-brevanter/agent.env' "$unit" || fail "optional environment file"
grep -qx 'UMask=0077' "$unit" || fail "the unit's files are not private (UMask=0077)"
if command -v systemd-analyze >/dev/null 2>&1; then
  # ExecStart is checked against the scratch root's binary.
  sed "s|^ExecStart=/usr/bin/zarvo-agent|ExecStart=$root/usr/bin/zarvo-agent|" "$unit" >"$work/zarvo-brevanter.service"
  out="$(systemd-analyze verify "$work/zarvo-brevanter.service" 2>&1)" || fail "systemd-analyze verify: $out"
  if grep -q 'zarvo-brevanter.service:' <<<"$out"; then fail "systemd-analyze verify: $out"; fi
fi

# With a key configured, a reconfigure starts the unit.
echo "zk-0123456789" >"$root/var/lib/zarvo-brevanter/agent.key"
: >"$CHECK_DEB_CALLS"
PATH="$work/bin:$PATH" DPKG_ROOT="$root" sh "$root/var/lib/dpkg/info/zarvo-brevanter.postinst" configure >/dev/null
grep -q "restart zarvo-brevanter.service" "$CHECK_DEB_CALLS" || fail "not started once a key is configured"

dpkgr --purge zarvo-brevanter >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
[ ! -e "$root/usr/bin/zarvo-agent" ] || fail "agent left after purge"
[ ! -e "$root/var/lib/zarvo-brevanter" ] || fail "data folder left after purge"
bash "$(dirname "$0")/check-deb-cycle.sh" "$deb"
echo "check-deb: $(basename "$deb") ok"
