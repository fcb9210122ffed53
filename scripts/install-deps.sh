#!/bin/sh
# Installs what building and testing tesvo needs on Debian or Ubuntu:
# the native toolchain and GoogleTest, and mingw-w64 with Wine for the
# Windows build.  Does nothing when everything is there already.
set -eu
PACKAGES="cmake g++ make python3 libgtest-dev googletest libbenchmark-dev patch git diffutils
  g++-mingw-w64-x86-64-posix wine wine64 util-linux e2fsprogs"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "installing:$missing"
$SUDO apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
