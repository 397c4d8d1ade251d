#!/usr/bin/env bash
# Runs one full inventory and vulnerability scan of the Windows build under Wine, in a fresh
# prefix of its own (set up as scripts/wine-test does), with 200 Uninstall entries written first.
set -uo pipefail
build="$1"
exe="$build/zarvo_scan_bench.exe"
[ -f "$exe" ] || { echo "windows scan bench: $exe is missing" >&2; exit 1; }
export WINEDEBUG=-all WINEPREFIX="$build/wineprefix-bench"
[ -d "$WINEPREFIX" ] && /usr/lib/wine/wineserver -k >/dev/null 2>&1
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
setsid /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 &
sleep 0.3
timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
reg="$build/bench-uninstall.reg"
{
  printf 'REGEDIT4\r\n\r\n'
  for i in $(seq 1 200); do
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BenchApp%d]\r\n' "$i"
    printf '"DisplayName"="Bench App %d"\r\n"DisplayVersion"="1.0.%d"\r\n"Publisher"="Bench"\r\n' "$i" "$i"
    printf '"UninstallString"="MsiExec.exe /X{%d}"\r\n\r\n' "$i"
  done
} >"$reg"
timeout 120 /usr/lib/wine/wine64 regedit /S "Z:${reg//\//\\}" </dev/null >/dev/null 2>&1 || true
timeout 300 /usr/lib/wine/wine64 "$exe" </dev/null
rc=$?
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX" "$reg"
exit $rc
