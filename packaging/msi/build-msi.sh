#!/usr/bin/env bash
# Builds the agent's Windows installer from a built zarvo-agent.exe with wixl (msitools), offline.
# Usage: build-msi.sh <zarvo-agent.exe> <output folder> [version]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exe="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
out="$2"
version="${3:-$(sed -n 's/^project(zarvo_brevanter VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")}"
[ -f "$exe" ] || { echo "build-msi: $exe is missing (build it first: make windows)" >&2; exit 1; }
command -v wixl >/dev/null || { echo "build-msi: wixl is missing (scripts/install-deps installs it)" >&2; exit 1; }
mkdir -p "$out"
msi="$(cd "$out" && pwd)/zarvo-brevanter-${version}-x64.msi"
# wixl takes sources relative to the working folder.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/zarvo-agent.exe"
cp "$here/../policy.json.example" "$stage/policy.json.example"
(cd "$stage" && wixl -a x64 -D Version="$version" -D AgentExe=zarvo-agent.exe -o "$msi" "$here/zarvo-brevanter.wxs")
echo "$msi"
