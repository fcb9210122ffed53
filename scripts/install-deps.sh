#!/bin/sh
# Installs what tesvo needs on Debian or Ubuntu; does nothing when
# everything is there already.
#
#   scripts/install-deps.sh        everything the whole test suite needs: the
#                                  native toolchain and GoogleTest, mingw-w64
#                                  with Wine for the Windows build, and the
#                                  tools that check the man page, the .deb and
#                                  the shell completions
#   scripts/install-deps.sh demo   only what building and running the native
#                                  tool needs
set -eu
DEMO="cmake g++ make nlohmann-json3-dev"
SUITE="$DEMO python3 python3-jsonschema libgtest-dev googletest libbenchmark-dev
  patch git diffutils
  g++-mingw-w64-x86-64-posix wine wine64 util-linux e2fsprogs
  groff-base man-db lintian dpkg-dev file
  bash-completion zsh fish"
case "${1:-suite}" in
  demo) PACKAGES=$DEMO ;;
  suite) PACKAGES=$SUITE ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac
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
