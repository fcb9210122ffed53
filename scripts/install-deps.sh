#!/bin/sh
# Installs what tesvo needs on Debian or Ubuntu; does nothing when
# everything is there already.
#
#   scripts/install-deps.sh        everything the whole test suite needs: the
#                                  native toolchain, PCRE2 and GoogleTest,
#                                  mingw-w64 with Wine for the Windows build
#                                  (and the source lists that let
#                                  scripts/build-pcre2-mingw.sh fetch Debian's
#                                  PCRE2 source), and the tools that check the
#                                  man page, the .deb and the shell completions
#   scripts/install-deps.sh demo   only what building and running the native
#                                  tool needs
set -eu
DEMO="cmake g++ make nlohmann-json3-dev pkg-config libpcre2-dev zlib1g-dev libxxhash-dev"
SUITE="$DEMO python3 python3-jsonschema libgtest-dev googletest libbenchmark-dev
  patch git diffutils clang-format
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 util-linux e2fsprogs
  groff-base man-db lintian dpkg-dev file ripgrep
  bash-completion zsh fish"
case "${1:-suite}" in
  demo) PACKAGES=$DEMO ;;
  suite) PACKAGES=$SUITE ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
updated=""

# The Windows build links PCRE2 built from Debian's source package, which
# `apt-get source` fetches only where a deb-src entry exists: one is added
# beside the machine's own, with the same addresses and suites.
if [ "${1:-suite}" = suite ] && ! apt-get source --print-uris -q pcre2 >/dev/null 2>&1; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/tesvo-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/tesvo-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -q
  updated=1
fi

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
[ -n "$updated" ] || $SUDO apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
