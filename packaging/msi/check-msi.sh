#!/usr/bin/env bash
# Checks the built .msi: its tables (files, service, service control, event source, recovery
# action), then, where Wine is installed, msiexec /i and /x in a throw-away prefix with the
# installed file and the service's configuration read back through the registry.
# Usage: check-msi.sh <package.msi>
set -euo pipefail
msi="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
fail() { echo "check-msi: $*" >&2; exit 1; }
# Whole tables first: grep -q ending a pipe early would fail it under pipefail.
table() { msiinfo export "$msi" "$1" | tr -d '\r'; }
has() { grep -q "$2" <<<"$(table "$1")"; }

has File $'\tzarvo-agent.exe\t' || fail "no zarvo-agent.exe in the File table"
has File $'\tpolicy.json.example\t' || fail "no policy.json.example in the File table"
if has File $'\tpolicy.json\t'; then fail "the installer must not bring a policy.json"; fi
has Directory $'^INSTALLDIR\tProgramFiles64Folder\tZARVO Brevanter$' || fail "not under Program Files"
svc="$(grep $'^AgentService\t' <<<"$(table ServiceInstall)")" || fail "no ServiceInstall row"
field() { awk -F'\t' -v n="$1" '{print $n}' <<<"$svc"; }
name="$(field 2)" display="$(field 3)" type="$(field 4)" start="$(field 5)" errctl="$(field 6)"
account="$(field 9)" desc="$(field 13)"
[ "$name" = ZARVOBrevanter ] || fail "service name $name"
[ "$display" = "ZARVO Brevanter Security Agent" ] || fail "display name $display"
[ "$type/$start/$errctl" = "16/2/1" ] || fail "type/start/error control $type/$start/$errctl"
[ "$account" = LocalSystem ] || fail "account $account"
[ "$desc" = "ZARVO Trellvox security monitoring agent for Windows" ] || fail "description $desc"
# Stop on install and uninstall (2 + 32), delete on uninstall (128); never started by the installer.
has ServiceControl $'\tZARVOBrevanter\t162\t' || fail "service control events"
has Registry 'EventLog\\Application\\ZARVOBrevanter' || fail "no event source"
has CustomAction 'restart/5000/restart/10000/restart/30000' || fail "no recovery actions"

if ! command -v /usr/lib/wine/wine64 >/dev/null 2>&1; then
  echo "check-msi: $(basename "$msi") tables ok (Wine not installed: no install check)"
  exit 0
fi
export WINEDEBUG=-all WINEPREFIX="$(mktemp -d)"
cleanup() { /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
W=/usr/lib/wine/wine64
setsid /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
sleep 0.3
timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
# One services.exe only (see scripts/wine-test).
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
setsid /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
sleep 0.3
winmsi="$(winepath -w "$msi" 2>/dev/null)"
timeout 120 $W msiexec /i "$winmsi" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /i failed"
exe="$WINEPREFIX/drive_c/Program Files/ZARVO Brevanter/zarvo-agent.exe"
[ -f "$exe" ] || fail "zarvo-agent.exe not installed under Program Files"
[ -f "$(dirname "$exe")/policy.json.example" ] || fail "policy.json.example not installed beside the agent"
reg="$(timeout 60 $W reg query 'HKLM\System\CurrentControlSet\Services\ZARVOBrevanter' </dev/null 2>/dev/null | tr -d '\r')"
grep -Eq 'ImagePath +REG_[A-Z_]+ +"?C:\\Program Files\\ZARVO Brevanter\\zarvo-agent.exe"?$' <<<"$reg" || fail "service path: $reg"
grep -Eq 'Start +REG_DWORD +0x2$' <<<"$reg" || fail "automatic start: $reg"
grep -Eq 'ObjectName +REG_SZ +LocalSystem$' <<<"$reg" || fail "account: $reg"
grep -q 'ZARVO Trellvox security monitoring agent for Windows' <<<"$reg" || fail "description: $reg"
timeout 60 $W reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZARVOBrevanter' </dev/null 2>/dev/null |
  tr -d '\r' | grep -Eq 'TypesSupported +REG_DWORD +0x7$' || fail "event source not registered"
# The installed agent sees its service: a second install is refused.
out="$(timeout 60 $W "C:\\Program Files\\ZARVO Brevanter\\zarvo-agent.exe" install-service </dev/null 2>&1 || true)"
grep -q 'Failed to install Windows service: service ZARVOBrevanter already exists' <<<"$out" || fail "installed agent: $out"

timeout 120 $W msiexec /x "$winmsi" /qn </dev/null >/dev/null 2>&1 || fail "msiexec /x failed"
[ ! -e "$exe" ] || fail "zarvo-agent.exe left after uninstall"
if timeout 60 $W reg query 'HKLM\System\CurrentControlSet\Services\ZARVOBrevanter' </dev/null >/dev/null 2>&1; then
  fail "service left after uninstall"
fi
if timeout 60 $W reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ZARVOBrevanter' </dev/null >/dev/null 2>&1; then
  fail "event source left after uninstall"
fi
echo "check-msi: $(basename "$msi") ok (installed and removed under Wine)"
