#!/usr/bin/env bash
# Rebuilds Debian's omniORB with the patches in third_party/omniorb and
# installs the rebuilt runtime library package (libomniorb4-2), which then
# frees requests that are cut after their first fragment (see the patch's
# description and the operator reference). Opt-in: the service runs on
# Debian's own package too.
#
#   tools/build_patched_omniorb.sh [WORK_DIR]    (default build/omniorb-patched)
#   ZV_OMNIORB_INSTALL=0 ...                     build the packages only
#
# Needs root or sudo for apt-get and dpkg. Takes a few minutes on a
# machine with several cores.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/omniorb-patched}
install=${ZV_OMNIORB_INSTALL:-1}
if [ "$(id -u)" = 0 ]; then sudo=""; else sudo="sudo"; fi

# Debian's source packages come from the same archive as its binaries: a
# deb-src entry for each deb one of the system's sources file, if there is
# none yet.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  src=/etc/apt/sources.list.d/zv-ots-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "${src%.sources}.list" >/dev/null
  fi
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -q omniorb-dfsg

rm -rf "$work"
mkdir -p "$work"
cd "$work"
apt-get source -q omniorb-dfsg
tree=$(find . -maxdepth 1 -type d -name 'omniorb-dfsg-*' | head -n 1)
for p in "$top"/third_party/omniorb/*.patch; do
  cp "$p" "$tree/debian/patches/zv-$(basename "$p")"
  echo "zv-$(basename "$p")" >> "$tree/debian/patches/series"
done
(cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -uc -us)
ls "$work"/*.deb
if [ "$install" = 1 ]; then
  $sudo dpkg -i "$work"/libomniorb4-2_*.deb
  echo "installed the rebuilt libomniorb4-2; restart the services that use omniORB"
fi
