#!/usr/bin/env bash
# Builds the agent's .deb from a built zarvo-agent, with dpkg-deb only (no network).
# Usage: build-deb.sh <zarvo-agent binary> <output folder> [version]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="$1"
out="$2"
version="${3:-$(sed -n 's/^project(zarvo_brevanter VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")}"
[ -x "$binary" ] || { echo "build-deb: $binary is missing (build it first)" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
umask 022
chmod 0755 "$stage"

install -D -m 0755 "$binary" "$stage/usr/bin/zarvo-agent"
strip --strip-unneeded "$stage/usr/bin/zarvo-agent" 2>/dev/null || true
install -D -m 0644 "$here/zarvo-brevanter.service" "$stage/lib/systemd/system/zarvo-brevanter.service"
install -d -m 0700 "$stage/var/lib/zarvo-brevanter"
install -d -m 0700 "$stage/etc/zarvo-brevanter"
# The host policy's commented example beside where the owner puts the real one; never the file.
install -m 0644 "$here/../policy.json.example" "$stage/etc/zarvo-brevanter/policy.json.example"
install -d -m 0755 "$stage/DEBIAN"
for s in postinst prerm postrm; do install -m 0755 "$here/$s" "$stage/DEBIAN/$s"; done

# The packages of the shared libraries the binary links (merged /usr: dpkg may know a library
# under /lib only).
pkgs=()
for lib in $(ldd "$binary" | awk '/=> \// {print $3}'); do
  real="$(readlink -f "$lib")"
  owner="$(dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null || true)"
  [ -n "$owner" ] && pkgs+=("${owner%%:*}")
done
depends="$(printf '%s\n' "${pkgs[@]}" | sort -u | paste -sd, | sed 's/,/, /g')"
[ -n "$depends" ] || depends="libc6, libstdc++6, libssl3"
size_kb="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: zarvo-brevanter
Version: $version
Architecture: $arch
Maintainer: ZARVO <support@zarvo.io>
Installed-Size: $size_kb
Depends: $depends
Section: admin
Priority: optional
Homepage: https://docs.zarvo.io/brevanter
Description: ZARVO Brevanter security monitoring agent
 Endpoint agent that collects host events and inventory and reports them to
 the ZARVO Trellvox security-operations backend.
CONTROL

mkdir -p "$out"
deb="$out/zarvo-brevanter_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
